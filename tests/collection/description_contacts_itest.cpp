// Contacts from channel descriptions end to end against the sandbox, on
// virtual time.
#include <gtest/gtest.h>

#include "collection/description_contacts.h"
#include "collection/parser.h"
#include "collection/support/collection_world.h"
#include "control.h"
#include "store/records.h"
#include "store/runs.h"
#include "store/source_outcomes.h"
#include "store/sql.h"

using base::Json;
using collection_test::all_leads;
using collection_test::CollectionWorld;

namespace {

// Runs one pass over the descriptions with a freshly signed-in client and returns its lead count.
// Without a run id the pass works outside a run; without chats it picks the channels itself. An
// exception thrown by the pass comes out of this call, which the store failure test relies on.
std::int64_t parse_admins(CollectionWorld& w, std::optional<std::int64_t> run_id,
                          std::optional<std::vector<store::Chat>> chats) {
    std::int64_t leads = 0;
    w.run([&](mtproto::Client& client, asio::io_context&) -> asio::awaitable<void> {
        leads = co_await collection::run_parse_admins_readonly(client, run_id, chats);
    });
    return leads;
}

// Twelve channels worth exactly 12 leads: desc_00 gives sample_coach and gmail, desc_01 gives one
// name from its pinned text, desc_02 gives none, and desc_03 to desc_11 give one each. Changing a
// text here shifts the totals, progress figures and messages checked below.
Json twelve_channels() {
    Json channels = Json::array();
    channels.push_back(
        {{"key", "desc_00"},
         {"title", "Коуч Анна"},
         {"about",
          "Запись: @sample_coach, реклама @sample_ads_bot, почта hello@gmail.com, коротко @abcd, "
          "цифра @1abcdef, снова @sample_coach"},
         {"pinned_text", "И ещё раз: @Sample_Coach"}});
    channels.push_back(
        {{"key", "desc_01"}, {"title", "Только закреп"}, {"pinned_text", "Пишите @pinned_only"}});
    channels.push_back(
        {{"key", "desc_02"}, {"title", "Без контактов"}, {"about", "Просто канал о психологии"}});
    for (int i = 3; i < 12; ++i) {
        char key[16];
        std::snprintf(key, sizeof key, "desc_%02d", i);
        // The owner name is built from the key, as in owner_desc_03, so the nine names differ and
        // none is dropped as a duplicate.
        channels.push_back({{"key", key}, {"about", std::string("Консультации: @owner_") + key}});
    }
    return channels;
}

}  // namespace

TEST(DescriptionContacts, TwelveChannelsInGroupsOfFiveWithProgressAndPauses) {
    CollectionWorld w(Json{{"channels", twelve_channels()}});
    std::vector<store::Chat> chats;
    for (const auto& c : w.world()["channels"]) {
        if (c.contains("username")) chats.push_back(w.store_channel(c["username"]));
    }
    ASSERT_EQ(chats.size(), 12u);
    const auto run = store::create_search_run();
    EXPECT_EQ(parse_admins(w, run.id, chats), 1 + 1 + 9);

    std::map<std::string, store::Lead> by_name;
    for (const auto& l : all_leads()) by_name[*l.username] = l;
    // The pinned Sample_Coach is the run's sample_coach again; the bot, the
    // four-letter and the digit-first names are no contacts, nor is the mail
    // domain (issue #24).
    EXPECT_EQ(by_name.count("sample_coach"), 1u);
    EXPECT_EQ(by_name.count("Sample_Coach"), 0u);
    EXPECT_EQ(by_name.count("gmail"), 0u);
    EXPECT_EQ(by_name.count("sample_ads_bot") + by_name.count("abcd") + by_name.count("1abcdef"), 0u);
    const store::Lead& coach = by_name["sample_coach"];
    EXPECT_EQ(coach.telegram_user_id, collection::username_to_id("sample_coach"));
    EXPECT_EQ(coach.full_name, "");
    EXPECT_EQ(coach.source, "channel_admin");
    EXPECT_EQ(coach.chat_id, chats[0].id);
    EXPECT_EQ(coach.run_id, run.id);
    EXPECT_EQ(coach.message_text, twelve_channels()[0]["about"].get<std::string>());
    EXPECT_EQ(coach.message_context, "{\"channel\": \"Коуч Анна\"}");
    EXPECT_EQ(by_name["pinned_only"].message_text, "Канал: Только закреп");

    auto events = w.events_of("admins");
    std::vector<std::vector<int>> progress;
    int started = 0, finished_without = 0;
    for (const auto& e : events) {
        const std::string status = details_json(e)["status"];
        if (status == "batch_progress") {
            progress.push_back({details_json(e)["done"], details_json(e)["total"], details_json(e)["leads"]});
            EXPECT_EQ(e.message, "Описания каналов: обработано " +
                                     std::to_string(details_json(e)["done"].get<int>()) + "/12, найдено " +
                                     std::to_string(details_json(e)["leads"].get<int>()));
        }
        if (status == "started") ++started;
        if (status == "finished" && details_json(e)["source"] == "Без контактов") {
            ++finished_without;
            EXPECT_EQ(e.message, "В описании «Без контактов» контактов не найдено");
            EXPECT_FALSE(e.count.has_value());
        }
    }
    EXPECT_EQ(started, 12);
    EXPECT_EQ(finished_without, 1);
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[0][0], 5);
    EXPECT_EQ(progress[1][0], 10);
    EXPECT_EQ(progress[2], (std::vector<int>{12, 12, 11}));
    EXPECT_EQ(details_json(events.front())["status"], "batch_started");
    EXPECT_EQ(events.back().message, "Проверка описаний завершена. Контактов найдено: 11");

    // A pause of 0.5 to 1.5 s before each lookup, 2 to 3 s after the first
    // two groups only.
    int lookup_pauses = 0, group_pauses = 0;
    for (double d : w.waits()) {
        lookup_pauses += d == 1.0;
        group_pauses += d == 2.5;
    }
    EXPECT_EQ(lookup_pauses, 12);
    EXPECT_EQ(group_pauses, 2);
    EXPECT_EQ(w.waits().size(), 14u);

    // Outside a run channels that already gave a contact are skipped; a new
    // run reads them all again and gets its own leads.
    EXPECT_EQ(parse_admins(w, std::nullopt, std::nullopt), 0);
    EXPECT_EQ(w.calls("channels.getFullChannel"), 12 + 1)
        << "only the channel without contacts is read again";
    EXPECT_EQ(parse_admins(w, store::create_search_run().id, chats), 11);
}

// Issue #24: one description naming ten thousand people stored ten thousand leads.
TEST(DescriptionContacts, ADescriptionFullOfMentionsGivesAFewDozenWithAWarning) {
    std::string about = "Наши выпускники:";
    for (int i = 0; i < 400; ++i) about += " @graduate_" + std::to_string(i);
    Json channels = Json::array();
    channels.push_back({{"key", "list_aa"}, {"title", "Каталог"}, {"about", about}});
    CollectionWorld w(Json{{"channels", channels}});
    std::vector<store::Chat> chats = {w.store_channel("list_aa")};
    EXPECT_EQ(parse_admins(w, store::create_search_run().id, chats),
              static_cast<std::int64_t>(collection::MAX_CONTACTS_PER_DESCRIPTION));
    int capped = 0;
    for (const auto& e : w.events_of("admins")) {
        if (details_json(e)["status"] != "contacts_capped") continue;
        ++capped;
        EXPECT_EQ(e.level, "warning");
        EXPECT_EQ(details_json(e)["source"], "Каталог");
        EXPECT_EQ(details_json(e)["found"], 400);
        EXPECT_NE(e.message.find("«Каталог»"), std::string::npos) << e.message;
    }
    EXPECT_EQ(capped, 1);
    EXPECT_EQ(all_leads().front().username, "graduate_0");  // the first ones, in order
}

TEST(DescriptionContacts, AFloodWaitDelaysOnlyItsChannelAndAFailedLookupIsReported) {
    Json channels = Json::array();
    channels.push_back({{"key", "wait_aa"}, {"about", "Контакт @owner_aaa"}});
    channels.push_back({{"key", "wait_bb"}, {"about", "Контакт @owner_bbb"}});
    channels.push_back({{"key", "wait_cc"}, {"about", "Контакт @owner_ccc"}, {"invalid", true}});
    CollectionWorld w(Json{{"channels", channels}});
    w.faults().add(sandbox::fault_from_json(
        Json{{"method", "channels.getFullChannel"}, {"error", "FLOOD_WAIT_10"}, {"after", 0}, {"times", 1}}));
    std::vector<store::Chat> chats = {w.store_channel("wait_aa"), w.store_channel("wait_bb"),
                                      w.store_channel("wait_cc")};
    EXPECT_EQ(parse_admins(w, store::create_search_run().id, chats), 1)
        << "the waiting channel is not retried";

    std::map<std::string, int> by_status;
    for (const auto& e : w.events_of("admins")) {
        const std::string status = details_json(e)["status"];
        ++by_status[status];
        if (status == "wait") {
            EXPECT_EQ(e.level, "warning");
        }
        if (status == "error") {
            EXPECT_EQ(e.message, "Не удалось прочитать описание «Канал wait_cc»");
            EXPECT_EQ(e.level, "warning");
        }
    }
    EXPECT_EQ(by_status["wait"], 1);
    EXPECT_EQ(by_status["error"], 1);
    EXPECT_EQ(by_status["finished"], 1);
    const auto waits = w.waits();
    EXPECT_EQ(std::count(waits.begin(), waits.end(), 13.0), 1);
}

// A run that reads no comments of a channel still says what its description
// gave; a channel whose comments the run read keeps that outcome.
TEST(DescriptionContacts, AChannelReadOnlyForItsDescriptionHasItsOutcomeInTheRun) {
    Json channels = Json::array();
    channels.push_back(
        {{"key", "about_aa"}, {"title", "Описание"}, {"about", "Запись @owner_aaa и @owner_bbb"}});
    channels.push_back({{"key", "about_bb"}, {"title", "Ждать"}, {"about", "Контакт @owner_ccc"}});
    channels.push_back({{"key", "about_cc"}, {"title", "Нет канала"}, {"invalid", true}});
    channels.push_back({{"key", "about_dd"},
                        {"title", "С комментариями"},
                        {"about", "Контакт @owner_ddd"},
                        {"posts", {{{"comments", Json::array({"anna", "boris"})}}}}});
    CollectionWorld w(Json{{"channels", channels}});
    const auto run = store::create_search_run().id;
    struct Case {
        const char* channel;
        std::optional<sandbox::Fault> fault;
        bool comments_first;
        const char* reason;
        std::int64_t leads;  // of the record: the description's, or the comments'
    };
    const std::vector<Case> cases = {
        {"about_aa", std::nullopt, false, "description_only", 2},
        {"about_bb",
         sandbox::fault_from_json(Json{{"method", "channels.getFullChannel"}, {"error", "FLOOD_WAIT_10"}}),
         false, "flood_wait", 0},
        {"about_cc", std::nullopt, false, "unavailable", 0},
        {"about_dd", std::nullopt, true, "read", 2},
    };
    for (const auto& c : cases) {
        if (c.fault) w.faults().add(*c.fault);
        const std::vector<store::Chat> chat = {w.store_channel(c.channel)};
        if (c.comments_first)
            w.run([&](mtproto::Client& client, asio::io_context&) -> asio::awaitable<void> {
                (void)co_await collection::run_parse_readonly(client, Json::object(), run, chat);
            });
        (void)parse_admins(w, run, chat);
    }
    const auto rows = store::list_run_sources(w.db_path(), run);
    ASSERT_EQ(rows.size(), cases.size());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        const auto it = std::find_if(rows.begin(), rows.end(),
                                     [&](const store::SourceRow& r) { return r.username == c.channel; });
        ASSERT_NE(it, rows.end());
        EXPECT_EQ(it->reason_code, c.reason);
        EXPECT_EQ(it->reason, store::source_reason_text(*store::source_reason_from_code(c.reason)));
        EXPECT_EQ(it->leads, c.leads);
    }
}

// Issue #24: a flood wait on the pinned post threw away the description read before it.
TEST(DescriptionContacts, AFloodWaitOnThePinnedPostKeepsTheDescription) {
    Json channels = Json::array();
    channels.push_back(
        {{"key", "pin_aa"}, {"about", "Запись: @owner_about"}, {"pinned_text", "И здесь @owner_pinned"}});
    CollectionWorld w(Json{{"channels", channels}});
    w.faults().add(sandbox::fault_from_json(
        Json{{"method", "channels.getMessages"}, {"error", "FLOOD_WAIT_10"}, {"after", 0}, {"times", 1}}));
    std::vector<store::Chat> chats = {w.store_channel("pin_aa")};
    EXPECT_EQ(parse_admins(w, store::create_search_run().id, chats), 1);
    const auto leads = all_leads();
    ASSERT_EQ(leads.size(), 1u);
    EXPECT_EQ(leads[0].username, "owner_about");
    int waits = 0;
    for (const auto& e : w.events_of("admins")) waits += details_json(e)["status"] == "wait";
    EXPECT_EQ(waits, 1);
    const auto slept = w.waits();
    EXPECT_EQ(std::count(slept.begin(), slept.end(), 13.0), 1) << "the wait is still obeyed";
}

TEST(DescriptionContacts, AStoreFailureEndsThePass) {
    Json channels = Json::array();
    channels.push_back({{"key", "fail_aa"}, {"about", "Контакт @owner_aaa"}});
    channels.push_back({{"key", "fail_bb"}, {"about", "Контакт @owner_bbb"}});
    CollectionWorld w(Json{{"channels", channels}});
    std::vector<store::Chat> chats = {w.store_channel("fail_aa"), w.store_channel("fail_bb")};
    {
        auto conn = store::Connection::open(w.db_path());
        conn.exec(
            "CREATE TRIGGER fail_all BEFORE INSERT ON leads BEGIN SELECT abs(-9223372036854775807 - 1); "
            "END;");
    }
    EXPECT_THROW(parse_admins(w, store::create_search_run().id, chats), store::StoreError);
    for (const auto& e : w.events_of("admins")) EXPECT_NE(details_json(e)["status"], "batch_finished");
}
