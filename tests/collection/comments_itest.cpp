// Comment collection end to end: a generated world in the sandbox, our client
// over loopback, the store in a temporary folder and virtual time.
#include <gtest/gtest.h>
#include "base/local_time.h"
#include "control.h"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <ctime>

#include "base/text.h"
#include "base/time.h"
#include "collection/collection_events.h"
#include "collection/description_contacts.h"
#include "collection/parser.h"
#include "collection/support/collection_world.h"
#include "mtproto/async.h"
#include "mtproto/errors.h"
#include "mtproto/reads.h"
#include "store/export.h"
#include "store/persons.h"
#include "store/records.h"
#include "store/runs.h"
#include "store/source_outcomes.h"
#include "store/sql.h"

#include <atomic>
#include <fstream>
#include <map>
#include <set>

using base::Json;
using collection::ParseTotals;
using collection_test::all_leads;
using collection_test::all_parse_sessions;
using collection_test::chat_by_telegram_id;
using collection_test::CollectionWorld;

namespace {

// Collects the given chats with the world's client and returns the totals. w.run drives the
// coroutine to its end before returning, which makes the captures by reference valid. An empty
// config leaves the collector to its defaults.
ParseTotals collect(CollectionWorld& w, std::vector<store::Chat> chats, std::optional<std::int64_t> run_id,
                    Json config = Json::object()) {
    ParseTotals totals;
    w.run([&](mtproto::Client& client, asio::io_context&) -> asio::awaitable<void> {
        totals = co_await collection::run_parse_readonly(client, config, run_id, chats);
    });
    return totals;
}

std::vector<std::string> statuses(const std::vector<app::ProcessEvent>& events,
                                  const std::string& source = "") {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (!source.empty() && details_json(e).value("source", "") != source) continue;
        out.push_back(details_json(e).value("status", ""));
    }
    return out;
}

const app::ProcessEvent* find_status(const std::vector<app::ProcessEvent>& events,
                                     const std::string& status) {
    for (const auto& e : events) {
        if (details_json(e).value("status", "") == status) return &e;
    }
    return nullptr;
}

std::string local_date(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    const std::tm tm = base::local_tm(t);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Ids and dates are made when the world is generated, so tests look them up. A post that does not
// exist throws, which ends the test at the mistake in its recipe.
Json post_of(const Json& world, const std::string& username, int post_id) {
    for (const auto& c : world["channels"]) {
        if (c.value("username", "") != username) continue;
        for (const auto& p : c["posts"]) {
            if (p["id"] == post_id) return p;
        }
    }
    throw std::runtime_error("no such post");
}

std::int64_t user_id(const Json& world, const std::string& username) {
    for (const auto& u : world["users"]) {
        if (u.value("username", "") == username) return u["id"].get<std::int64_t>();
    }
    throw std::runtime_error("no such user");
}

// Compares the recorded waits, in seconds. The size check comes first because the loop indexes
// both lists; a failed ASSERT leaves just this helper, and the calling test goes on.
void expect_waits(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << "wait " << i;
}

sandbox::Fault fault(const std::string& method, const std::string& error, int after = 0, int times = 1) {
    return sandbox::fault_from_json(
        Json{{"method", method}, {"error", error}, {"after", after}, {"times", times}});
}

}  // namespace

TEST(Comments, ChoosesTheMostDiscussedPostsOlderFirstAndStopsAtTheCutoff) {
    // Newest first the scan sees 6, 5, 4, 3, then post 2, older than the
    // fourteen days, which ends it: post 1 (newer, 40 comments) is never seen.
    Json recipe = {
        {"channels",
         {{{"key", "choice_ch"},
           {"posts",
            {{{"age_hours", 2}, {"comments", 40}},
             {{"age_hours", 20 * 24}, {"comments", 30}},
             {{"age_hours", 5}, {"comments", 5}},
             {{"age_hours", 4}, {"text", "Первый из двенадцати"}, {"comments", 12}},
             {{"age_hours", 3}, {"text", "Только текст, без обсуждения"}},
             {{"age_hours", 2}, {"text", "Второй из двенадцати"}, {"comments", 12}}}}},
          {{"key", "quiet_ch"},
           {"posts",
            {{{"age_hours", 4}, {"text", "Самый старый"}, {"comments", {"p_one"}}, {"replies", 0}},
             {{"age_hours", 3}, {"text", "Средний пост"}, {"comments", {"p_two"}}, {"replies", 0}},
             {{"age_hours", 2}, {"text", "Новый пост"}, {"comments", {"p_three"}}, {"replies", 0}}}}}}}};
    CollectionWorld w(recipe);
    auto run = store::create_search_run();
    // With two posts allowed, posts 4 and 6 win with twelve comments each over post 3 with five.
    // Post 4 is the older of the two and is read first.
    Json config = {{"telegram", {{"active_posts_per_channel", 2}}}};
    auto totals = collect(w, {w.store_channel("choice_ch"), w.store_channel("quiet_ch")}, run.id, config);

    // The same twelve people under both twelve-reply posts: one lead each,
    // found under the older post, and every comment counted.
    EXPECT_EQ(totals.messages_parsed, 24 + 2);
    EXPECT_EQ(totals.leads_found, 12 + 2);
    // Two posts in each of two channels, with one call for each post.
    EXPECT_EQ(w.calls("messages.getReplies"), 4);
    std::vector<std::string> quiet;
    for (const auto& lead : all_leads()) {
        Json ctx = base::parse_json(*lead.message_context);
        // Twelve marks the leads of choice_ch. Their context names the first post, so meeting the
        // same person again under the second did not overwrite it.
        if (ctx["post_comments_count"] == 12) {
            EXPECT_EQ(ctx["post_text"], "Первый из двенадцати");
        } else {
            // The recipe gives the quiet posts a reply counter of 0 although a comment is there,
            // and the stored context follows the counter.
            EXPECT_EQ(ctx["post_comments_count"], 0) << ctx;
            quiet.push_back(*lead.username);
        }
    }
    // Without replies anywhere the newest posts are read, newest first.
    EXPECT_EQ(quiet, (std::vector<std::string>{"p_three", "p_two"}));
}

TEST(Comments, KeepsMeaningfulCommentsOfPeopleWithUsernamesAndStoresTheirContext) {
    const std::string long_text(4096, 'a');
    Json comments = Json::array({
        {{"by", "seven"}, {"text", "  1234567  "}},
        {{"by", "eight"}, {"text", "  12345678 \n"}},
        {{"by", "bot:helper_bot"}, {"text", "Подписывайтесь на нашего бота"}},
        {{"by", "nousername:1"}, {"text", "Очень хочу записаться к вам"}},
        {{"by", "channel"}, {"text", "Спасибо всем за отклики"}},
        {{"by", "anonymous"}, {"text", "Администратор на связи"}},
        {{"by", "min:oleg"}, {"text", "Помогите, не сплю неделю"}},
        {{"by", "vera"}, {"text", "Подпись к фото с вопросом"}, {"media", true}},
        {{"by", "anna"}, {"text", "Мне это очень нужно, спасибо!"}},
        {{"by", "emoji"}, {"text", "😀 \u200fשלום\u200e ok\u0007 тест"}},
        {{"by", "broken"}, {"text_hex", "48656c6c6f20ff20776f726c6421"}},
        {{"by", "longtext"}, {"text", long_text}},
    });
    Json recipe = {{"people",
                    {{"anna", {{"first_name", "Анна"}, {"last_name", "Кузнецова"}}},
                     {"oleg", {{"first_name", "Олег"}}},
                     {"broken", {{"first_name_hex", "ff41"}}}}},
                   {"channels",
                    {{{"key", "filters_ch"},
                      {"title", "Психология «тревоги»"},
                      {"posts",
                       {{{"age_hours", 3},
                         {"text", "  Как пережить тревогу перед экзаменом — разбор  "},
                         {"comments", comments}},
                        {{"age_hours", 2},
                         {"text", "Кратко"},
                         {"comments",
                          {{{"by", "anna"}, {"text", "Ещё один мой вопрос здесь"}},
                           {{"by", "shorty"}, {"text", "Вопрос под коротким постом"}}}}}}}}}}};
    CollectionWorld w(recipe);
    auto run = store::create_search_run();
    auto chat = w.store_channel("filters_ch");
    auto totals = collect(w, {chat}, run.id);

    EXPECT_EQ(totals.messages_parsed, 9);
    EXPECT_EQ(totals.leads_found, 8);
    std::map<std::string, store::Lead> by_name;
    for (const auto& lead : all_leads()) by_name[*lead.username] = lead;
    std::vector<std::string> names;
    for (const auto& [name, lead] : by_name) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"anna", "broken", "eight", "emoji", "longtext", "oleg",
                                               "shorty", "vera"}));

    const store::Lead& anna = by_name["anna"];
    EXPECT_EQ(anna.telegram_user_id, user_id(w.world(), "anna"));
    EXPECT_EQ(anna.full_name, "Анна Кузнецова");
    EXPECT_EQ(anna.chat_id, chat.id);
    EXPECT_EQ(anna.run_id, run.id);
    EXPECT_EQ(anna.source, "channel_comment");
    EXPECT_EQ(anna.message_text, "Мне это очень нужно, спасибо!");
    const Json post1 = post_of(w.world(), "filters_ch", 1);
    // Each lead's record ends with the id of its own comment (the comment's link).
    const auto without_comment_id = [](const store::Lead& lead) {
        const std::string& text = *lead.message_context;
        const auto at = text.rfind(", \"comment_id\": ");
        return at == std::string::npos ? text : text.substr(0, at) + "}";
    };
    const auto comment_id = [](const store::Lead& lead) {
        return base::parse_json(*lead.message_context).value("comment_id", std::int64_t{0});
    };
    EXPECT_EQ(
        without_comment_id(anna),
        "{\"channel\": \"Психология «тревоги»\", \"post_text\": \"Как пережить тревогу перед экзаменом — "
        "разбор\", \"post_is_short\": false, \"post_context_note\": \"\", \"post_date\": \"" +
            local_date(post1["date"].get<std::int64_t>()) +
            "\", \"post_comments_count\": 12, \"post_id\": 1}");
    EXPECT_GT(comment_id(anna), 0);
    EXPECT_NE(comment_id(anna), comment_id(by_name["oleg"]));
    const Json post2 = post_of(w.world(), "filters_ch", 2);
    EXPECT_EQ(without_comment_id(by_name["shorty"]),
              "{\"channel\": \"Психология «тревоги»\", \"post_text\": \"Кратко\", \"post_is_short\": true, "
              "\"post_context_note\": \"Пост короткий или без текста\", \"post_date\": \"" +
                  local_date(post2["date"].get<std::int64_t>()) +
                  "\", \"post_comments_count\": 2, \"post_id\": 2}");

    EXPECT_EQ(by_name["eight"].message_text, "12345678");
    EXPECT_EQ(by_name["oleg"].telegram_user_id, user_id(w.world(), "oleg"))
        << "a min user needs no access hash";
    EXPECT_EQ(by_name["oleg"].full_name, "Олег");
    EXPECT_EQ(by_name["vera"].message_text, "Подпись к фото с вопросом");
    EXPECT_EQ(by_name["emoji"].message_text, "😀 \u200fשלום\u200e ok\u0007 тест");
    EXPECT_EQ(by_name["broken"].message_text, "Hello \xEF\xBF\xBD world!");
    EXPECT_EQ(by_name["broken"].full_name,
              "\xEF\xBF\xBD"
              "A");
    EXPECT_EQ(base::length(by_name["longtext"].message_text), 4096u);

    auto events = w.events_of("comments");
    EXPECT_EQ(statuses(events),
              (std::vector<std::string>{"batch_started", "started", "finished", "batch_finished"}));
    const auto* finished = find_status(events, "finished");
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(finished->stage, "Канал");
    EXPECT_EQ(finished->message, "«Психология «тревоги»»: комментариев 9, лидов 8");
    EXPECT_EQ(finished->count, 8);
    EXPECT_EQ(base::dump_json(details_json(*finished)),
              "{\"kind\": \"comments\", \"status\": \"finished\", \"source\": \"Психология «тревоги»\", "
              "\"username\": \"filters_ch\", \"comments\": 9, \"leads\": 8}");
    const auto* batch = find_status(events, "batch_finished");
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->message, "Комментарии обработаны: 9, лидов найдено: 8");
    EXPECT_EQ(batch->level, "info");

    auto sessions = all_parse_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].status, "done");
    EXPECT_EQ(sessions[0].messages_parsed, 9);
    EXPECT_EQ(sessions[0].leads_found, 8);
    EXPECT_TRUE(chat_by_telegram_id(chat.telegram_id)->last_parsed_at.has_value());
    // Two posts, a pause after each.
    expect_waits(w.waits(), {0.45, 0.45});
}

TEST(Comments, FloodWaitsAreObeyedPlusThreeSeconds) {
    struct Case {
        const char* name;
        const char* method;
        std::int64_t comments;  // what the channel still gives
        std::vector<double> waits;
    };
    const Case cases[] = {
        // The history's wait ends the channel with what it has; so does a
        // wait on resolving the channel's username.
        {"history", "messages.getHistory", 0, {10}},
        {"username resolution", "contacts.resolveUsername", 0, {10}},
        // A post's wait skips that post only; the pause follows it, and the
        // client slows the next call of the method down.
        {"replies", "messages.getReplies", 2, {10, 0.45, 2.0, 0.45}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json recipe = {
            {"channels",
             {{{"key", "flood_ch"},
               {"posts", {{{"age_hours", 3}, {"comments", 3}}, {{"age_hours", 2}, {"comments", 2}}}}}}}};
        CollectionWorld w(recipe);
        w.faults().add(fault(c.method, "FLOOD_WAIT_7"));
        auto chat = w.store_channel("flood_ch");
        auto totals = collect(w, {chat}, store::create_search_run().id);
        EXPECT_EQ(totals.messages_parsed, c.comments);
        expect_waits(w.waits(), c.waits);
        auto events = w.events_of("comments");
        // A wait of more than a few seconds is shown with its length.
        EXPECT_EQ(statuses(events), (std::vector<std::string>{"batch_started", "started", "wait", "finished",
                                                              "batch_finished"}));
        if (const auto* waited = find_status(events, "wait")) {
            EXPECT_EQ(app::details_to_json(waited->details)["waitSeconds"], 7);
            EXPECT_EQ(waited->level, app::LEVEL_WARNING);
        }
        EXPECT_EQ(all_parse_sessions().at(0).status, "done");
        EXPECT_TRUE(chat_by_telegram_id(chat.telegram_id)->is_active.value_or(false));
    }
}

// Issue #24: each collection slot could sleep through FLOOD_WAIT_86400.
TEST(Comments, AWaitAboveTheCeilingEndsTheChannelWithAWarningAndHoldsTheNextOnesBack) {
    Json channels = Json::array();
    for (int i = 1; i <= 5; ++i)
        channels.push_back({{"key", "ch_" + std::to_string(i)}, {"posts", {{{"comments", 2}}}}});
    CollectionWorld w(Json{{"channels", channels}});
    w.faults().add(fault("messages.getHistory", "FLOOD_WAIT_86400"));
    std::vector<store::Chat> chats;
    for (int i = 1; i <= 5; ++i) chats.push_back(w.store_channel("ch_" + std::to_string(i)));
    (void)collect(w, chats, store::create_search_run().id);

    for (double wait : w.waits()) EXPECT_LT(wait, 600.0) << "nothing sits out the day";
    // Three channels asked at once; the two that got a slot after the wait
    // was known did not ask at all.
    EXPECT_EQ(w.calls("messages.getHistory"), 3);
    auto events = w.events_of("comments");
    int warned = 0;
    for (const auto& e : events) {
        if (details_json(e).value("status", "") != "wait_too_long") continue;
        ++warned;
        EXPECT_EQ(e.level, app::LEVEL_WARNING);
        EXPECT_NE(e.message.find("24 ч"), std::string::npos) << e.message;
    }
    EXPECT_EQ(warned, 3);
    for (const auto& ch : chats) {
        SCOPED_TRACE(*ch.title);
        EXPECT_EQ(statuses(events, *ch.title).back(), "finished");
        EXPECT_TRUE(chat_by_telegram_id(ch.telegram_id)->is_active.value_or(false)) << "not taken for gone";
    }
}

// A cached access hash that Telegram no longer takes made a good channel
// "unavailable" for good.
TEST(Comments, AStaleCachedAccessHashCostsOneResolutionAndIsThenCached) {
    for (const char* pass : {"comments", "descriptions"}) {
        SCOPED_TRACE(pass);
        Json recipe = {{"channels",
                        {{{"key", "stale_ch"},
                          {"about", "Запись: @stale_owner"},
                          {"posts", {{{"age_hours", 3}, {"comments", 2}}}}}}}};
        CollectionWorld w(recipe);
        const auto chat = w.store_channel("stale_ch");
        const std::int64_t run_id = store::create_search_run().id;
        std::vector<std::int64_t> found;
        std::vector<int> resolves;
        // NB: built outside the coroutine, which GCC 12 cannot give braced lists.
        const std::vector<store::Chat> batch{chat};
        mtproto::PeerRecord stale;
        stale.id = w.world_channel_id("stale_ch");
        stale.access_hash = 987654321987;
        stale.kind = mtproto::PeerKind::channel;
        stale.username = "stale_ch";
        const std::vector<mtproto::PeerRecord> seeded{stale};
        const bool comments = std::string(pass) == "comments";
        w.run([&](mtproto::Client& client, asio::io_context&) -> asio::awaitable<void> {
            client.peers().save_peers(seeded);
            for (int round = 0; round < 2; ++round) {
                if (comments) {
                    auto t = co_await collection::run_parse_readonly(client, Json::object(), run_id, batch);
                    found.push_back(t.messages_parsed);
                } else {
                    found.push_back(co_await collection::run_parse_admins_readonly(
                        client, store::create_search_run().id, batch));
                }
                resolves.push_back(w.calls("contacts.resolveUsername"));
            }
        });
        EXPECT_EQ(resolves, (std::vector<int>{1, 1})) << "one resolution, then the fresh hash is cached";
        const std::int64_t each = comments ? 2 : 1;  // two comments; one contact in the description
        EXPECT_EQ(found, (std::vector<std::int64_t>{each, each}));
        EXPECT_TRUE(chat_by_telegram_id(chat.telegram_id)->is_active.value_or(false));
    }
}

TEST(Comments, UnreachableChannelsAreMarkedInactiveAndOtherFailuresReported) {
    Json recipe = {{"channels",
                    {{{"key", "secret_ch"}, {"private", true}, {"posts", {{{"comments", 2}}}}},
                     {{"key", "gone_ch"}, {"invalid", true}, {"posts", {{{"comments", 2}}}}},
                     {{"key", "fine_ch"}, {"posts", {{{"comments", 2}}}}}}},
                   {"people", {{"anna_person", Json::object()}}}};
    // A person whose username a stored "channel" carries.
    recipe["channels"][2]["posts"][0]["comments"] = {"anna_person", "boris"};
    CollectionWorld w(recipe);
    struct Case {
        const char* name;
        store::Chat chat;
        const char* status;
        const char* message;
        bool stays_active;
    };
    store::ChatFields person;
    person.title = "Не канал";
    person.username = "anna_person";
    person.chat_type = "channel";
    const std::vector<Case> cases = {
        {"private", w.store_channel("secret_ch"), "private", "Канал «Канал secret_ch» приватный", false},
        {"username of a person", store::get_or_create_chat(777001, person), "unavailable",
         "Канал «Не канал» недоступен", false},
        {"no username, never seen", w.store_channel_without_username(777002, "Без имени"), "unavailable",
         "Канал «Без имени» недоступен", false},
        {"username no longer taken", w.store_channel("gone_ch"), "error",
         "Не удалось обработать «Канал gone_ch»", true},
    };
    std::vector<store::Chat> chats;
    for (const auto& c : cases) chats.push_back(c.chat);
    chats.push_back(w.store_channel("fine_ch"));
    auto totals = collect(w, chats, store::create_search_run().id);
    EXPECT_EQ(totals.messages_parsed, 2);

    auto events = w.events_of("comments");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string title = *c.chat.title;
        EXPECT_EQ(statuses(events, title), (std::vector<std::string>{"started", c.status, "finished"}));
        for (const auto& e : events) {
            if (details_json(e).value("source", "") != title || details_json(e)["status"] != c.status)
                continue;
            EXPECT_EQ(e.message, c.message);
            EXPECT_EQ(e.level, std::string(c.status) == "error" ? "error" : "warning");
            EXPECT_EQ(details_json(e)["comments"], 0);
        }
        auto stored = chat_by_telegram_id(c.chat.telegram_id);
        EXPECT_EQ(stored->is_active.value_or(true), c.stays_active);
        EXPECT_TRUE(stored->last_parsed_at.has_value());
    }
    for (const auto& s : all_parse_sessions()) EXPECT_EQ(s.status, "done");
    const auto* batch = find_status(events, "batch_finished");
    EXPECT_EQ(batch->level, "info") << "channel failures are not batch errors";
}

TEST(Comments, OutsideARunChannelsCollectedWithinADayAreSkipped) {
    Json recipe = {{"channels",
                    {{{"key", "recent_ch"}, {"posts", {{{"comments", 2}}}}},
                     {{"key", "stale_ch"}, {"posts", {{{"comments", 2}}}}}}}};
    CollectionWorld w(recipe);
    auto recent = w.store_channel("recent_ch");
    auto stale = w.store_channel("stale_ch");
    // The world runs on the pacer's virtual time, so the ages are taken from that clock and not
    // from the system's.
    const auto now = base::pacer().now();
    // 23 hours is inside the day and 25 hours is outside it, so the first channel is skipped and
    // the second is read. The times go in as local time, the form in which they are stored.
    store::update_chat(recent.telegram_id,
                       Json{{"last_parsed_at", base::format_local(now - std::chrono::hours(23))}});
    store::update_chat(stale.telegram_id,
                       Json{{"last_parsed_at", base::format_local(now - std::chrono::hours(25))}});

    ParseTotals totals;
    w.run([&](mtproto::Client& client, asio::io_context&) -> asio::awaitable<void> {
        // Unlike run_parse_readonly it gets neither a run nor a list of chats: it picks the
        // channels from the store itself.
        totals = co_await collection::run_parse_session(client, Json::object());
    });
    EXPECT_EQ(totals.messages_parsed, 2);
    auto events = w.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().message, "Пропущено 1 недавно проверенных каналов");
    EXPECT_EQ(events.front().count, 1);
    // A skipped channel gets no event of its own, not even started; the summary at the front is
    // what mentions it.
    EXPECT_EQ(statuses(w.events_of("comments"), "Канал recent_ch"), std::vector<std::string>{});
    EXPECT_EQ(statuses(w.events_of("comments"), "Канал stale_ch"),
              (std::vector<std::string>{"started", "finished"}));

    // Everything collected now: nothing left to do.
    w.run([&](mtproto::Client& client, asio::io_context&) -> asio::awaitable<void> {
        totals = co_await collection::run_parse_session(client, Json::object());
    });
    // The first pass gave the stale channel a fresh time and the other is still within its day, so
    // both are now skipped.
    EXPECT_EQ(w.events().back().message, "Все каналы уже проверены сегодня");
}

TEST(Comments, AStopCancelsReadingChannelsAndThoseWaitingForASlot) {
    Json recipe = {{"channels",
                    {{{"key", "stop_a"}, {"posts", {{{"comments", 2}}}}},
                     {{"key", "stop_b"}, {"posts", {{{"comments", 2}}}}},
                     {{"key", "stop_c"}, {"posts", {{{"comments", 2}}}}},
                     {{"key", "stop_d"}, {"posts", {{{"comments", 2}}}}}}}};
    CollectionWorld w(recipe);
    // Every comment read hangs: three channels hold the slots, the fourth waits.
    w.faults().add(sandbox::fault_from_json(
        Json{{"method", "messages.getReplies"}, {"action", "no_answer"}, {"times", 0}}));
    std::vector<store::Chat> chats = {w.store_channel("stop_a"), w.store_channel("stop_b"),
                                      w.store_channel("stop_c"), w.store_channel("stop_d")};
    const auto run_id = store::create_search_run().id;
    std::exception_ptr outcome;
    bool finished = false;
    w.run([&](mtproto::Client& client, asio::io_context& io) -> asio::awaitable<void> {
        auto handle = base::spawn_cancellable(
            io.get_executor(), collection::run_parse_readonly(client, Json::object(), run_id, chats),
            [&](std::exception_ptr e, ParseTotals) {
                outcome = e;
                finished = true;
            });
        asio::steady_timer timer(io);
        while (w.calls("messages.getReplies") < 3) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
        }
        handle->cancel();
        while (!finished) {
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
        }
    });
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(base::is_cancellation(outcome)) << collection::error_text(outcome);
    auto events = w.events_of("comments");
    int stopped = 0;
    for (const auto& e : events) {
        EXPECT_NE(details_json(e)["status"], "finished");
        EXPECT_NE(details_json(e)["status"], "batch_finished");
        if (details_json(e)["status"] == "stopped") {
            ++stopped;
            EXPECT_EQ(e.level, "warning");
            EXPECT_EQ(e.message,
                      "Остановили проверку «" + details_json(e)["source"].get<std::string>() + "»");
        }
    }
    EXPECT_EQ(stopped, 3);
    std::map<std::string, int> by_status;
    for (const auto& s : all_parse_sessions()) ++by_status[*s.status];
    // The channel that never got a slot is closed too (issue #24): outside a
    // run nothing else would ever close it.
    EXPECT_EQ(by_status, (std::map<std::string, int>{{"stopped", 4}}));
}

TEST(Comments, AStoreFailureCountsAsTheBatchsErrorAndLeavesNothingHalfWritten) {
    Json recipe = {
        {"channels",
         {{{"key", "boom_ch"}, {"posts", {{{"comments", {"first_one", "boom_user", "third_one"}}}}}},
          {{"key", "calm_ch"}, {"posts", {{{"comments", 2}}}}}}}};
    CollectionWorld w(recipe);
    {
        auto conn = store::Connection::open(w.db_path());
        conn.exec(
            "CREATE TRIGGER fail_boom BEFORE INSERT ON leads WHEN NEW.username = 'boom_user' "
            "BEGIN SELECT abs(-9223372036854775807 - 1); END;");
    }
    auto totals =
        collect(w, {w.store_channel("boom_ch"), w.store_channel("calm_ch")}, store::create_search_run().id);
    EXPECT_EQ(totals.leads_found, 2) << "only the channel that finished adds to the totals";
    std::vector<std::string> names;
    for (const auto& l : all_leads()) names.push_back(*l.username);
    EXPECT_EQ(names.size(), 3u);
    EXPECT_EQ(std::count(names.begin(), names.end(), "boom_user"), 0);
    // Comments come newest first: the one before the failure stays stored,
    // the one after it is never reached.
    EXPECT_EQ(std::count(names.begin(), names.end(), "third_one"), 1);
    EXPECT_EQ(std::count(names.begin(), names.end(), "first_one"), 0);
    const auto events = w.events_of("comments");
    const auto* batch = find_status(events, "batch_finished");
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->level, "warning");
    EXPECT_EQ(details_json(*batch)["errors"], 1);
    for (const auto& session : all_parse_sessions()) EXPECT_EQ(session.status, "done");
}

TEST(Comments, ChannelsKnownToThePeerCacheAreNotResolvedAgain) {
    Json recipe = {{"channels",
                    {{{"key", "cache_a"}, {"about", "Запись @owner_aaa"}, {"posts", {{{"comments", 2}}}}},
                     {{"key", "cache_b"}, {"about", "Запись @owner_bbb"}, {"posts", {{{"comments", 2}}}}}}},
                   {"channel_search", {{"психолог", {"cache_a", "cache_b"}}}}};
    for (bool from_discovery : {true, false}) {
        SCOPED_TRACE(from_discovery ? "found by search" : "never seen");
        // A new world, and with it a new client, for each round, so what the search teaches the
        // first one is not known to the second.
        CollectionWorld w(recipe);
        std::vector<store::Chat> chats = {w.store_channel("cache_a"), w.store_channel("cache_b")};
        const auto run_id = store::create_search_run().id;
        std::int64_t contacts = 0;
        ParseTotals totals;
        w.run([&](mtproto::Client& client, asio::io_context&) -> asio::awaitable<void> {
            // The result is thrown away. The search matters for its side effect: the client
            // remembers the channels found and can address them later without resolving.
            if (from_discovery) (void)co_await mtproto::search_contacts(client, "психолог", 10);
            totals = co_await collection::run_parse_readonly(client, Json::object(), run_id, chats);
            contacts = co_await collection::run_parse_admins_readonly(client, run_id, chats);
        });
        EXPECT_EQ(totals.leads_found, 4);
        // One contact from each channel's description, @owner_aaa and @owner_bbb.
        EXPECT_EQ(contacts, 2);
        // Resolved at most once per channel, and not at all after a search.
        EXPECT_EQ(w.calls("contacts.resolveUsername"), from_discovery ? 0 : 2);
    }
}

TEST(Comments, ADroppedConnectionMidChannelIsResentAndTheChannelGoesOn) {
    Json recipe = {
        {"channels",
         {{{"key", "drop_ch"},
           {"posts", {{{"age_hours", 3}, {"comments", 3}}, {{"age_hours", 2}, {"comments", 2}}}}}}}};
    CollectionWorld w(recipe);
    w.faults().add(sandbox::fault_from_json(
        Json{{"method", "messages.getReplies"}, {"action", "drop"}, {"after", 1}, {"times", 1}}));
    auto totals = collect(w, {w.store_channel("drop_ch")}, store::create_search_run().id);
    EXPECT_EQ(totals.messages_parsed, 5);
    EXPECT_EQ(totals.leads_found, 3);
    EXPECT_EQ(w.calls("messages.getReplies"), 3) << "the dropped call was sent again";
}

// Why each channel gave what it gave: one channel of each outcome, read one
// after another into one run, gives exactly its reason in the sources view
// and in its export.
TEST(Comments, EachChannelsOutcomeIsRecordedWithItsReasonAndCounts) {
    Json recipe = {
        {"channels",
         {{{"key", "read_ch"}, {"posts", {{{"comments", Json::array({"anna", "boris", "anna"})}}}}},
          {{"key", "off_ch"}, {"comments", false}, {"posts", {{{"text", "Пост без обсуждения"}}}}},
          {{"key", "closed_ch"}, {"posts", {{{"comments", 2}}, {{"comments", 1}}}}},
          {{"key", "empty_ch"}, {"posts", Json::array()}},
          {{"key", "noise_ch"},
           {"posts", {{{"comments", Json::array({"bot:spam_bot", Json{{"by", "vera"}, {"text", "ок"}}})}}}}},
          {{"key", "flood_ch"}, {"posts", {{{"comments", 2}}}}},
          {{"key", "secret_ch"}, {"private", true}, {"posts", {{{"comments", 2}}}}},
          {{"key", "slow_ch"}, {"posts", {{{"comments", 2}}}}},
          {{"key", "late_ch"}, {"posts", {{{"comments", 2}}}}}}}};
    CollectionWorld w(recipe);
    const auto run = store::create_search_run();
    struct Case {
        const char* channel;
        std::optional<sandbox::Fault> fault;
        const char* reason;
        std::int64_t posts, comments, people, leads;
    };
    const std::vector<Case> cases = {
        {"read_ch", std::nullopt, "read", 1, 3, 2, 2},
        {"off_ch", std::nullopt, "comments_off", 0, 0, 0, 0},
        {"closed_ch", fault("messages.getReplies", "CHANNEL_PRIVATE", 0, 2), "discussion_closed", 0, 0, 0, 0},
        {"empty_ch", std::nullopt, "no_posts", 0, 0, 0, 0},
        {"noise_ch", std::nullopt, "only_noise", 1, 2, 0, 0},
        {"flood_ch", fault("messages.getHistory", "FLOOD_WAIT_7"), "flood_wait", 0, 0, 0, 0},
        {"secret_ch", std::nullopt, "unavailable", 0, 0, 0, 0},
        // Telegram never answers the history: the call's time limit ends it.
        {"slow_ch",
         sandbox::fault_from_json(Json{{"method", "messages.getHistory"}, {"action", "no_answer"}}),
         "timed_out", 0, 0, 0, 0},
        // The run is finishing early ("Завершить сейчас"): the channel's turn
        // comes after that and it is not read.
        {"late_ch", std::nullopt, "stopped", 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        if (c.fault) w.faults().add(*c.fault);
        const std::string channel = c.channel;
        w.call_limit = channel == "slow_ch" ? std::chrono::milliseconds(1500) : std::chrono::seconds(20);
        if (channel == "late_ch") {
            const std::atomic<bool> finishing{true};
            const std::vector<store::Chat> late = {w.store_channel(channel)};
            w.run([&](mtproto::Client& client, asio::io_context&) -> asio::awaitable<void> {
                (void)co_await collection::run_parse_readonly(client, Json::object(), run.id, late,
                                                              std::nullopt, &finishing);
            });
            continue;
        }
        (void)collect(w, {w.store_channel(c.channel)}, run.id);
    }
    const auto rows = store::list_run_sources(w.db_path(), run.id);
    ASSERT_EQ(rows.size(), cases.size());
    std::map<std::string, store::SourceRow> by_title;
    for (const auto& r : rows) by_title[r.title] = r;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        const auto& r = by_title.at(std::string("Канал ") + c.channel);
        EXPECT_EQ(r.reason_code, c.reason);
        EXPECT_EQ(r.reason, store::source_reason_text(*store::source_reason_from_code(c.reason)));
        EXPECT_EQ(std::vector<std::int64_t>({r.posts, r.comments, r.people, r.leads}),
                  std::vector<std::int64_t>({c.posts, c.comments, c.people, c.leads}));
    }
    // The export carries the same reasons in plain Russian, one row each:
    // exactly these, and no other.
    const auto file = w.db_path().parent_path() / "sources.json";
    store::export_run_sources(w.db_path(), run.id, file, "json");
    std::ifstream in(file, std::ios::binary);
    const Json exported =
        base::parse_json(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    std::multiset<std::string> want, got;
    for (const auto& c : cases)
        want.insert(store::source_reason_text(*store::source_reason_from_code(c.reason)));
    for (const auto& s : exported["sources"]) got.insert(s["reason"].get<std::string>());
    EXPECT_EQ(got, want);
    const auto csv = w.db_path().parent_path() / "sources.csv";
    store::export_run_sources_csv(w.db_path(), run.id, csv);
    std::ifstream csv_in(csv, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(csv_in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        EXPECT_NE(
            text.find(store::csv_field(r.title) + ",@" + r.username + "," + store::csv_field(r.reason) + ","),
            std::string::npos);
    }
}

namespace {

TEST(Comments, AForgottenPersonIsNeverCollectedAgain) {
    Json recipe = {
        {"channels",
         {{{"key", "forget_ch"},
           {"posts",
            {{{"age_hours", 3}, {"text", "Пост"}, {"comments", {"p_one", "p_two"}}, {"replies", 0}}}}}}}};
    CollectionWorld w(recipe);
    const auto chat = w.store_channel("forget_ch");
    const auto first = store::create_search_run();
    EXPECT_EQ(collect(w, {chat}, first.id).leads_found, 2);
    std::optional<std::int64_t> forgotten;
    for (const auto& lead : all_leads())
        if (lead.username == "p_one") forgotten = lead.telegram_user_id;
    ASSERT_TRUE(forgotten);
    store::forget_person(*forgotten);

    const auto second = store::create_search_run();
    EXPECT_EQ(collect(w, {chat}, second.id).leads_found, 1);
    const auto left = all_leads();
    ASSERT_EQ(left.size(), 2u);
    for (const auto& lead : left) {
        EXPECT_EQ(lead.username, "p_two");
        EXPECT_NE(lead.telegram_user_id, *forgotten);
    }
}

}  // namespace
