/*
 * Checks the coroutine helpers that limit a step's time, run blocking work on another thread,
 * cancel a waiting task and obey a flood wait. Small coroutines play a step that never answers,
 * fails or answers, and run drives one to its end and hands back its value or exception. The
 * cancellation tests hold the io_context themselves, because they need the handle while the loop
 * is running. The pacer is set globally, so tests that pause choose a real or a virtual one first.
 */
#include "mtproto/async.h"

#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using mtproto::run_on_own_loop;
using mtproto::within;

asio::awaitable<int> never_answers() {
    asio::steady_timer t(co_await asio::this_coro::executor, 24h);
    co_await t.async_wait(asio::use_awaitable);
    co_return 1;
}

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

TEST(TimeLimit, SilentStepEndsAtItsLimitAndAFailureEndsTheRaceAtOnce) {
    EXPECT_THROW(run([] { return within(50ms, never_answers()); }), mtproto::TimeoutError);
    // With a limit of an hour this only returns if the failure is not held
    // back until the timer fires.
    EXPECT_THROW(run([] {
                     return within(
                         1h,
                         fails_with(std::make_exception_ptr(mtproto::RpcError(400, "PHONE_CODE_INVALID"))));
                 }),
                 mtproto::RpcError);
    EXPECT_EQ(run([] { return within(1h, answers(7)); }), 7);
    try {
        run([] { return within(10ms, never_answers(), "no answer from DC 2"); });
        FAIL() << "no time-out";
    } catch (const mtproto::TimeoutError& e) {
        EXPECT_STREQ(e.what(), "no answer from DC 2");
    }
}

TEST(RunBlocking, HandsBackTheValueOrTheFailureOfTheWorkerThread) {
    const auto loop_thread = std::this_thread::get_id();
    std::thread::id worker_thread;
    EXPECT_EQ(run([&]() -> asio::awaitable<int> {
                  return mtproto::run_blocking([&] {
                      worker_thread = std::this_thread::get_id();
                      return 41 + 1;
                  });
              }),
              42);
    EXPECT_NE(worker_thread, loop_thread);
    EXPECT_THROW(run([]() -> asio::awaitable<int> {
                     // The return type is spelled out because a body that only throws would be
                     // deduced as void, and the outer lambda has to return awaitable<int>.
                     return mtproto::run_blocking([]() -> int { throw std::invalid_argument("bad term"); });
                 }),
                 std::invalid_argument);
    bool ran = false;
    run([&]() -> asio::awaitable<int> {
        co_await mtproto::run_blocking([&] { ran = true; });
        co_return 0;
    });
    EXPECT_TRUE(ran);
}

// A stop reaches a task that waits on blocking work or on the pacer: it ends
// with CancelledError at once, not when the work or the sleep is over.
TEST(Cancellation, AStoppedTaskEndsWithCancelledErrorWhereverItWaits) {
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>(std::shared_future<void>)> wait;
    };
    const Case cases[] = {
        {"blocking work",
         [](std::shared_future<void> release) {
             // Captures the future by value: the worker goes on waiting after the cancelled task
             // has ended, so it needs its own copy.
             return mtproto::run_blocking([release] { release.wait(); });
         }},
        {"pacer sleep", [](std::shared_future<void>) { return mtproto::pause(base::Seconds(3600)); }},
        {"time limit",
         [](std::shared_future<void>) -> asio::awaitable<void> { co_await within(1h, never_answers()); }},
    };
    base::set_pacer(base::make_real_pacer());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        asio::io_context io;
        std::exception_ptr failure;
        bool done = false;
        auto handle =
            mtproto::spawn_cancellable(io.get_executor(), c.wait(released), [&](std::exception_ptr e) {
                failure = e;
                done = true;
            });
        asio::steady_timer stop(io, 20ms);
        stop.async_wait([&](std::error_code) { handle->cancel(); });
        // run_for returns early once no work is left; the ten seconds are only a ceiling, far
        // below the hour the uncancelled waits would last.
        io.run_for(10s);
        // Comes after the loop has run, so in the blocking case the task has to end while the
        // worker is still held; only now is the worker let go.
        release.set_value();
        ASSERT_TRUE(done);
        EXPECT_TRUE(mtproto::is_cancellation(failure));
        EXPECT_THROW(std::rethrow_exception(failure), mtproto::CancelledError);
    }
}

// The stop that a blocking step asks for itself (a log line that stops the
// run) and the step's own early return reach the loop in that order: the
// stop must win, or the run would be recorded as completed.
TEST(Cancellation, AStopAskedForByTheWorkBeforeItReturnsWins) {
    for (int round = 0; round < 20; ++round) {
        asio::io_context io;
        std::exception_ptr failure;
        bool done = false;
        std::shared_ptr<mtproto::CancelHandle> handle;
        auto task = [&]() -> asio::awaitable<void> {
            co_await mtproto::run_blocking([&] {
                // Runs on the worker thread, whereas the test above cancels from the loop. The
                // handle is assigned before run_for starts the loop, so it is set by the time the
                // work reads it.
                handle->cancel();
                return 1;
            });
        };
        handle = mtproto::spawn_cancellable(io.get_executor(), task(), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        io.run_for(5s);
        ASSERT_TRUE(done);
        // A null failure would mean that the task completed normally; rethrowing a null pointer is
        // undefined, so the test stops here first.
        ASSERT_TRUE(failure) << "round " << round;
        EXPECT_THROW(std::rethrow_exception(failure), mtproto::CancelledError);
    }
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
