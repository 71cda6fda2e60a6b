// Public groups and forum topics as sources, end to end on a generated world.
#include <gtest/gtest.h>

#include "base/json.h"
#include "collection/parser.h"
#include "collection/support/collection_world.h"
#include "control.h"
#include "mtproto/client.h"
#include "store/models.h"
#include "store/runs.h"
#include "store/source_outcomes.h"

#include <map>

using base::Json;
using collection_test::all_leads;
using collection_test::CollectionWorld;

namespace {

collection::ParseTotals collect(CollectionWorld& w, std::vector<store::Chat> chats,
                                Json config = Json::object()) {
    collection::ParseTotals totals;
    const auto run = store::create_search_run();
    w.run([&](mtproto::Client& client, asio::io_context&) -> asio::awaitable<void> {
        totals = co_await collection::run_parse_readonly(client, config, run.id, chats);
    });
    return totals;
}

std::map<std::string, Json> leads_by_username() {
    std::map<std::string, Json> out;
    for (const auto& lead : all_leads()) {
        Json ctx = base::parse_json(lead.message_context.value_or("{}"));
        ctx["source"] = lead.source.value_or("");
        ctx["text"] = lead.message_text;
        ctx["chat_id"] = lead.chat_id.value_or(0);
        out[lead.username.value_or("")] = ctx;
    }
    return out;
}

const char* const ASK = "Посоветуйте, пожалуйста, хорошего психолога в Казани";

Json city_group() {
    return {{"key", "kazan_chat"},
            {"title", "Казань — общий чат"},
            {"admins", {"chat_owner", "chat_moderator"}},
            {"messages",
             {{{"by", "old_timer"}, {"text", "Нужен психолог, писал месяц назад"}, {"age_hours", 40 * 24}},
              {{"by", "chat_owner"}, {"text", "Правила чата: без рекламы, пожалуйста"}},
              {{"by", "chat_moderator"}, {"text", "Ищу психолога для друга, кто знает?"}},
              {{"by", "bot:kazan_helper"}, {"text", "Я бот, ищу психолога по запросу"}},
              {{"by", "anna"}, {"text", ASK}},
              {{"by", "anna"}, {"text", "Желательно недорого и рядом с метро"}},
              {{"by", "boris"}, {"text", "ок"}}}}};
}

}  // namespace

TEST(Groups, AGroupMessageAskingForASpecialistIsOneLeadAndStaffAndBotsAreNot) {
    CollectionWorld w(Json{{"groups", Json::array({city_group()})}});
    auto group = w.store_channel("kazan_chat");
    auto totals = collect(w, {group});

    auto leads = leads_by_username();
    ASSERT_EQ(leads.size(), 1u) << totals.messages_parsed;
    const Json& anna = leads.at("anna");
    EXPECT_EQ(anna["source"], store::SOURCE_GROUP_MESSAGE);
    EXPECT_EQ(anna["chat_id"], group.id);
    EXPECT_EQ(anna["channel"], "Казань — общий чат");
    EXPECT_EQ(anna["topic"], "");
    // The newest of her messages is met first and kept.
    EXPECT_EQ(anna["text"], "Желательно недорого и рядом с метро");
    EXPECT_GT(anna.value("comment_id", 0), 0);
    EXPECT_EQ(totals.leads_found, 1);
    EXPECT_EQ(w.calls("channels.getParticipants"), 1);
    EXPECT_EQ(w.calls("messages.getReplies"), 0);
    std::vector<std::string> started;
    for (const auto& e : w.events_of("comments"))
        if (details_json(e).value("status", "") == "started") started.push_back(e.message);
    EXPECT_EQ(started, std::vector<std::string>{"Читаем сообщения группы «Казань — общий чат»"});
}

// A group's outcome in the sources view speaks of a group and its messages.
TEST(Groups, AGroupsOutcomeIsSaidInAGroupsWords) {
    Json quiet = {
        {"key", "quiet_chat"},
        {"title", "Тихий чат"},
        {"admins", {"quiet_owner"}},
        {"messages", {{{"by", "old_timer"}, {"text", "Было давно, месяц назад"}, {"age_hours", 40 * 24}}}}};
    Json closed = {{"key", "closed_chat"},
                   {"title", "Закрытый чат"},
                   {"admins", {"closed_owner"}},
                   {"messages", {{{"by", "anna"}, {"text", ASK}}}}};
    CollectionWorld w(Json{{"groups", Json::array({city_group(), quiet, closed})}});
    const auto run = store::create_search_run();
    struct Case {
        const char* group;
        std::optional<sandbox::Fault> fault;
        const char* code;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"kazan_chat", std::nullopt, "read", "прочитана"},
        {"quiet_chat", std::nullopt, "no_posts", "нет сообщений за выбранные дни"},
        {"closed_chat",
         sandbox::fault_from_json(Json{{"method", "messages.getHistory"}, {"error", "CHANNEL_PRIVATE"}}),
         "unavailable", "группа недоступна или закрыта"},
    };
    for (const auto& c : cases) {
        if (c.fault) w.faults().add(*c.fault);
        const std::vector<store::Chat> chats = {w.store_channel(c.group)};
        w.run([&](mtproto::Client& client, asio::io_context&) -> asio::awaitable<void> {
            (void)co_await collection::run_parse_readonly(client, Json::object(), run.id, chats);
        });
    }
    const auto rows = store::list_run_sources(w.db_path(), run.id);
    ASSERT_EQ(rows.size(), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.group);
        const auto it = std::find_if(rows.begin(), rows.end(),
                                     [&](const store::SourceRow& r) { return r.username == c.group; });
        ASSERT_NE(it, rows.end());
        EXPECT_TRUE(it->group);
        EXPECT_EQ(it->reason_code, c.code);
        EXPECT_EQ(it->reason, c.text);
    }
}

TEST(Groups, AForumIsReadTopicByTopicAndItsLeadsKeepTheTopicTitle) {
    Json forum = {{"key", "kazan_forum"},
                  {"title", "Казань: вопросы и ответы"},
                  {"forum", true},
                  {"admins", {"forum_owner"}},
                  {"topics",
                   {{{"title", "Ищу специалиста"},
                     {"messages", {{{"by", "olga"}, {"text", ASK}}, {{"by", "forum_owner"}, {"text", ASK}}}}},
                    {{"title", "Барахолка"},
                     {"messages", {{{"by", "ivan"}, {"text", "Продаю детскую коляску, почти новую"}}}}}}}};
    CollectionWorld w(Json{{"groups", Json::array({forum})}});
    collect(w, {w.store_channel("kazan_forum")});

    auto leads = leads_by_username();
    ASSERT_EQ(leads.size(), 2u);
    EXPECT_EQ(leads.at("olga")["topic"], "Ищу специалиста");
    EXPECT_EQ(leads.at("ivan")["topic"], "Барахолка");
    EXPECT_EQ(leads.at("olga")["source"], store::SOURCE_GROUP_MESSAGE);
    EXPECT_EQ(w.calls("messages.getForumTopics"), 1);
    EXPECT_EQ(w.calls("messages.getReplies"), 2);
}

TEST(Groups, ALongHistoryIsPagedAndEndsAtTheLimit) {
    Json authors = Json::array();
    for (int i = 0; i < 130; ++i) authors.push_back({{"by", "p" + std::to_string(i)}, {"text", ASK}});
    const Json recipe = {{"groups", Json::array({Json{{"key", "big_chat"}, {"messages", authors}}})}};
    CollectionWorld w(recipe);
    auto chat = w.store_channel("big_chat");
    collect(w, {chat});
    EXPECT_EQ(all_leads().size(), 130u);
    EXPECT_EQ(w.calls("messages.getHistory"), 2);

    CollectionWorld capped(recipe);
    collect(capped, {capped.store_channel("big_chat")}, {{"telegram", {{"group_messages_limit", 50}}}});
    EXPECT_EQ(all_leads().size(), 50u);
    EXPECT_EQ(capped.calls("messages.getHistory"), 1);
}

TEST(Groups, FloodWaitsInAGroupAreObeyedAsInComments) {
    struct Case {
        const char* name;
        const char* method;
        std::size_t leads;  // what the group still gives
    };
    const Case cases[] = {
        // The history's wait ends the group with what it has.
        {"history", "messages.getHistory", 0},
        // A topic's wait skips that topic only.
        {"topic", "messages.getReplies", 1},
        // Without its staff list the group is still read.
        {"admins", "channels.getParticipants", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json forum = {{"key", "flood_forum"},
                      {"forum", true},
                      {"topics",
                       {{{"title", "Первая"}, {"messages", {{{"by", "first"}, {"text", ASK}}}}},
                        {{"title", "Вторая"}, {"messages", {{{"by", "second"}, {"text", ASK}}}}}}}};
        CollectionWorld w(Json{{"groups", Json::array({forum})}});
        w.faults().add(sandbox::fault_from_json(
            Json{{"method", c.method}, {"error", "FLOOD_WAIT_7"}, {"after", 0}, {"times", 1}}));
        collect(w, {w.store_channel("flood_forum")});
        EXPECT_EQ(all_leads().size(), c.leads);
        ASSERT_FALSE(w.waits().empty());
        EXPECT_NEAR(w.waits().front(), 10, 1e-9);
        std::size_t wait_events = 0;
        for (const auto& e : w.events_of("comments"))
            if (details_json(e).value("status", "") == "wait") ++wait_events;
        EXPECT_EQ(wait_events, 1u);
    }
}
