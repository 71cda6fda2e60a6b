// The asynchronous pieces every layer shares: a time limit around an
// awaitable, blocking work on a worker pool while the loop waits, a task
// started with its own cancellation, a task run on a loop of its own, and a
// cancellable sleep on the pacer.
//
// Cancellation is one mechanism and one type: a task is stopped through the
// cancellation slot of its co_spawn (spawn_cancellable below hands back the
// handle), every wait honours the awaiting coroutine's slot, and a cancelled
// wait throws base::CancelledError. Time limits throw base::TimeoutError.
//
// Thread-safety: the awaitables run on the awaiting coroutine's executor;
// CancelHandle::cancel may be called from any thread.
#pragma once

#include "base/async_errors.h"
#include "base/pacer.h"

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

namespace detail {

// The outcome of an operation as a value, so that a failure ends a race at
// once (asio's `||` waits for the other side when one side throws).
template <class T>
struct Outcome {
    std::conditional_t<std::is_void_v<T>, std::monostate, std::optional<T>> value;
    std::exception_ptr error;
};

template <class T>
asio::awaitable<Outcome<T>> capture(asio::awaitable<T> op) {
    Outcome<T> out;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
        } else {
            out.value.emplace(co_await std::move(op));
        }
    } catch (...) {
        out.error = std::current_exception();
    }
    co_return out;
}

}  // namespace detail

// True for CancelledError and for asio's operation_aborted, which a cancelled
// timer or socket wait raises before a helper has turned it into the former.
bool is_cancellation(const std::exception_ptr& error) noexcept;

// Rethrows `error`, asio's operation_aborted as CancelledError.
[[noreturn]] void rethrow_failure(const std::exception_ptr& error);

// Throws CancelledError when the awaiting task has been asked to stop: for
// loops that do blocking or purely local work between their waits.
asio::awaitable<void> throw_if_cancelled();

// `op`, or TimeoutError(`what`) once `limit` has run out; the operation is
// cancelled then.
template <class T>
asio::awaitable<T> within(std::chrono::steady_clock::duration limit, asio::awaitable<T> op,
                          std::string what = "") {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    std::optional<std::variant<detail::Outcome<T>, std::monostate>> result;
    std::exception_ptr failure;
    try {
        result.emplace(co_await (detail::capture(std::move(op)) || timer.async_wait(asio::use_awaitable)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) rethrow_failure(failure);
    if (result->index() == 1) throw TimeoutError(what);
    detail::Outcome<T>& out = std::get<0>(*result);
    if (out.error) rethrow_failure(out.error);
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*out.value);
    }
}

// The process's pool for blocking work (AI requests, term expansion, scoring).
asio::thread_pool& worker_pool();

// Runs `work` on `pool` while the awaiting coroutine waits, and hands back its
// value or rethrows its failure on the coroutine's executor. A cancelled
// awaiter throws CancelledError at once; work that has not started by then
// never starts, work already running cannot be interrupted, it runs to its
// end and its result is dropped.
template <class F>
auto run_blocking(asio::thread_pool& pool, F work) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Result = std::conditional_t<std::is_void_v<R>, std::monostate, std::optional<R>>;
    Result value;
    std::exception_ptr error;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&pool, &work, &value, &error](auto handler) {
            using Handler = decltype(handler);
            struct State {
                std::mutex mutex;
                std::optional<Handler> handler;
                asio::cancellation_slot slot;
                bool done = false;
            };
            auto state = std::make_shared<State>();
            state->slot = asio::get_associated_cancellation_slot(handler);
            auto executor = asio::get_associated_executor(handler);
            state->handler.emplace(std::move(handler));
            // The outcome is decided on the awaiter's executor, in the order
            // things reach it: a stop that arrives there before the work's
            // result wins, even when the work asked for the stop itself and
            // returned at once. Decided first, the handler then runs from a
            // fresh post, never inside the cancellation signal.
            auto decide = [state, &value, &error](std::exception_ptr e, Result v) {
                {
                    std::lock_guard lock(state->mutex);
                    if (state->done) return false;
                    state->done = true;
                }
                error = std::move(e);
                value = std::move(v);
                return true;
            };
            auto complete = [state] {
                if (state->slot.is_connected()) state->slot.clear();
                Handler h(std::move(*state->handler));
                state->handler.reset();
                std::move(h)();
            };
            if (state->slot.is_connected()) {
                state->slot.assign([executor, decide, complete](asio::cancellation_type) {
                    if (decide(std::make_exception_ptr(CancelledError()), Result{}))
                        asio::post(executor, complete);
                });
            }
            asio::post(pool, [state, executor, decide, complete, w = std::move(work)]() mutable {
                // A stop that came while the work still waited for a thread:
                // work nobody waits for any more is not started (its events
                // would follow the end of the task that asked for it).
                {
                    std::lock_guard lock(state->mutex);
                    if (state->done) return;
                }
                Result v{};
                std::exception_ptr e;
                try {
                    if constexpr (std::is_void_v<R>) {
                        w();
                    } else {
                        v.emplace(w());
                    }
                } catch (...) {
                    e = std::current_exception();
                }
                {
                    std::lock_guard lock(state->mutex);
                    if (state->done) return;
                }
                asio::post(executor, [decide, complete, e, v = std::move(v)]() mutable {
                    if (decide(e, std::move(v))) complete();
                });
            });
        },
        asio::use_awaitable);
    if (error) rethrow_failure(error);
    if constexpr (!std::is_void_v<R>) {
        co_return std::move(*value);
    }
}

// The same on worker_pool().
template <class F>
auto run_blocking(F work) -> asio::awaitable<std::invoke_result_t<F&>> {
    return run_blocking(worker_pool(), std::move(work));
}

// The same on worker_pool(), but the wait lasts until `work` has returned,
// however the awaiting task is cancelled meanwhile: for work whose writes must
// be over before the caller goes on, which sees a stop through a flag of its
// own (an interrupted qualification pass).
template <class F>
auto run_blocking_to_end(F work) -> asio::awaitable<std::invoke_result_t<F&>> {
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto task = run_blocking(std::move(work));
    // An unconnected slot: the awaiter's cancellation does not reach the wait.
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        co_await asio::co_spawn(executor, std::move(task),
                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    } else {
        co_return co_await asio::co_spawn(
            executor, std::move(task),
            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    }
}

// Stops a task started by spawn_cancellable.
class CancelHandle : public std::enable_shared_from_this<CancelHandle> {
  public:
    explicit CancelHandle(asio::any_io_executor executor) : executor_(std::move(executor)) {}
    // Asks the task to stop (terminal cancellation); safe from any thread and
    // more than once.
    void cancel();
    asio::cancellation_slot slot() { return signal_.slot(); }

  private:
    asio::any_io_executor executor_;
    asio::cancellation_signal signal_;
};

// co_spawn with a cancellation slot bound: `done` gets the task's failure (or
// null) and, for a value task, its value.
template <class T, class Done>
std::shared_ptr<CancelHandle> spawn_cancellable(asio::any_io_executor executor, asio::awaitable<T> task,
                                                Done done) {
    auto handle = std::make_shared<CancelHandle>(executor);
    asio::co_spawn(executor, std::move(task), asio::bind_cancellation_slot(handle->slot(), std::move(done)));
    return handle;
}

// Runs `body` to completion on a fresh io_context on the calling thread and
// hands back its value or rethrows its failure. The loop ends with the body:
// work a client leaves behind (a ping timer) must not keep the caller waiting.
template <class T>
T run_on_own_loop(const std::function<asio::awaitable<T>(asio::any_io_executor)>& body) {
    asio::io_context io;
    std::exception_ptr error;
    std::optional<T> value;
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e, T v) {
        if (e)
            error = e;
        else
            value.emplace(std::move(v));
        io.stop();
    });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

// Sleeps `d` on the pacer in force (at once on virtual time); a cancelled
// sleep ends with the timer's own error, operation_aborted.
asio::awaitable<void> pacer_sleep(Seconds d);

// The same, a cancelled sleep throwing CancelledError.
asio::awaitable<void> pause(Seconds d);

// Every pause asked of pacer_sleep in this process so far, one after another
// (a run's plan is measured against it).
Seconds paused_total();

}  // namespace base
