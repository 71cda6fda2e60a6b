// Running one Telegram step with a time limit, and one synchronous operation
// on a loop of its own. Private to the telegram library.
#pragma once

#include "mtproto/errors.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <variant>

namespace telegram::detail {

// The outcome of an operation as a value, so that a failure ends a race at
// once (asio's `||` waits on for the other side when one side throws).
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

// `op`, or mtproto::TimeoutError (with an empty text) once `limit` has run
// out; the operation is cancelled then.
template <class T>
asio::awaitable<T> within(std::chrono::steady_clock::duration limit, asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto result = co_await (capture(std::move(op)) || timer.async_wait(asio::use_awaitable));
    if (result.index() == 1) throw mtproto::TimeoutError("");
    Outcome<T>& out = std::get<0>(result);
    if (out.error) std::rethrow_exception(out.error);
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*out.value);
    }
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

}  // namespace telegram::detail
