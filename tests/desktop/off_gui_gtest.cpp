// Work off the window thread: its value, or what it threw, comes back on the
// GUI thread, and nothing comes back to a guard that is gone.
#include "desktop/off_gui.h"

#include "desktop/support/qt_app.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

bool wait_until(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

TEST(RunOffGui, ValueOrFailureOnTheGuiThreadAndNothingForAGoneGuard) {
    desktop_test::ensure_application();
    QThread* const gui = QThread::currentThread();
    struct Case {
        const char* name;
        std::function<int()> work;
        bool ok;
        int value;
        QString message;
    };
    const Case cases[] = {
        {"a value", [] { return 42; }, true, 42, {}},
        {"an exception", []() -> int { throw std::runtime_error("Telegram не ответил"); }, false, 0,
         "Telegram не ответил"},
        {"anything else thrown", []() -> int { throw 7; }, false, 0, "неизвестная ошибка"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QObject guard;
        std::atomic<QThread*> worked_on{nullptr};
        std::optional<desktop::OffGuiResult<int>> got;
        QThread* done_on = nullptr;
        desktop::run_off_gui(
            &guard,
            [&worked_on, work = c.work] {
                worked_on = QThread::currentThread();
                return work();
            },
            [&](desktop::OffGuiResult<int> result) {
                done_on = QThread::currentThread();
                got = std::move(result);
            });
        ASSERT_TRUE(wait_until([&] { return got.has_value(); }));
        EXPECT_NE(worked_on.load(), gui);
        EXPECT_EQ(done_on, gui);
        EXPECT_EQ(got->ok, c.ok);
        EXPECT_EQ(got->value, c.value);
        EXPECT_EQ(got->message, c.message);
    }

    // The guard goes while the work runs: the work ends, its answer is dropped.
    auto guard = std::make_unique<QObject>();
    std::atomic<bool> release{false}, finished{false};
    bool answered = false;
    desktop::run_off_gui(
        guard.get(),
        [&] {
            while (!release) QThread::msleep(1);
            finished = true;
            return 1;
        },
        [&](desktop::OffGuiResult<int>) { answered = true; });
    guard.reset();
    release = true;
    ASSERT_TRUE(wait_until([&] { return finished.load(); }));
    for (int i = 0; i < 20; ++i) QApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_FALSE(answered);
}

}  // namespace
