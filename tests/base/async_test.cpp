#include "base/async.h"

#include <asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using base::run_on_own_loop;
using base::within;

// A failure of the awaited operation itself.
struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

asio::awaitable<int> never_answers() {
    asio::steady_timer t(co_await asio::this_coro::executor, 24h);
    co_await t.async_wait(asio::use_awaitable);
    co_return 1;
}

asio::awaitable<int> fails_with(std::exception_ptr e) {
    std::rethrow_exception(e);
    co_return 0;
}

asio::awaitable<int> answers(int v) {
    co_return v;
}

template <class Make>
auto run(Make make) {
    using T = typename decltype(make())::value_type;
    return run_on_own_loop<T>([&](asio::any_io_executor) -> asio::awaitable<T> { return make(); });
}

TEST(TimeLimit, SilentStepEndsAtItsLimitAndAFailureEndsTheRaceAtOnce) {
    EXPECT_THROW(run([] { return within(50ms, never_answers()); }), base::TimeoutError);
    // With a limit of an hour this only returns if the failure is not held
    // back until the timer fires.
    EXPECT_THROW(
        run([] { return within(1h, fails_with(std::make_exception_ptr(Refused("PHONE_CODE_INVALID")))); }),
        Refused);
    EXPECT_EQ(run([] { return within(1h, answers(7)); }), 7);
    try {
        run([] { return within(10ms, never_answers(), "no answer from DC 2"); });
        FAIL() << "no time-out";
    } catch (const base::TimeoutError& e) {
        EXPECT_STREQ(e.what(), "no answer from DC 2");
    }
}

TEST(RunBlocking, HandsBackTheValueOrTheFailureOfTheWorkerThread) {
    const auto loop_thread = std::this_thread::get_id();
    std::thread::id worker_thread;
    EXPECT_EQ(run([&]() -> asio::awaitable<int> {
                  return base::run_blocking([&] {
                      worker_thread = std::this_thread::get_id();
                      return 41 + 1;
                  });
              }),
              42);
    EXPECT_NE(worker_thread, loop_thread);
    EXPECT_THROW(run([]() -> asio::awaitable<int> {
                     return base::run_blocking([]() -> int { throw std::invalid_argument("bad term"); });
                 }),
                 std::invalid_argument);
    bool ran = false;
    run([&]() -> asio::awaitable<int> {
        co_await base::run_blocking([&] { ran = true; });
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
         [](std::shared_future<void> release) { return base::run_blocking([release] { release.wait(); }); }},
        {"pacer sleep", [](std::shared_future<void>) { return base::pause(base::Seconds(3600)); }},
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
        auto handle = base::spawn_cancellable(io.get_executor(), c.wait(released), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        asio::steady_timer stop(io, 20ms);
        stop.async_wait([&](std::error_code) { handle->cancel(); });
        io.run_for(10s);
        release.set_value();
        ASSERT_TRUE(done);
        EXPECT_TRUE(base::is_cancellation(failure));
        EXPECT_THROW(std::rethrow_exception(failure), base::CancelledError);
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
        std::shared_ptr<base::CancelHandle> handle;
        auto task = [&]() -> asio::awaitable<void> {
            co_await base::run_blocking([&] {
                handle->cancel();
                return 1;
            });
        };
        handle = base::spawn_cancellable(io.get_executor(), task(), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        io.run_for(5s);
        ASSERT_TRUE(done);
        ASSERT_TRUE(failure) << "round " << round;
        EXPECT_THROW(std::rethrow_exception(failure), base::CancelledError);
    }
}

// Work whose writes must be over before its caller goes on: a stop of the
// caller does not end the wait, the work's own return does.
TEST(Cancellation, BlockingWorkRunToItsEndOutlastsAStopOfTheAwaiter) {
    asio::io_context io;
    std::atomic<bool> work_done{false};
    bool saw_work_done = false;
    std::exception_ptr failure;
    bool done = false;
    std::shared_ptr<base::CancelHandle> handle;
    auto task = [&]() -> asio::awaitable<void> {
        const auto answer = co_await base::run_blocking_to_end([&] {
            handle->cancel();
            std::this_thread::sleep_for(30ms);
            work_done = true;
            return 5;
        });
        saw_work_done = work_done.load() && answer == 5;
    };
    handle = base::spawn_cancellable(io.get_executor(), task(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.run_for(10s);
    ASSERT_TRUE(done);
    EXPECT_TRUE(saw_work_done);
}

// Blocking work still waiting for a thread when its awaiter is stopped never
// starts: whatever it would do (write rows, emit events) would follow the end
// of the task that asked for it.
TEST(Cancellation, BlockingWorkThatHasNotStartedWhenStoppedNeverRuns) {
    asio::thread_pool pool(1);
    std::promise<void> free_pool;
    asio::post(pool, [held = free_pool.get_future().share()] { held.wait(); });
    std::atomic<bool> ran{false};
    asio::io_context io;
    std::exception_ptr failure;
    bool done = false;
    auto handle = base::spawn_cancellable(io.get_executor(), base::run_blocking(pool, [&] { ran = true; }),
                                          [&](std::exception_ptr e) {
                                              failure = e;
                                              done = true;
                                          });
    asio::steady_timer stop(io, 20ms);
    stop.async_wait([&](std::error_code) { handle->cancel(); });
    io.run_for(10s);
    ASSERT_TRUE(done);
    EXPECT_THROW(std::rethrow_exception(failure), base::CancelledError);
    free_pool.set_value();
    pool.join();
    EXPECT_FALSE(ran);
}

}  // namespace
