#include "mtproto/async.h"

#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using base::run_on_own_loop;

asio::awaitable<int> fails_with(std::exception_ptr e) {
    std::rethrow_exception(e);
    // Not reached, but co_return makes this function a coroutine: the exception then comes out
    // when the result is awaited, not at the call that builds the argument.
    co_return 0;
}

asio::awaitable<int> answers(int v) {
    co_return v;
}

// Takes a callable rather than an awaitable, and keeps it as a parameter until the loop has
// finished. A coroutine lambda needs this, because its captures stay in the closure and are not
// copied into the coroutine's frame.
template <class Make>
auto run(Make make) {
    using T = typename decltype(make())::value_type;
    return run_on_own_loop<T>([&](asio::any_io_executor) -> asio::awaitable<T> { return make(); });
}

TEST(FloodWait, SleepsTheDemandedSecondsPlusTheMarginAndReportsThemFirst) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool obeyed;
        std::vector<base::Seconds> waits;
    };
    // The waits are for a margin of 5: FLOOD_WAIT_7 gives 7 + 5 = 12, and a flood wait without a
    // number gives 0 + 5 = 5. SLOWMODE_WAIT_9 has the same code, 420, so the code alone cannot
    // decide.
    const Case cases[] = {
        {"flood wait of 7",
         std::make_exception_ptr(mtproto::RpcError(420, "FLOOD_WAIT_7")),
         true,
         {base::Seconds(12)}},
        {"flood wait without a number",
         std::make_exception_ptr(mtproto::RpcError(420, "FLOOD_WAIT")),
         true,
         {base::Seconds(5)}},
        {"other Telegram error",
         std::make_exception_ptr(mtproto::RpcError(400, "CHANNEL_PRIVATE")),
         false,
         {}},
        {"slow mode is no flood wait",
         std::make_exception_ptr(mtproto::RpcError(420, "SLOWMODE_WAIT_9")),
         false,
         {}},
        {"time-out", std::make_exception_ptr(mtproto::TimeoutError()), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pacer = std::make_shared<base::VirtualPacer>();
        base::set_pacer(pacer);
        std::vector<std::chrono::seconds> reported;
        // 99 cannot be mistaken for a real count here; after the report it must be 0, which shows
        // that the callback ran before the pacer was asked to wait.
        std::size_t waits_at_report = 99;
        auto report = [&](std::chrono::seconds n) {
            reported.push_back(n);
            waits_at_report = pacer->waits().size();
        };
        const bool obeyed = run([&]() -> asio::awaitable<bool> {
            return mtproto::obey_flood_wait(c.error, base::Seconds(5), report);
        });
        EXPECT_EQ(obeyed, c.obeyed);
        EXPECT_EQ(pacer->waits(), c.waits);
        EXPECT_EQ(reported.size(), c.obeyed ? 1u : 0u);
        if (c.obeyed) {
            EXPECT_EQ(waits_at_report, 0u);
        }

        // The wrapped form: the value, nothing after an obeyed wait, or the
        // failure itself.
        pacer = std::make_shared<base::VirtualPacer>();
        base::set_pacer(pacer);
        auto wrapped = [&] {
            return run([&]() -> asio::awaitable<std::optional<int>> {
                return mtproto::unless_flood_wait(fails_with(c.error), base::Seconds(3), report);
            });
        };
        if (c.obeyed) {
            EXPECT_EQ(wrapped(), std::nullopt);
            // The margin is now 3 instead of 5, so each wait is two seconds shorter: 12 becomes 10
            // and 5 becomes 3. A second call of wrapped would add another wait to the list.
            EXPECT_EQ(pacer->waits(), std::vector<base::Seconds>{c.waits[0] - base::Seconds(2)});
        } else {
            EXPECT_ANY_THROW(wrapped());
            EXPECT_TRUE(pacer->waits().empty());
        }
    }
    base::set_pacer(std::make_shared<base::VirtualPacer>());
    EXPECT_EQ(run([]() -> asio::awaitable<std::optional<int>> {
                  return mtproto::unless_flood_wait(answers(5), base::Seconds(3), nullptr);
              }),
              5);
    base::set_pacer(base::make_real_pacer());
}

}  // namespace
