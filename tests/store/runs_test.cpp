#include "store/runs.h"

#include "base/pacer.h"
#include "base/time.h"

#include "store/db.h"
#include "store/lead_views.h"
#include "store/records.h"
#include "store/support/temp_db.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using Runs = testing_store::TempDb;

// Fills the fields without storing them, and leaves the score unset, so a lead created from this
// counts as unchecked until update_lead gives it a score.
store::LeadFields lead(std::int64_t user, std::int64_t run, std::int64_t chat = 1) {
    store::LeadFields f;
    f.telegram_user_id = user;
    f.chat_id = chat;
    f.run_id = run;
    f.source = "channel_comment";
    f.message_text = "текст";
    return f;
}

TEST_F(Runs, CreateTrimsAndCutsTheNameAndKeepsKeywordsReadable) {
    const auto r = store::create_search_run(std::vector<std::string>{"психолог", "коуч"}, "  Мой запуск  ");
    EXPECT_EQ(r.name, "Мой запуск");
    EXPECT_EQ(r.status, "running");
    EXPECT_EQ(r.keywords_json, R"(["психолог", "коуч"])");
    EXPECT_EQ(r.leads_found, 0);
    EXPECT_TRUE(r.started_at);
    EXPECT_FALSE(r.finished_at);

    // A name that is empty after trimming is stored as no name at all, while absent keywords still
    // become a valid empty JSON array.
    const auto blank = store::create_search_run(std::nullopt, "   ");
    EXPECT_EQ(blank.name, std::nullopt);
    EXPECT_EQ(blank.keywords_json, "[]");

    std::string long_name;
    for (int i = 0; i < 300; ++i) long_name += "я";
    // The letter takes two bytes in UTF-8, so the limit of 255 characters is 510 bytes here.
    // Cutting at 255 bytes would split a letter in half.
    EXPECT_EQ(store::create_search_run(std::nullopt, long_name).name, std::string(long_name, 0, 255 * 2));
}

// A test on virtual time stores virtual times: every stamp the store writes
// comes from the pacer's clock.
TEST_F(Runs, StoredTimesComeFromTheInjectedClock) {
    const auto start = std::chrono::system_clock::from_time_t(1717243200) + std::chrono::microseconds(250);
    auto pacer = std::make_shared<base::VirtualPacer>(0.5, start);
    const auto old_pacer = base::current_pacer();
    base::set_pacer(pacer);
    // Puts the previous pacer back on every way out of the test, including an exception. Without
    // it the tests that follow would run on virtual time.
    struct Restore {
        std::shared_ptr<base::Pacer> pacer;
        ~Restore() { base::set_pacer(pacer); }
    } restore{old_pacer};

    const auto run = store::create_search_run();
    EXPECT_EQ(run.started_at, base::format_local(start));
    const auto created = store::create_lead(lead(1, run.id));
    EXPECT_EQ(created->created_at, base::format_local(start));
    // Moves the clock on between creation and update, so the later stamps can be told apart from
    // the first ones.
    pacer->sleep_blocking(base::Seconds(90));
    const auto later = base::format_local(start + std::chrono::seconds(90));
    EXPECT_EQ(store::update_lead(created->id, {{"score", 50}}).updated_at, later);
    store::finish_search_run(run.id, "completed");
    EXPECT_EQ(store::get_search_run(run.id)->finished_at, later);
}

TEST_F(Runs, FinishRecountsFromTheLeadsAndSetsOnlyWhatIsGiven) {
    const auto run = store::create_search_run().id;
    // The scores sit on both sides of the qualifying limit: all four leads are found, the three
    // with a score are checked, and 45 and 90 qualify while 44 does not.
    const std::optional<std::int64_t> scores[] = {std::nullopt, 44, 45, 90};
    std::int64_t user = 1;
    for (const auto& sc : scores) {
        const auto l = store::create_lead(lead(user++, run));
        if (sc) store::update_lead(l->id, {{"score", *sc}});
    }
    store::create_lead(lead(99, store::create_search_run().id));  // another run's lead

    store::finish_search_run(run, "failed", std::string(1500, 'e'), 7);
    auto r = *store::get_search_run(run);
    EXPECT_EQ(r.status, "failed");
    EXPECT_TRUE(r.finished_at);
    EXPECT_EQ(r.error_message, std::string(1000, 'e'));
    EXPECT_EQ(r.sources_found, 7);
    EXPECT_EQ(r.leads_found, 4);
    EXPECT_EQ(r.leads_checked, 3);
    EXPECT_EQ(r.leads_qualified, 2);

    // No source count is passed this time, so the 7 from the first call must survive, while the
    // status is overwritten.
    store::finish_search_run(run, "completed", "");
    r = *store::get_search_run(run);
    EXPECT_EQ(r.status, "completed");
    EXPECT_EQ(r.error_message, std::string(1000, 'e'));  // an empty message keeps the old one
    EXPECT_EQ(r.sources_found, 7);

    // Finishing an unknown run is silently ignored and must not create a row for it.
    EXPECT_NO_THROW(store::finish_search_run(12345));
    EXPECT_FALSE(store::get_search_run(12345));
}

TEST_F(Runs, PurgeAndDeleteRemoveOnlyTheRunsResults) {
    const auto chat = store::get_or_create_chat(500).id;
    const auto run = store::create_search_run().id;
    const auto other = store::create_search_run().id;
    store::create_lead(lead(1, run, chat));
    store::create_lead(lead(2, run, chat));
    store::create_lead(lead(3, other, chat));
    store::create_parse_session(chat, std::nullopt, run);
    store::finish_search_run(run, "completed", std::nullopt, 4);

    const auto purged = store::purge_search_run_results(run);
    EXPECT_EQ(to_json(purged), (base::Json{{"ok", true}, {"leads", 2}, {"parse_sessions", 1}}));
    auto r = *store::get_search_run(run);
    EXPECT_EQ(r.leads_found, 0);
    EXPECT_EQ(r.sources_found, 4);
    EXPECT_EQ(r.status, "completed");
    EXPECT_EQ(store::count_run_contacts(other), 1);

    store::create_lead(lead(4, run, chat));
    const auto deleted = store::delete_search_run(run);
    EXPECT_EQ(to_json(deleted),
              (base::Json{{"ok", true}, {"leads", 1}, {"parse_sessions", 0}, {"search_runs", 1}}));
    EXPECT_FALSE(store::get_search_run(run));
    EXPECT_TRUE(store::get_chat(chat));

    EXPECT_EQ(to_json(store::purge_search_run_results(run)),
              (base::Json{{"ok", false}, {"leads", 0}, {"parse_sessions", 0}}));
    EXPECT_EQ(to_json(store::delete_search_run(run)),
              (base::Json{{"ok", false}, {"leads", 0}, {"parse_sessions", 0}, {"search_runs", 0}}));
}

TEST_F(Runs, LatestRunByStartTimeThenId) {
    EXPECT_FALSE(store::get_latest_search_run());
    const auto a = store::create_search_run().id;
    const auto b = store::create_search_run().id;
    const auto c = store::create_search_run().id;
    {
        auto s = store::get_session();
        // Two runs share the latest start time, so the higher id, b, must win the tie, and c must
        // lose although its id is the highest.
        s->execute("UPDATE search_runs SET started_at = '2030-01-01 00:00:00' WHERE id IN (?, ?)", a, b);
        s.commit();
    }
    EXPECT_EQ(store::get_latest_search_run()->id, b);
    store::delete_search_run(a);
    store::delete_search_run(b);
    EXPECT_EQ(store::get_latest_search_run()->id, c);
}

// Issue #12: text order and the views' time order named different runs.
TEST_F(Runs, LatestRunIsTheOneTheHistoryListsFirstWhateverTheStoredForm) {
    struct Case {
        const char* name;
        const char* first;   // started_at of the older id
        const char* second;  // started_at of the newer id
        bool newer_wins;
    };
    // Plain text order would pick the wrong run in several of these. 'T' sorts after a blank, so
    // 14:05:09 would beat 15:00; a trailing ".000000" would beat the same time without it, where
    // the tie belongs to the newer id; and a Cyrillic word would sort after any digit.
    const Case cases[] = {
        {"T form sorts after a blank as text", "2025-03-07T14:05:09", "2025-03-07 15:00:00.000000", true},
        {"same time with and without fraction", "2025-03-08 10:00:00.000000", "2025-03-08 10:00:00", true},
        {"later by the fraction", "2025-03-08 10:00:00.5", "2025-03-08 10:00:00", false},
        {"unparsable is the oldest", "2025-03-08 10:00:00", "вчера", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto older = store::create_search_run().id;
        const auto newer = store::create_search_run().id;
        {
            auto s = store::get_session();
            s->execute("UPDATE search_runs SET started_at = ? WHERE id = ?", std::string(c.first), older);
            s->execute("UPDATE search_runs SET started_at = ? WHERE id = ?", std::string(c.second), newer);
            s.commit();
        }
        const auto want = c.newer_wins ? newer : older;
        EXPECT_EQ(store::get_latest_search_run()->id, want);
        EXPECT_EQ(store::list_search_runs(*store::current_db_path()).front().id, want);
        // Each case needs to be alone in the table: the run at 10:00:00.5 from the third case
        // would otherwise still be the latest in the fourth.
        store::delete_search_run(older);
        store::delete_search_run(newer);
    }
}

TEST_F(Runs, ContactCountIsZeroWithoutARun) {
    EXPECT_EQ(store::count_run_contacts(std::nullopt), 0);
    EXPECT_EQ(store::count_run_contacts(77), 0);
}

TEST(RunTargets, CollectionTargetAndRoundLimits) {
    // Up to 500 the target is five times the wanted count, as 100 gives 500; for 1300 and 2000 it
    // is double. Zero and negative counts give 0.
    const std::pair<std::int64_t, std::int64_t> targets[] = {
        {0, 0}, {-5, 0}, {1, 5}, {100, 500}, {500, 2500}, {1300, 2600}, {2000, 4000}};
    for (const auto& [q, t] : targets) EXPECT_EQ(store::collection_target(q), t) << q;

    struct Case {
        std::optional<std::int64_t> max_sources;
        std::vector<std::int64_t> limits;  // rounds 1..5
    };
    // The limit grows by 100 a round and stops at 500, so 300 gives 300, 400, 500 and stays there.
    // A missing, zero, negative or small maximum such as 40 starts from 100, and 900 is held to
    // 500 from the first round.
    const Case cases[] = {{300, {300, 400, 500, 500, 500}}, {std::nullopt, {100, 200, 300, 400, 500}},
                          {0, {100, 200, 300, 400, 500}},   {-20, {100, 200, 300, 400, 500}},
                          {40, {100, 200, 300, 400, 500}},  {900, {500, 500, 500, 500, 500}}};
    for (const auto& c : cases) {
        for (int round = 1; round <= 5; ++round)
            EXPECT_EQ(store::round_source_limit(c.max_sources, round), c.limits[round - 1])
                << c.max_sources.value_or(-1) << " round " << round;
    }
}

TEST(RunTargets, QualificationLimitFromConfig) {
    const std::pair<const char*, std::int64_t> cases[] = {
        {R"({"scoring": {"ai_batch_limit": 2000}})", 2000},
        {R"({"scoring": {"ai_batch_limit": "150"}})", 150},
        {R"({"scoring": {"ai_batch_limit": 12.7}})", 12},
        {R"({"scoring": {"ai_batch_limit": "много"}})", 0},
        {R"({"scoring": {"ai_batch_limit": ""}})", 0},
        {R"({"scoring": {"ai_batch_limit": null}})", 0},
        {R"({"scoring": {}})", 0},
        {R"({"scoring": 5})", 0},
        {R"({})", 0},
        // Issue #24: absurd limits overflowed the collection target.
        {R"({"scoring": {"ai_batch_limit": 9223372036854775807}})", store::MAX_QUALIFICATION_LIMIT},
        {R"({"scoring": {"ai_batch_limit": 18446744073709551615}})", store::MAX_QUALIFICATION_LIMIT},
        {R"({"scoring": {"ai_batch_limit": 1e300}})", store::MAX_QUALIFICATION_LIMIT},
        {R"({"scoring": {"ai_batch_limit": "99999999999999999999999"}})", store::MAX_QUALIFICATION_LIMIT},
        {R"({"scoring": {"ai_batch_limit": -1e300}})", 0},
    };
    for (const auto& [cfg, q] : cases)
        EXPECT_EQ(store::qualification_limit(base::Json::parse(cfg)), q) << cfg;
    EXPECT_EQ(store::collection_target(std::numeric_limits<std::int64_t>::max()),
              2 * store::MAX_QUALIFICATION_LIMIT);
}

TEST(RunTargets, BatchesOfFifty) {
    std::vector<int> items(120);
    // Each item equals its own index, so the first item of a batch must match that batch's offset.
    for (int i = 0; i < 120; ++i) items[static_cast<std::size_t>(i)] = i;
    const auto batches = store::make_batches(items);
    // Stops the test here on a wrong count, since the lines below index up to the third batch.
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[0].offset, 0u);
    EXPECT_EQ(batches[1].offset, 50u);
    EXPECT_EQ(batches[2].offset, 100u);
    EXPECT_EQ(batches[2].items.size(), 20u);
    EXPECT_EQ(batches[2].items.front(), 100);
    EXPECT_TRUE(store::make_batches(std::vector<int>{}).empty());
}

}  // namespace
