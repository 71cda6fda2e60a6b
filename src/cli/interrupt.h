// Ctrl+C and SIGTERM for korvana, from the first line of korvana_main to its
// last: the first interrupt sets requested() and emits terminal cancellation
// on slot(); later ones are absorbed, so that the cleanup the first one
// started (stopped collection records, the reader session closed,
// qualification winding down) is never cut short.
//
// Thread: construct and destroy on the loop's thread; requested() may be read
// from any thread (qualification polls it on its workers).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/signal_set.hpp>

#include <atomic>

namespace cli {

class Interrupt {
  public:
    // Installs the handlers at once: a signal that arrives before the loop
    // runs is queued and delivered when it does.
    explicit Interrupt(asio::any_io_executor executor);
    ~Interrupt();
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    asio::cancellation_slot slot() { return cancel_.slot(); }
    // Stops listening, so that the loop can run out of work once the
    // command has ended; signals from here on are the default again.
    void close();
    const std::atomic<bool>& requested() const { return requested_; }

  private:
    void wait();

    asio::signal_set signals_;
    asio::cancellation_signal cancel_;
    std::atomic<bool> requested_{false};
};

}  // namespace cli
