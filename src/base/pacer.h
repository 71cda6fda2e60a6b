// The one place where the system waits and draws random numbers. Production
// sleeps for real; tests install a virtual pacer and assert the waits. The
// awaitable sleep on the pacer in force is base::pacer_sleep (base/async.h).
//
// Thread-safety: implementations are safe to call from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace base {

using Seconds = std::chrono::duration<double>;

class Pacer {
  public:
    virtual ~Pacer() = default;
    // A sleep of `d` begins: answers how long the caller really waits, on a
    // timer that honours the awaiting task's cancellation; none on virtual
    // time, where the wait is recorded and the sleep returns at once.
    virtual std::optional<Seconds> begin_sleep(Seconds d) = 0;
    // Blocks the calling (worker) thread.
    virtual void sleep_blocking(Seconds d) = 0;
    // Uniform in [lo, hi].
    virtual double uniform(double lo, double hi) = 0;
    virtual std::chrono::system_clock::time_point now() = 0;
};

// Real time and a random device-seeded generator; with `speed` above 1 every
// wait is that many times shorter (the demo against the loopback sandbox).
std::shared_ptr<Pacer> make_real_pacer(double speed = 1.0);

// KORVANA_DEMO_SPEED of the starting environment, honoured only while the
// Telegram endpoints of the starting environment (KORVANA_TELEGRAM_DCS) are
// all on loopback: a faster pace must never reach Telegram itself. 1 when
// unset, not a number above 1, or not honoured.
double demo_speed();
// The same rule over given values.
double demo_speed_from(const std::optional<std::string>& speed,
                       const std::optional<std::string>& telegram_dcs);

// Virtual time: every sleep returns at once, advancing now() and recording the
// wait; uniform() answers lo + fraction * (hi - lo) with a fixed fraction.
class VirtualPacer final : public Pacer {
  public:
    explicit VirtualPacer(double fraction = 0.5,
                          std::chrono::system_clock::time_point start = std::chrono::system_clock::now());
    std::optional<Seconds> begin_sleep(Seconds d) override;
    void sleep_blocking(Seconds d) override;
    double uniform(double lo, double hi) override;
    std::chrono::system_clock::time_point now() override;

    std::vector<Seconds> waits() const;

  private:
    void record(Seconds d);

    mutable std::mutex mutex_;
    double fraction_;
    std::chrono::system_clock::time_point now_;
    std::vector<Seconds> waits_;
};

// The pacer in force for the process; tests swap it and restore it.
Pacer& pacer();
void set_pacer(std::shared_ptr<Pacer> p);
std::shared_ptr<Pacer> current_pacer();

}  // namespace base
