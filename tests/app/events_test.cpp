#include "app/events.h"

#include "base/json.h"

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
    EXPECT_TRUE(details_json(e).is_object());
    EXPECT_TRUE(details_json(e).empty());
    EXPECT_TRUE(std::regex_match(e.time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)"))) << e.time;
    const auto j = to_json(e);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"time", "stage", "message", "count", "level", "details"}));
    EXPECT_TRUE(j["count"].is_null());

    const auto w = bus.emit("Сбор", "x", 5, "warning", {{"kind", "comments"}, {"status", "target"}});
    EXPECT_EQ(w.count, 5);
    EXPECT_EQ(w.level, "warning");
    EXPECT_EQ(details_json(w)["status"], "target");
    EXPECT_EQ(details_json(bus.history().back()), details_json(w));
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

// The record decides the stage, the level and the count, as the stream's
// vocabulary fixes them per status; its stored form reads back unchanged.
TEST(Events, RecordsCarryTheirStageLevelAndCountAndReadBack) {
    struct Case {
        const char* name;
        app::EventDetails details;
        const char* stage;
        const char* level;
        std::optional<std::int64_t> count;
        const char* stored;
    };
    const app::SearchUnitKeys unit{"#психология", "психолог", 5, 6, 1, 2};
    const Case cases[] = {
        {"a wait of a unit", app::UnitWait{unit, 7, std::nullopt}, "Поиск", "warning", std::nullopt,
         R"({"kind": "source_search", "status": "wait", "keyword": "#психология", "displayKeyword": "психолог", )"
         R"("index": 5, "total": 6, "userIndex": 1, "userTotal": 2, "waitSeconds": 7})"},
        {"a hashtag unit of the second client",
         app::UnitFinished{unit, 3, 9, 12, 20, 300, 50, std::nullopt, std::nullopt, "layer"}, "Поиск", "info",
         3,
         R"({"kind": "source_search", "status": "keyword_finished", "keyword": "#психология", )"
         R"("displayKeyword": "психолог", "index": 5, "total": 6, "userIndex": 1, "userTotal": 2, "found": 3, )"
         R"("rawResults": 9, "foundTotal": 12, "requestedLimit": 20, "totalLimit": 300, "candidatePoolLimit": 50, )"
         R"("layer": "layer"})"},
        {"a batch with errors", app::CommentsBatchFinished{30, 4, 1}, "Сбор", "warning", 4,
         R"({"kind": "comments", "status": "batch_finished", "comments": 30, "leads": 4, "errors": 1})"},
        {"a batch without errors", app::CommentsBatchFinished{30, 4, 0}, "Сбор", "info", 4,
         R"({"kind": "comments", "status": "batch_finished", "comments": 30, "leads": 4, "errors": 0})"},
        {"a channel that failed",
         app::ChannelComments{app::CommentsOutcome::Error, "Канал", std::nullopt, 2, 0, std::nullopt,
                              std::nullopt},
         "Канал", "error", std::nullopt,
         R"({"kind": "comments", "status": "error", "source": "Канал", "username": null, "comments": 2, "leads": 0})"},
        {"a finished channel",
         app::ChannelComments{app::CommentsOutcome::Finished, "Канал", "chan", 2, 1, std::nullopt,
                              std::nullopt},
         "Канал", "info", 1,
         R"({"kind": "comments", "status": "finished", "source": "Канал", "username": "chan", "comments": 2, )"
         R"("leads": 1})"},
        {"a description without contacts",
         app::ChannelAdmins{app::AdminsOutcome::Finished, "Канал", "c", 0, std::nullopt, std::nullopt, false,
                            std::nullopt, std::nullopt},
         "Канал", "info", std::nullopt,
         R"({"kind": "admins", "status": "finished", "source": "Канал", "username": "c", "leads": 0})"},
        {"a description whose contacts were known",
         app::ChannelAdmins{app::AdminsOutcome::Finished, "К", "c", 0, std::nullopt, std::nullopt, true,
                            std::nullopt, std::nullopt},
         "Канал", "info", 0,
         R"({"kind": "admins", "status": "finished", "source": "К", "username": "c", "leads": 0})"},
        {"a first round that found nothing", app::NothingPlanned{0, 0, 100}, "Сбор", "warning", std::nullopt,
         R"({"kind": "comments", "status": "planned", "total": 0, "available": 0, "limit": 100})"},
        {"a round's plan", app::ChannelsPlanned{2, 40, 120, 50, 400, 4000, 2000}, "Сбор", "info", 40,
         R"({"kind": "comments", "status": "planned", "round": 2, "total": 40, "available": 120, "processed": 50, )"
         R"("limit": 400, "target": 4000, "qualificationLimit": 2000})"},
        {"a batch's plan", app::BatchPlanned{1, 2, 3, 50, 120, 0, 0, 50}, "Сбор", "info", 50,
         R"({"kind": "comments", "status": "batch_planned", "round": 1, "batch": 2, "batches": 3, "done": 50, )"
         R"("total": 120, "target": 0, "qualificationLimit": 0})"},
        {"a pause", app::UnitPause{unit, 2.5}, "Поиск", "info", std::nullopt,
         R"({"kind": "source_search", "status": "pause", "keyword": "#психология", "displayKeyword": "психолог", )"
         R"("index": 5, "total": 6, "userIndex": 1, "userTotal": 2, "delay": 2.5})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app::EventBus bus;
        const auto e = bus.emit_details("сообщение", c.details);
        EXPECT_EQ(e.stage, c.stage);
        EXPECT_EQ(e.level, c.level);
        EXPECT_EQ(e.count, c.count);
        EXPECT_EQ(base::dump_json(details_json(e)), c.stored);
        const auto back = app::details_from_json(base::Json::parse(c.stored));
        EXPECT_EQ(back.index(), c.details.index());
        EXPECT_EQ(base::dump_json(app::details_to_json(back)), c.stored);
    }
}

TEST(Events, StageNamesAndTheirShareOfTheBar) {
    for (const auto stage :
         {app::Stage::System, app::Stage::Control, app::Stage::Connect, app::Stage::Search,
          app::Stage::Collect, app::Stage::Channel, app::Stage::Check, app::Stage::Done, app::Stage::Error})
        EXPECT_EQ(app::stage_from_label(app::stage_label(stage)), stage);
    EXPECT_EQ(app::stage_label(app::Stage::Collect), "Сбор");
    EXPECT_EQ(app::stage_progress_percent(app::Stage::Check), 85);
    EXPECT_EQ(app::stage_progress_percent(app::Stage::Done), app::DEFAULT_STAGE_PERCENT);
    EXPECT_FALSE(app::stage_from_label("Прочее"));
}

// Details this system has no record for pass through unchanged: nothing a
// newer or foreign emitter wrote is lost on the way to the history.
TEST(Events, ForeignDetailsKeepTheirStoredForm) {
    app::EventBus bus;
    const base::Json foreign{
        {"kind", "account"}, {"status", "not_known_here"}, {"source", "Канал"}, {"n", 3}};
    const auto e = bus.emit("Подключение", "x", std::nullopt, "info", foreign);
    EXPECT_EQ(app::details_kind(e.details), "account");
    EXPECT_EQ(app::details_status(e.details), "not_known_here");
    EXPECT_EQ(details_json(e), foreign);
}

}  // namespace
