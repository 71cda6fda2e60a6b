#include "mtproto/async.h"

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <thread>

namespace mtproto {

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

asio::awaitable<void> pause(base::Seconds d) {
    std::exception_ptr failure;
    try {
        co_await base::pacer().sleep(d);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrow_failure(failure);
}

std::optional<std::chrono::seconds> flood_wait_of(const std::exception_ptr& error) noexcept {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const RpcError& e) {
        if (e.base_name() != "FLOOD_WAIT") return std::nullopt;
        return std::chrono::seconds(e.wait_seconds().value_or(0));
    } catch (...) {
    }
    return std::nullopt;
}

namespace {
std::atomic<std::int64_t> ceiling_seconds{DEFAULT_FLOOD_WAIT_CEILING.count()};
}  // namespace

std::chrono::seconds flood_wait_ceiling() {
    return std::chrono::seconds(ceiling_seconds.load());
}

void set_flood_wait_ceiling(std::chrono::seconds ceiling) {
    ceiling_seconds.store(std::max<std::int64_t>(0, ceiling.count()));
}

asio::awaitable<bool> obey_flood_wait(std::exception_ptr error, base::Seconds margin,
                                      FloodWaitReport report) {
    auto wait = flood_wait_of(error);
    if (!wait) co_return false;
    if (*wait > flood_wait_ceiling()) throw FloodWaitTooLong(*wait, flood_wait_ceiling());
    if (report) report(*wait);
    co_await pause(base::Seconds(*wait) + margin);
    co_return true;
}

}  // namespace mtproto
