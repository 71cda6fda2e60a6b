/*
 * Exercises the writing side of the store: chats, leads, parse sessions, the blacklist and the
 * reset. The store functions take no database argument and work on the one that the fixture has
 * opened, so each test begins with empty tables. The core is the rule for when a found lead is
 * stored or refused as a duplicate, checked by a table, by a random comparison with a model and by
 * several threads at once. Leads that belong to a search need their run created first, because its
 * id is part of what makes them distinct.
 */
#include "store/records.h"

#include "base/log.h"
#include "store/db.h"
#include "store/runs.h"
#include "store/support/temp_db.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <map>
#include <random>
#include <sstream>
#include <thread>

namespace {

using testing_store::TempDb;
using Records = TempDb;

// Each lead gets the same message text, so two leads with equal arguments also carry equal
// evidence. An empty run means that the lead was found outside any search.
store::LeadFields lead(std::int64_t user, std::optional<std::string> username, std::int64_t chat,
                       std::optional<std::int64_t> run, const std::string& source = "channel_comment") {
    store::LeadFields f;
    f.telegram_user_id = user;
    f.username = std::move(username);
    f.chat_id = chat;
    f.run_id = run;
    f.source = source;
    f.message_text = "нужна помощь";
    return f;
}

// Collects what is logged while the object lives. The stream is declared before the sink that
// writes to it, so it is built first and destroyed last.
class LogCapture {
  public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        base::add_log_sink(sink_);
    }
    // Takes the sink away from the logger before the stream goes; a later log line would otherwise
    // write to a destroyed object.
    ~LogCapture() { base::remove_log_sink(sink_); }
    std::string text() const { return out_.str(); }

  private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

TEST_F(Records, ChatKeywordsAreNormalisedMergedInOrderAndOnlyGrow) {
    store::ChatFields first;
    first.title = "Психология";
    first.discovery_keywords = {"Психолог"};
    const auto a = store::get_or_create_chat(100, first);
    // The keyword is stored in lower case, and fields that were not given get their defaults, such
    // as type "group" and zero members.
    EXPECT_EQ(a.discovery_keywords, R"(["психолог"])");
    EXPECT_EQ(a.chat_type, "group");
    EXPECT_EQ(a.members_count, 0);
    EXPECT_EQ(a.is_active, true);
    EXPECT_EQ(a.added_by, "auto");
    ASSERT_TRUE(a.last_discovered_at);

    // Makes the clock move on, so that the strict comparison of the two discovery times below
    // cannot meet equal values.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    store::ChatFields again;
    // The first matches the stored keyword after trimming, the second is new and is added in lower
    // case at the end, and the empty one is dropped.
    again.discovery_keywords = {" психолог ", "Коуч", ""};
    const auto b = store::get_or_create_chat(100, again);
    EXPECT_EQ(b.id, a.id);
    EXPECT_EQ(b.discovery_keywords, R"(["психолог", "коуч"])");
    EXPECT_GT(*b.last_discovered_at, *a.last_discovered_at);
    EXPECT_EQ(b.title, "Психология");

    store::ChatFields single;
    // The field for a single keyword goes through the same merging as the list.
    single.discovery_keyword = "Тревога";
    EXPECT_EQ(store::get_or_create_chat(100, single).discovery_keywords,
              R"(["психолог", "коуч", "тревога"])");
}

TEST_F(Records, RediscoveredChatKeepsInactiveFlagAndRefreshesGivenFields) {
    store::ChatFields f;
    f.title = "Старое";
    f.members_count = 50;
    f.chat_type = "channel";
    store::get_or_create_chat(7, f);
    // Switches the chat off by hand. Finding it again must not switch it back on, or a chat that
    // someone disabled would return with the next search.
    store::update_chat(7, {{"is_active", false}, {"last_parsed_at", "2025-01-01 00:00:00.000000"}});

    store::ChatFields g;
    g.title = "Новое";
    g.members_count = 0;  // a given zero is a value
    g.username = "";      // an empty text is not
    const auto c = store::get_or_create_chat(7, g);
    EXPECT_EQ(c.title, "Новое");
    EXPECT_EQ(c.members_count, 0);
    EXPECT_EQ(c.is_active, false);
    EXPECT_EQ(c.last_parsed_at, "2025-01-01 00:00:00.000000");
    EXPECT_EQ(c.username, std::nullopt);
    EXPECT_TRUE(store::get_active_chats().empty());
}

TEST_F(Records, DamagedKeywordArrayIsReplacedByNewKeywords) {
    // A stored value that is not valid JSON counts as having no keywords: the new ones replace it,
    // and the call does not fail.
    store::get_or_create_chat(8);
    store::update_chat(8, {{"discovery_keywords", "not json ["}});
    store::ChatFields f;
    f.discovery_keywords = {"коуч"};
    EXPECT_EQ(store::get_or_create_chat(8, f).discovery_keywords, R"(["коуч"])");
}

TEST_F(Records, UpdatesOfMissingRecordsFailWithTheirTextsAndLogTheFailure) {
    LogCapture log;
    struct Case {
        const char* name;
        // The calls are kept as functions so that the loop can run each of them inside its own try
        // block.
        std::function<void()> call;
        std::string message;
        std::string log_line;
    };
    const Case cases[] = {
        {"chat",
         [] {
             store::update_chat(42, {{"title", "x"}});
         },
         "Чат с telegram_id=42 не найден", "Ошибка при обновлении чата: Чат с telegram_id=42 не найден"},
        {"lead",
         [] {
             store::update_lead(43, {{"score", 5}});
         },
         "Лид с id=43 не найден", "Ошибка при обновлении лида: Лид с id=43 не найден"},
        {"session", [] { store::finish_parse_session(44, 1, 1); }, "Сессия парсинга с id=44 не найдена",
         "Ошибка при завершении сессии парсинга: Сессия парсинга с id=44 не найдена"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A plain try is used because the exact text matters, and EXPECT_THROW looks only at the
        // type. ADD_FAILURE does not throw, so the handler cannot swallow it.
        try {
            c.call();
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        // The capture grows over all the cases, but each expected line carries its own id and so
        // cannot be matched by an earlier case.
        EXPECT_NE(log.text().find(c.log_line), std::string::npos) << log.text();
    }
}

TEST_F(Records, UpdateRefusesUnknownColumns) {
    store::get_or_create_chat(9);
    // SQL cannot bind a column name as a parameter, so names have to be checked against the known
    // ones. Pasted into the statement, this key would set two columns at once.
    EXPECT_THROW(store::update_chat(9, {{"title = 'x', telegram_id", 1}}), store::StoreError);
    const auto l = store::create_lead(lead(1, "a", 1, std::nullopt));
    // A column that does exist is refused too when it is the id, since that would change which row
    // the record is.
    EXPECT_THROW(store::update_lead(l->id, {{"id", 5}}), store::StoreError);
}

TEST_F(Records, LeadsAreDeduplicatedPerRun) {
    const auto r1 = store::create_search_run().id;
    const auto r2 = store::create_search_run().id;
    struct Case {
        const char* name;
        store::LeadFields fields;
        bool stored;
    };
    // The order matters, because each find is judged against those stored before it. Within a run
    // a lead is refused if its username is already there, ignoring case and outer blanks, or if
    // user, chat and source all match. Outside a run the username is not compared, and a match of
    // user, chat and source in any run, or in none, is enough. That is why user 6 is refused the
    // second time outside a run but stored once inside one.
    const Case cases[] = {
        {"first find", lead(1, "Anna_K", 10, r1), true},
        {"same username other case, other chat and source", lead(2, "anna_k", 11, r1, "channel_admin"),
         false},
        {"same username padded", lead(3, "  ANNA_K ", 12, r1), false},
        {"same person in another run", lead(1, "anna_k", 10, r2), true},
        {"no username, first", lead(5, std::nullopt, 10, r1), true},
        {"no username, same user chat source run", lead(5, std::nullopt, 10, r1), false},
        {"no username, blank username", lead(5, "  ", 10, r1), false},
        {"same user, other source", lead(5, std::nullopt, 10, r1, "channel_admin"), true},
        {"outside a run, already stored in a run", lead(5, std::nullopt, 10, std::nullopt), false},
        {"outside a run, new", lead(6, std::nullopt, 10, std::nullopt), true},
        {"outside a run, again", lead(6, "x", 10, std::nullopt), false},
        {"in a run after a run-less one", lead(6, "y", 10, r1), true},
        {"non-ASCII username", lead(7, "Ёжик", 13, r2), true},
        {"non-ASCII username other case", lead(8, "ёЖИК", 14, r2), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = store::create_lead(c.fields);
        EXPECT_EQ(got.has_value(), c.stored);
        if (got) {
            EXPECT_EQ(got->status, "new");
            EXPECT_EQ(got->username, c.fields.username);  // stored as given
            EXPECT_EQ(got->created_at, got->updated_at);
        }
    }
    // The source is part of the question, so the same user and chat are not found under another
    // source.
    EXPECT_TRUE(store::lead_exists(1, 10, "channel_comment"));
    EXPECT_FALSE(store::lead_exists(1, 10));  // default source group_message
}

TEST_F(Records, LeadLogLineShowsSourceAndUsernameOrNA) {
    LogCapture log;
    store::create_lead(lead(1, "anna", 1, std::nullopt));
    store::LeadFields f = lead(2, std::nullopt, 1, std::nullopt);
    // With no source given, the lead is stored and logged under the default one, and the missing
    // username appears as "N/A".
    f.source.reset();
    const auto l = store::create_lead(f);
    EXPECT_EQ(l->source, "group_message");
    EXPECT_NE(log.text().find("Создан лид [channel_comment]: @anna"), std::string::npos);
    EXPECT_NE(log.text().find("Создан лид [group_message]: @N/A"), std::string::npos);
}

// An oracle: a plain model of the de-duplication rules against the store on
// random finds.
TEST_F(Records, RandomFindsMatchAModelOfTheRules) {
    std::mt19937 rng(7);
    // Two runs are enough to tell "already in this run" from "already in some run".
    const std::int64_t runs[] = {store::create_search_run().id, store::create_search_run().id};
    // Pairs that differ only in case exercise the folding, and the empty name is passed on as no
    // username.
    const char* names[] = {"Ann", "ann", "BOB", "bob", "cid", ""};
    // The model keeps two sets, one for each rule: stored contacts with their run, and lowered
    // usernames per run. A contact stored outside a run has an empty run as part of its key.
    std::set<std::tuple<std::optional<std::int64_t>, std::int64_t, std::int64_t, std::string>> contacts;
    std::set<std::pair<std::int64_t, std::string>> run_names;
    auto lower = [](std::string s) {
        // The cast is needed because std::tolower is undefined for a negative char.
        for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return s;
    };
    // There are only 30 combinations of user, chat and source, so 400 finds collide often under
    // both rules.
    for (int i = 0; i < 400; ++i) {
        const auto user = static_cast<std::int64_t>(rng() % 5);
        const auto chat = static_cast<std::int64_t>(rng() % 3);
        const std::string source = rng() % 2 ? "channel_comment" : "channel_admin";
        const std::string name = names[rng() % 6];
        std::optional<std::int64_t> run;
        if (rng() % 4) run = runs[rng() % 2];

        bool expect = true;
        if (run && !name.empty() && run_names.count({*run, lower(name)})) expect = false;
        if (expect && run && contacts.count({run, user, chat, source})) expect = false;
        // Outside a run the run of the stored contact is ignored, so the whole set is searched
        // instead of one exact key.
        if (expect && !run)
            for (const auto& [r, u, c, s] : contacts)
                if (u == user && c == chat && s == source) expect = false;
        const auto got = store::create_lead(
            lead(user, name.empty() ? std::nullopt : std::optional(name), chat, run, source));
        // Stops at the first difference: after it the model and the table hold different rows, and
        // later steps would say nothing.
        ASSERT_EQ(got.has_value(), expect) << "step " << i;
        // Only stored leads enter the model. A find refused for its username must not block its
        // user and chat later.
        if (got) {
            contacts.insert({run, user, chat, source});
            if (run && !name.empty()) run_names.insert({*run, lower(name)});
        }
    }
}

TEST_F(Records, UnscoredLeadsForAnalysis) {
    const auto run = store::create_search_run().id;
    const auto a = store::create_lead(lead(1, "a", 1, run))->id;
    const auto b = store::create_lead(lead(2, std::nullopt, 1, run))->id;
    const auto c = store::create_lead(lead(3, "c", 1, run))->id;
    const auto d = store::create_lead(lead(4, "d", 1, std::nullopt))->id;
    store::update_lead(c, {{"status", "analysis_error"}});
    const auto e = store::create_lead(lead(5, "e", 1, run))->id;
    store::update_lead(e, {{"score", 50}});
    const auto f = store::create_lead(lead(6, "f", 1, run))->id;
    store::update_lead(f, {{"status", "queued"}});

    auto ids = [](const std::vector<store::Lead>& v) {
        std::vector<std::int64_t> out;
        for (const auto& l : v) out.push_back(l.id);
        return out;
    };
    // A failed analysis is offered again, so c is included. The scored e and the queued f are left
    // out, and d belongs to no run.
    EXPECT_EQ(ids(store::get_unscored_leads_for_analysis(50, run)), (std::vector<std::int64_t>{a, b, c}));
    EXPECT_EQ(ids(store::get_unscored_leads_for_analysis(50)), (std::vector<std::int64_t>{a, b, c, d}));
    // A limit of zero, or none at all, still gives one lead and not an empty or unlimited list.
    EXPECT_EQ(ids(store::get_unscored_leads_for_analysis(0, run)), (std::vector<std::int64_t>{a}));
    EXPECT_EQ(ids(store::get_unscored_leads_for_analysis(std::nullopt, run)), (std::vector<std::int64_t>{a}));
    // The last argument asks for a username, which drops b.
    EXPECT_EQ(ids(store::get_unscored_leads_for_analysis(50, run, true)), (std::vector<std::int64_t>{a, c}));
    // An empty list of statuses removes that condition, so the queued f comes in; e stays out
    // because it has a score.
    EXPECT_EQ(ids(store::get_unscored_leads_for_analysis(50, run, false, {})),
              (std::vector<std::int64_t>{a, b, c, f}));
    EXPECT_EQ(ids(store::get_leads_by_status("new", 2)), (std::vector<std::int64_t>{a, b}));
    // Here only the status counts. Setting a score does not change it, so e is still "new".
    EXPECT_EQ(ids(store::get_leads_by_status("new", 50, run)), (std::vector<std::int64_t>{a, b, e}));
}

TEST_F(Records, UpdateLeadSetsFieldsAndTouchesUpdatedAt) {
    const auto l = *store::create_lead(lead(1, "a", 1, std::nullopt));
    // Lets the clock advance, so that the new update time is strictly later than the old one.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // An array is stored as its JSON text, and a null clears the column.
    const auto u = store::update_lead(l.id, {{"score", 70},
                                             {"pain_points", base::Json::array({"тревога"})},
                                             {"is_business_owner", true},
                                             {"niche", nullptr}});
    EXPECT_EQ(u.score, 70);
    EXPECT_EQ(u.pain_points, R"(["тревога"])");
    EXPECT_EQ(u.is_business_owner, true);
    EXPECT_GT(*u.updated_at, *l.updated_at);
    EXPECT_EQ(u.created_at, l.created_at);
}

TEST_F(Records, ReusableAnalysisNeedsTheSameEvidenceAndVersion) {
    // Stores a lead and then fills in the result of an analysis, which makes it a possible source
    // for reuse.
    auto scored = [](store::LeadFields f, std::int64_t score, std::int64_t version,
                     std::optional<std::string> ctx = std::nullopt) {
        f.message_context = std::move(ctx);
        const auto l = store::create_lead(f);
        store::update_lead(l->id, {{"score", score},
                                   {"analysis_version", version},
                                   {"status", "queued"},
                                   {"ai_reasoning", "причина"}});
        return l->id;
    };
    // Each copy needs its own run, because a second one with the same user, chat and source in one
    // run would be refused.
    const auto r1 = store::create_search_run().id, r2 = store::create_search_run().id,
               r3 = store::create_search_run().id;
    const std::string ctx = R"({"post_id": 5, "comments": 10})";

    const auto old_match = scored(lead(1, "a", 1, r1), 40, 3, ctx);
    const auto new_match = scored(lead(1, "a", 1, r2), 55, 3, ctx);
    // Newer and scored higher than the two matches, so it would be chosen if the version were not
    // compared.
    scored(lead(1, "a", 1, r3), 90, 2, ctx);  // other version
    auto other_text = lead(1, "b", 1, store::create_search_run().id);
    other_text.message_text = "другое";
    scored(other_text, 10, 3, ctx);

    auto target_fields = lead(1, "a", 1, store::create_search_run().id);
    target_fields.message_context = ctx;
    const auto target = store::create_lead(target_fields)->id;

    // Two leads match in text, context and version; the one updated later wins, which gives 55 and
    // not 40.
    auto got = store::get_reusable_lead_analysis(target, 3);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->source_lead_id, new_match);
    EXPECT_EQ(got->score, 55);
    EXPECT_EQ(got->status, "queued");
    EXPECT_EQ(got->ai_reasoning, "причина");
    EXPECT_EQ(got->analysis_version, 3);

    // Ties on updated_at go to the larger id.
    {
        // Both rows get the same update time, since the times set by the store would almost never
        // be equal.
        auto s = store::get_session();
        s->execute("UPDATE leads SET updated_at = '2030-01-01 00:00:00.000000' WHERE id IN (?, ?)", old_match,
                   new_match);
        s.commit();
    }
    EXPECT_EQ(store::get_reusable_lead_analysis(target, 3)->source_lead_id, new_match);

    EXPECT_FALSE(store::get_reusable_lead_analysis(target, 4));
    EXPECT_FALSE(store::get_reusable_lead_analysis(999, 3));

    // A lead without context only reuses results without context.
    auto bare = lead(1, "a", 1, store::create_search_run().id);
    const auto bare_id = store::create_lead(bare)->id;
    EXPECT_FALSE(store::get_reusable_lead_analysis(bare_id, 3));
    // An empty context counts as a missing one, so this lead can serve the one that has none. The
    // other leads in the table all carry a context and do not qualify.
    const auto bare_scored = scored(lead(1, "a", 1, store::create_search_run().id), 20, 3, "");
    EXPECT_EQ(store::get_reusable_lead_analysis(bare_id, 3)->source_lead_id, bare_scored);
    // ... and a lead is never its own source.
    EXPECT_FALSE(store::get_reusable_lead_analysis(bare_scored, 3));
}

TEST_F(Records, ResetKeepsChatsAndClearsTheirTimer) {
    store::get_or_create_chat(1);
    store::update_chat(1, {{"last_parsed_at", "2025-01-01 00:00:00.000000"}});
    const auto run = store::create_search_run().id;
    // Called again only to read the row id, which is what leads and sessions refer to, not the
    // Telegram id passed in.
    const auto chat = store::get_or_create_chat(1).id;
    store::create_lead(lead(1, "a", chat, run));
    store::create_lead(lead(2, "b", chat, std::nullopt));
    store::create_parse_session(chat, std::nullopt, run);
    const auto r = store::reset_leads();
    // The lead without a run is removed as well, so the reset does not depend on which search
    // found a lead.
    EXPECT_EQ(r.leads, 2);
    EXPECT_EQ(r.parse_sessions, 1);
    EXPECT_EQ(r.search_runs, 1);
    const auto c = store::get_or_create_chat(1);
    EXPECT_EQ(c.last_parsed_at, std::nullopt);
    EXPECT_FALSE(store::get_latest_search_run());
}

TEST_F(Records, ParseSessionLifecycle) {
    const auto s = store::create_parse_session(3, "acc", 9);
    EXPECT_EQ(s.status, "running");
    EXPECT_EQ(s.run_id, 9);
    EXPECT_EQ(s.messages_parsed, 0);
    EXPECT_TRUE(s.started_at);
    store::finish_parse_session(s.id, 12, 4, "stopped");
    // Reads the row over a separate read-only connection, so the values come from the table and
    // not from an object the store returned.
    auto conn = store::open_read_only();
    auto st = conn.query(
        "SELECT messages_parsed, leads_found, status, finished_at FROM parse_sessions WHERE id = ?", s.id);
    ASSERT_TRUE(st.step());
    EXPECT_EQ(st.int64(0), 12);
    EXPECT_EQ(st.int64(1), 4);
    EXPECT_EQ(st.text(2), "stopped");
    EXPECT_FALSE(st.is_null(3));
}

TEST_F(Records, CleanUpHelpers) {
    store::create_lead(lead(1, "a", 1, std::nullopt, "channel_admin"));
    store::create_lead(lead(2, std::nullopt, 2, std::nullopt, "channel_admin"));
    store::create_lead(lead(3, "", 3, std::nullopt));
    store::create_lead(lead(4, "d", 4, std::nullopt));
    // Only leads with the admin source count, so chats 3 and 4 are not in the set.
    EXPECT_EQ(store::get_parsed_admin_chat_ids(), (std::set<std::int64_t>{1, 2}));
    // A null username and an empty one are both deleted. That takes the only admin lead of chat 2,
    // so the chat leaves the set and would count as not yet parsed.
    EXPECT_EQ(store::delete_leads_without_username(), 2);
    EXPECT_EQ(store::get_parsed_admin_chat_ids(), (std::set<std::int64_t>{1}));
    // User 4 has a lead, but one without a score does not count as analyzed.
    EXPECT_FALSE(store::get_analyzed_lead_by_user(4));
    const auto l = *store::create_lead(lead(4, "d", 5, std::nullopt));
    store::update_lead(l.id, {{"score", 10}});
    EXPECT_EQ(store::get_analyzed_lead_by_user(4)->id, l.id);
}

TEST_F(Records, Blacklist) {
    // Leading "@" signs, outer blanks and case are removed before storing and before each lookup,
    // so every spelling meets the same entry.
    const auto first = store::add_to_blacklist("@@Anna ", "спам");
    EXPECT_EQ(first.username, "anna");
    EXPECT_TRUE(store::is_blacklisted("anna"));
    EXPECT_TRUE(store::is_blacklisted("@ANNA"));
    EXPECT_FALSE(store::is_blacklisted(""));
    // Adding a name twice returns the existing entry, and its first reason is kept.
    const auto again = store::add_to_blacklist("anna", "другое");
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(again.reason, "спам");
    store::remove_from_blacklist("@Anna");
    EXPECT_FALSE(store::is_blacklisted("anna"));
    EXPECT_NO_THROW(store::remove_from_blacklist("nobody"));
}

}  // namespace

namespace {

// The four threads offer the same 50 contacts, 200 attempts in all, so checking and inserting have
// to act as one step. If two threads could both pass the check, more than 50 would be stored.
TEST_F(Records, ConcurrentWritersStoreEachContactOnce) {
    const auto run = store::create_search_run().id;
    std::atomic<int> stored{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // Caught inside the thread, because an exception that leaves a thread function
                // ends the whole program. Any failure is counted, so a database held by another
                // writer has to be waited for and not reported.
                try {
                    if (store::create_lead(lead(i, "user" + std::to_string(i), 1, run))) ++stored;
                } catch (const std::exception&) {
                    ++failed;
                }
            }
        });
    // The threads use local variables by reference, so they must finish before the counters are
    // read and before the test returns.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(stored.load(), 50);
    // Counts the rows as well, which checks the table itself and not only what the calls returned.
    EXPECT_EQ(store::count_run_contacts(run), 50);
}

}  // namespace
