// Obeying Telegram's FLOOD_WAIT_N: the wait a failure demands, the ceiling
// above which a step ends instead of waiting, and the helpers that sleep the
// wait out on the pacer. The generic asynchronous helpers are in base/async.h.
#pragma once

#include "base/async.h"
#include "mtproto/errors.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace mtproto {

// N of a FLOOD_WAIT_N failure (RpcError named FLOOD_WAIT_N, 0 when it carries
// no number); nothing for any other failure.
std::optional<std::chrono::seconds> flood_wait_of(const std::exception_ptr& error) noexcept;

// Told the demanded wait N before the sleep, so the caller logs and emits its
// own texts.
using FloodWaitReport = std::function<void(std::chrono::seconds wait)>;

// The longest single flood wait a run sits out. A wait above it would
// stall a run for hours (Telegram sends FLOOD_WAIT_86400), so the step that
// met it ends instead. A setting (telegram.flood_wait_ceiling_seconds); the
// process's current value is used by every loop.
inline constexpr std::chrono::seconds DEFAULT_FLOOD_WAIT_CEILING{600};
std::chrono::seconds flood_wait_ceiling();
void set_flood_wait_ceiling(std::chrono::seconds ceiling);

// When `error` is a FLOOD_WAIT_N: reports N, sleeps N + `margin` on the pacer
// and answers true; the request that met the wait is not repeated. N above
// the ceiling throws FloodWaitTooLong without reporting or sleeping. False
// for any other failure, which the caller handles itself.
asio::awaitable<bool> obey_flood_wait(std::exception_ptr error, base::Seconds margin, FloodWaitReport report);

// `op`'s value; nothing after a FLOOD_WAIT_N was obeyed as above (a wait above
// the ceiling throws FloodWaitTooLong); any other failure is rethrown.
template <class T>
asio::awaitable<std::optional<T>> unless_flood_wait(asio::awaitable<T> op, base::Seconds margin,
                                                    FloodWaitReport report) {
    auto out = co_await base::detail::capture(std::move(op));
    if (!out.error) co_return std::move(out.value);
    if (co_await obey_flood_wait(out.error, margin, report)) co_return std::nullopt;
    std::rethrow_exception(out.error);
}

}  // namespace mtproto
