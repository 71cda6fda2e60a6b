/*
 * Checks a bus that stamps events with a time, keeps a limited history and passes events to
 * subscribed queues. Most tests build their own EventBus and so start with an empty history. The
 * last one uses the process-wide functions, whose history may already hold events from elsewhere,
 * so it looks at the newest entry only.
 */
#include "app/events.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace {

TEST(Events, HistoryKeepsTheNewest300OldestFirst) {
    app::EventBus bus;
    // One event more than the limit of 300, so e1 drops out and e2 becomes the oldest.
    for (int i = 1; i <= 301; ++i) bus.emit("Сбор", "e" + std::to_string(i), i);
    const auto h = bus.history();
    ASSERT_EQ(h.size(), 300u);
    EXPECT_EQ(h.front().message, "e2");
    EXPECT_EQ(h.back().message, "e301");
}

TEST(Events, DefaultsAndTheSixKeys) {
    app::EventBus bus;
    const auto e = bus.emit("Поиск", "Запускаем поиск лидов");
    EXPECT_EQ(e.level, "info");
    EXPECT_FALSE(e.count);
    EXPECT_TRUE(e.details.is_object());
    EXPECT_TRUE(e.details.empty());
    EXPECT_TRUE(std::regex_match(e.time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << e.time;
    const auto j = e.to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The vectors are compared in order, so the sequence of the keys counts as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "stage", "message", "count", "level", "details"}));
    // A missing count is written as null; the key itself is still there.
    EXPECT_TRUE(j["count"].is_null());

    const auto w = bus.emit("Сбор", "x", 5, "warning", {{"kind", "comments"}, {"status", "target"}});
    EXPECT_EQ(w.count, 5);
    EXPECT_EQ(w.level, "warning");
    EXPECT_EQ(w.details["status"], "target");
    EXPECT_EQ(bus.history().back().details, w.details);
}

TEST(Events, QueuesReceiveOnlyLaterEventsUntilUnsubscribed) {
    app::EventBus bus;
    // Emitted before the queue exists, so the first event the queue yields must be "after".
    bus.emit("Поиск", "before");
    auto q = bus.subscribe();
    bus.emit("Поиск", "after");
    auto got = q->try_get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->message, "after");
    EXPECT_FALSE(q->try_get());
    bus.unsubscribe(q);
    bus.emit("Поиск", "gone");
    EXPECT_FALSE(q->try_get());
    EXPECT_NO_THROW(bus.unsubscribe(std::make_shared<app::EventQueue>()));
}

TEST(Events, HistoryIsACopy) {
    app::EventBus bus;
    bus.emit("Готово", "Поиск лидов завершен");
    auto h = bus.history();
    h.push_back(h.front());
    h.front().message = "changed";
    EXPECT_EQ(bus.history().size(), 1u);
    EXPECT_EQ(bus.history().front().message, "Поиск лидов завершен");
}

TEST(Events, ConcurrentEmittersKeepTheirOwnOrder) {
    app::EventBus bus;
    auto q = bus.subscribe();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&bus, t] {
            for (int i = 0; i < 50; ++i) bus.emit("Канал", std::to_string(t), i);
        });
    for (auto& th : threads) th.join();
    // The message carries the thread number and the count its step. Threads may interleave freely,
    // but each one's steps must rise; starting at -1 lets step 0 pass.
    std::vector<std::int64_t> last(4, -1);
    int seen = 0;
    while (auto e = q->try_get()) {
        const int t = std::stoi(e->message);
        EXPECT_GT(*e->count, last[static_cast<std::size_t>(t)]);
        last[static_cast<std::size_t>(t)] = *e->count;
        ++seen;
    }
    // Four threads of 50 events make 200, below the history limit, so nothing may be missing from
    // either place.
    EXPECT_EQ(seen, 200);
    EXPECT_EQ(bus.history().size(), 200u);
}

TEST(Events, ProcessWideBusIsShared) {
    auto q = app::subscribe();
    app::emit("Управление", "Останавливаем поиск сейчас", std::nullopt, "warning");
    EXPECT_EQ(app::history().back().message, "Останавливаем поиск сейчас");
    EXPECT_EQ(q->get_for(std::chrono::milliseconds(100))->stage, "Управление");
    app::unsubscribe(q);
}

}  // namespace
