// Tasks started together on one loop: a counting limiter that lets a fixed
// number of them work at once (three channels of a batch), and a runner that
// starts a set of tasks as children of the awaiting coroutine and waits for
// all of them, cancelling them with it.
//
// Both belong to one loop and are used from it only.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <vector>

namespace base {

class SlotLimiter {
  public:
    // Held while a task works; the slot is free again when it is destroyed.
    class Slot {
      public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        ~Slot();

      private:
        friend class SlotLimiter;
        explicit Slot(SlotLimiter* owner) : owner_(owner) {}
        SlotLimiter* owner_ = nullptr;
    };

    SlotLimiter(asio::any_io_executor executor, std::size_t slots);
    ~SlotLimiter();
    SlotLimiter(const SlotLimiter&) = delete;
    SlotLimiter& operator=(const SlotLimiter&) = delete;

    // Waits for a free slot, first come first served. Cancelling the awaiting
    // task ends the wait with base::CancelledError and takes no slot.
    asio::awaitable<Slot> acquire();

  private:
    void release();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Starts every task at once and waits for all of them; the answer holds each
// task's failure (null for a task that finished). With `stop_on_failure`, the
// first failure cancels the tasks still running. When the awaiting coroutine
// is cancelled, every task is cancelled and awaited, and then the
// cancellation is passed on, so that no task outlives the call.
asio::awaitable<std::vector<std::exception_ptr>> run_together(std::vector<asio::awaitable<void>> tasks,
                                                              bool stop_on_failure = false);

}  // namespace base
