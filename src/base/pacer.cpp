#include "base/pacer.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <random>
#include <thread>

namespace base {
namespace {

class RealPacer final : public Pacer {
  public:
    asio::awaitable<void> sleep(Seconds d) override {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
        co_await timer.async_wait(asio::use_awaitable);
    }
    void sleep_blocking(Seconds d) override { std::this_thread::sleep_for(d); }
    double uniform(double lo, double hi) override {
        std::lock_guard lock(mutex_);
        return std::uniform_real_distribution<double>(lo, hi)(rng_);
    }
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }

  private:
    std::mutex mutex_;
    std::mt19937_64 rng_{std::random_device{}()};
};

std::mutex g_mutex;
std::shared_ptr<Pacer> g_pacer;

}  // namespace

std::shared_ptr<Pacer> make_real_pacer() {
    return std::make_shared<RealPacer>();
}

VirtualPacer::VirtualPacer(double fraction, std::chrono::system_clock::time_point start)
    : fraction_(fraction), now_(start) {}

void VirtualPacer::record(Seconds d) {
    std::lock_guard lock(mutex_);
    waits_.push_back(d);
    now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

asio::awaitable<void> VirtualPacer::sleep(Seconds d) {
    record(d);
    co_return;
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
    std::lock_guard lock(g_mutex);
    if (!g_pacer) g_pacer = make_real_pacer();
    return g_pacer;
}

Pacer& pacer() {
    return *current_pacer();
}

void set_pacer(std::shared_ptr<Pacer> p) {
    std::lock_guard lock(g_mutex);
    g_pacer = std::move(p);
}

}  // namespace base
