#include "base/pacer.h"

#include <random>
#include <string>
#include <thread>

#include "base/env_file.h"
#include "base/log.h"

namespace base {
namespace {

class RealPacer final : public Pacer {
  public:
    explicit RealPacer(double speed) : speed_(speed) {}
    std::optional<Seconds> begin_sleep(Seconds d) override { return d / speed_; }
    void sleep_blocking(Seconds d) override { std::this_thread::sleep_for(d / speed_); }
    double uniform(double lo, double hi) override {
        std::lock_guard lock(mutex_);
        return std::uniform_real_distribution<double>(lo, hi)(rng_);
    }
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }

  private:
    double speed_;
    std::mutex mutex_;
    std::mt19937_64 rng_{std::random_device{}()};
};

std::mutex g_mutex;
std::shared_ptr<Pacer> g_pacer;

}  // namespace

// Written as `speed > 1.0` so that NaN, like zero and negatives, falls to 1.
std::shared_ptr<Pacer> make_real_pacer(double speed) {
    return std::make_shared<RealPacer>(speed > 1.0 ? speed : 1.0);
}

namespace {

// "1=127.0.0.1:4001,2=[::1]:4002": true when every address is on loopback.
bool all_loopback(std::string_view dcs) {
    // Stays false for an empty list, which therefore does not count as loopback.
    bool any = false;
    while (!dcs.empty()) {
        const auto comma = dcs.find(',');
        std::string_view item = dcs.substr(0, comma);
        dcs.remove_prefix(comma == std::string_view::npos ? dcs.size() : comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) return false;
        std::string_view host = item.substr(eq + 1);
        // The last colon separates the port, so "2=[::1]:4002" yields the host "[::1]" with its
        // inner colons intact.
        const auto colon = host.rfind(':');
        if (colon == std::string_view::npos) return false;
        host = host.substr(0, colon);
        const bool loopback =
            host.rfind("127.", 0) == 0 || host == "localhost" || host == "[::1]" || host == "::1";
        if (!loopback) return false;
        any = true;
    }
    return any;
}

}  // namespace

double demo_speed() {
    return demo_speed_from(startup_env("KORVANA_DEMO_SPEED"), startup_env("KORVANA_TELEGRAM_DCS"));
}

double demo_speed_from(const std::optional<std::string>& speed_text, const std::optional<std::string>& dcs) {
    if (!speed_text) return 1.0;
    double speed = 1.0;
    try {
        speed = std::stod(*speed_text);
    } catch (const std::exception&) {
        speed = 1.0;
    }
    // The negated comparison also catches NaN. Values above 1000 are not clamped but dropped:
    // "5000" gives 1.
    if (!(speed > 1.0) || speed > 1000.0) return 1.0;
    if (!dcs || !all_loopback(*dcs)) {
        ZK_LOG_WARN(
            "KORVANA_DEMO_SPEED не действует: паузы сокращаются только для Telegram-песочницы на 127.0.0.1");
        return 1.0;
    }
    ZK_LOG_INFO("Демо-режим: паузы сокращены в {} раз(а), Telegram — песочница на 127.0.0.1", speed);
    return speed;
}

VirtualPacer::VirtualPacer(double fraction, std::chrono::system_clock::time_point start)
    : fraction_(fraction), now_(start) {}

// Wait and clock step are stored under one lock, so the recorded waits match the time now() has
// advanced.
void VirtualPacer::record(Seconds d) {
    std::lock_guard lock(mutex_);
    waits_.push_back(d);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

std::optional<Seconds> VirtualPacer::begin_sleep(Seconds d) {
    record(d);
    return std::nullopt;
}

void VirtualPacer::sleep_blocking(Seconds d) {
    record(d);
}

double VirtualPacer::uniform(double lo, double hi) {
    return lo + fraction_ * (hi - lo);
}

std::chrono::system_clock::time_point VirtualPacer::now() {
    std::lock_guard lock(mutex_);
    return now_;
}

std::vector<Seconds> VirtualPacer::waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
}

std::shared_ptr<Pacer> current_pacer() {
    {
        std::lock_guard lock(g_mutex);
        if (g_pacer) return g_pacer;
    }
    // Outside the lock: deciding the speed writes to the log.
    auto fresh = make_real_pacer(demo_speed());
    std::lock_guard lock(g_mutex);
    // Another thread may have installed a pacer while the lock was free; that one wins and `fresh`
    // is discarded.
    if (!g_pacer) g_pacer = std::move(fresh);
    return g_pacer;
}

// The reference lives only as long as something owns the pacer. Code that may run across a
// set_pacer should hold the pointer from current_pacer.
Pacer& pacer() {
    return *current_pacer();
}

// Null clears the slot, and the next current_pacer builds a real pacer again.
void set_pacer(std::shared_ptr<Pacer> p) {
    std::lock_guard lock(g_mutex);
    g_pacer = std::move(p);
}

}  // namespace base
