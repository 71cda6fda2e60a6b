#include "base/async.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

namespace base {

bool is_cancellation(const std::exception_ptr& error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const CancelledError&) {
        return true;
    } catch (const asio::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

void rethrow_failure(const std::exception_ptr& error) {
    if (is_cancellation(error)) {
        try {
            std::rethrow_exception(error);
        } catch (const CancelledError&) {
            throw;
        } catch (...) {
        }
        throw CancelledError();
    }
    std::rethrow_exception(error);
}

asio::awaitable<void> throw_if_cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) throw CancelledError();
}

asio::thread_pool& worker_pool() {
    // Never destroyed: work still running at exit must not join a dead pool.
    static auto* pool = new asio::thread_pool(std::max(2u, std::thread::hardware_concurrency()));
    return *pool;
}

void CancelHandle::cancel() {
    // The signal belongs to the task's executor; emitting elsewhere would race
    // with the waits it cancels.
    asio::post(executor_,
               [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
}

namespace {
std::atomic<std::int64_t> g_paused_us{0};
}  // namespace

Seconds paused_total() {
    return Seconds(static_cast<double>(g_paused_us.load()) / 1e6);
}

asio::awaitable<void> pacer_sleep(Seconds d) {
    if (d.count() > 0) g_paused_us += static_cast<std::int64_t>(d.count() * 1e6);
    const auto real = pacer().begin_sleep(d);
    if (!real) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(*real));
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> pause(Seconds d) {
    std::exception_ptr failure;
    try {
        co_await pacer_sleep(d);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrow_failure(failure);
}

}  // namespace base
