#include "store/run_report.h"

#include "store/run_report_fixture.h"

namespace {

using zk_test::TempDb;

TEST(RunReport, FiguresOfAFinishedRun) {
    TempDb db;
    const auto w = zk_test::fill_report_world(db);
    const auto r = store::run_report(db.path(), w.run);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->run.title, "Психологи Москва");
    EXPECT_EQ(r->run.found, 8);

    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> funnel = {
        {"Источники", 3}, {"Посты прочитаны", 17}, {"Комментарии", 45},
        {"Люди", 8},      {"Оценены", 7},          {"Горячие и теплые", 4}};
    ASSERT_EQ(r->funnel.size(), funnel.size());
    for (std::size_t i = 0; i < funnel.size(); ++i) {
        SCOPED_TRACE(funnel[i].first);
        EXPECT_EQ(r->funnel[i].label, funnel[i].first);
        EXPECT_EQ(r->funnel[i].count, funnel[i].second);
    }

    ASSERT_EQ(r->channels.size(), 2u);  // the channel without comments gave no lead
    EXPECT_EQ(r->channels[0].title, "Психология каждый день");
    EXPECT_EQ(r->channels[0].leads, 6);
    EXPECT_EQ(r->channels[0].qualified, 4);
    EXPECT_EQ(r->channels[1].title, "Семейный юрист");
    EXPECT_EQ(r->channels[1].qualified, 1);

    std::vector<std::int64_t> buckets(store::SCORE_BUCKETS, 0);
    for (int score : {90, 85, 70, 50, 30, 66, 20}) ++buckets[static_cast<std::size_t>(score / 5)];
    EXPECT_EQ(r->scores.buckets, buckets);
    EXPECT_EQ(r->scores.unscored, 1);
    EXPECT_EQ(r->scores.threshold, 45);

    ASSERT_EQ(r->sources.size(), 3u);
    EXPECT_EQ(r->sources[0].title, "Психология каждый день");
    EXPECT_EQ(r->sources[0].outcome, "прочитан");
    EXPECT_EQ(r->sources[0].posts, 10);
    EXPECT_EQ(r->sources[0].qualified, 4);
    EXPECT_EQ(r->sources[1].outcome, "остановлен до конца чтения");
    EXPECT_EQ(r->sources[2].title, "@quiet_room");  // no title: its username stands in
    EXPECT_EQ(r->sources[2].outcome, "прочитан, комментариев нет");

    std::vector<std::string> best;
    for (const auto& l : r->top_leads) best.push_back(l.name);
    EXPECT_EQ(best, (std::vector<std::string>{"Ольга Тревожная", "Марина <b>Смелая</b>", "Игорь",
                                              "Анна Юрьевна", "Светлана"}));
}

// Once a run records why each channel gave what it gave, the report's
// sources are those records: channels that were never read included.
TEST(RunReport, SourcesAreTheRunsRecordedOutcomesWhereItHasThem) {
    TempDb db;
    const auto w = zk_test::fill_report_world(db);
    const std::string psy = "(SELECT id FROM chats WHERE username = 'psy_daily')";
    const auto insert = [&](const std::string& chat, std::int64_t tg, const char* title, const char* reason,
                            const char* detail, int posts, int comments, int leads) {
        db.exec(
            "INSERT INTO run_sources (run_id, chat_id, telegram_id, title, username, reason, detail, posts,"
            " comments, people, leads) VALUES (" +
            std::to_string(w.run) + ", " + chat + ", " + std::to_string(tg) + ", '" + title + "', '', '" +
            reason + "', '" + detail + "', " + std::to_string(posts) + ", " + std::to_string(comments) +
            ", " + std::to_string(leads) + ", " + std::to_string(leads) + ")");
    };
    insert(psy, 1, "", "read", "", 10, 44, 6);
    insert("NULL", 2, "Гороскопы", "dropped", "нет признаков ниши", 0, 0, 0);
    insert("NULL", 3, "Дальний канал", "target_met", "", 0, 0, 0);
    const auto r = store::run_report(db.path(), w.run);
    ASSERT_TRUE(r);
    std::vector<std::string> got;
    for (const auto& s : r->sources) got.push_back(s.title + " — " + s.outcome);
    EXPECT_EQ(got, (std::vector<std::string>{"Психология каждый день — прочитан",
                                             "Гороскопы — отброшен при отборе: нет признаков ниши",
                                             "Дальний канал — не дошли: кандидатов уже достаточно"}));
    EXPECT_EQ(r->sources[0].comments, 44);
    EXPECT_EQ(r->sources[0].qualified, 4);
}

TEST(RunReport, EdgesOfTheRecord) {
    TempDb db;
    const auto w = zk_test::fill_report_world(db);
    EXPECT_FALSE(store::run_report(db.path(), w.run + 100));

    // Collection records of an earlier version have no count of posts: the
    // funnel says it does not know rather than zero.
    db.exec("UPDATE parse_sessions SET posts_read = NULL");
    const auto r = store::run_report(db.path(), w.run);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->funnel[1].count);

    const auto history = store::history_series(db.path());
    ASSERT_EQ(history.size(), 2u);  // oldest first
    EXPECT_EQ(history[0].id, w.earlier_run);
    EXPECT_EQ(history[0].found, 2);
    EXPECT_EQ(history[0].qualified, 1);
    EXPECT_EQ(history[1].id, w.run);
    EXPECT_EQ(history[1].qualified, 5);
}

}  // namespace
