#include "telegram/detail/own_loop.h"

#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using telegram::detail::run_on_own_loop;
using telegram::detail::within;

asio::awaitable<int> never_answers() {
    asio::steady_timer t(co_await asio::this_coro::executor, 24h);
    co_await t.async_wait(asio::use_awaitable);
    co_return 1;
}

asio::awaitable<int> fails_at_once() {
    throw mtproto::RpcError(400, "PHONE_CODE_INVALID");
    co_return 0;
}

asio::awaitable<int> answers(int v) {
    co_return v;
}

TEST(TimeLimit, SilentStepEndsAtItsLimitAndAFailureEndsTheRaceAtOnce) {
    auto run = [](auto make) {
        return run_on_own_loop<int>([&](asio::any_io_executor) -> asio::awaitable<int> { return make(); });
    };
    EXPECT_THROW(run([] { return within(50ms, never_answers()); }), mtproto::TimeoutError);
    // With a limit of an hour this only returns if the failure is not held
    // back until the timer fires.
    EXPECT_THROW(run([] { return within(1h, fails_at_once()); }), mtproto::RpcError);
    EXPECT_EQ(run([] { return within(1h, answers(7)); }), 7);
}

}  // namespace
