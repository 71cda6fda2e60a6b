// Discovery against the loopback sandbox over real sockets, on virtual time:
// the product's own client signs in as the reader, discover_chats runs on its
// loop, and the tests read the events, the pacer's waits, the sandbox's call
// log and the stored chats.
#include "base/process.h"
#include "control.h"
#include "discovery/chat_finder.h"

#include "app/events.h"
#include "base/json.h"
#include "base/pacer.h"
#include "mtproto/async.h"
#include "mtproto/client.h"
#include "mtproto/errors.h"
#include "mtproto/reads.h"
#include "mtproto/session_file/session_file.h"
#include "sandbox_running.h"
#include "store/db.h"
#include "store/records.h"
#include "store/runs.h"
#include "store/source_outcomes.h"
#include "telegram/flood_texts.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using base::Json;
using mtproto::tl::Object;

namespace {

// The sandbox's user and the client's sign-in share these values: reader_user puts the phone and
// code into the world, and sign_in_by_code sends them back. The .env texts in the tests below use
// the same API id and hash.
constexpr const char* PHONE = "+79161234567";
constexpr const char* CODE = "12345";
constexpr int API_ID = 12345;
constexpr const char* API_HASH = "0123456789abcdef0123456789abcdef";

Json reader_user() {
    return {{"id", 7101}, {"phone", PHONE}, {"code", CODE}, {"home_dc", 2}, {"first_name", "Анна"}};
}

// The username key is left out when there is no name, so the sandbox gets a channel without one
// rather than one with an empty name.
Json channel(std::int64_t id, const std::string& title, int members = 1000,
             const std::string& username = "") {
    Json c = {{"id", id}, {"title", title}, {"members", members}};
    if (!username.empty()) c["username"] = username;
    return c;
}

// Channels `from`..`to` titled after `topic`, each with a username.
std::vector<Json> channels(std::int64_t from, std::int64_t to, const std::string& topic) {
    std::vector<Json> out;
    for (auto id = from; id <= to; ++id)
        out.push_back(channel(id, topic + " " + std::to_string(id), 1000, "chan_" + std::to_string(id)));
    return out;
}

// Both ends are included: ids(1, 3) is [1, 2, 3].
Json ids(std::int64_t from, std::int64_t to) {
    Json a = Json::array();
    for (auto id = from; id <= to; ++id) a.push_back(id);
    return a;
}

Json world_of(std::vector<Json> chans, Json extra = Json::object()) {
    Json w = {{"dcs", 2}, {"users", Json::array({reader_user()})}, {"channels", std::move(chans)}};
    // Keys in `extra` replace the defaults. The second-connection test relies on this to pass its
    // own list of two users.
    for (auto& [k, v] : extra.items()) w[k] = v;
    return w;
}

mtproto::ClientOptions client_options() {
    mtproto::ClientOptions o;
    o.api_id = API_ID;
    o.api_hash = API_HASH;
    o.device_model = "itest";
    // The call limit is longer than the fixture's hashtag limit of ten seconds, or two in the
    // time-out test, so an unanswered post search runs into the hashtag limit first.
    o.call_limit = std::chrono::seconds(20);
    o.connect_limit = std::chrono::seconds(20);
    return o;
}

// Sign-in takes three steps in a fixed order: connect, ask for a code, then send the code with the
// hash from the reply to that request. The phone is taken by value so that the coroutine owns it
// across its suspensions; the client is a reference and must outlive the call.
asio::awaitable<void> sign_in_by_code(mtproto::Client& client, std::string phone = PHONE) {
    co_await client.connect();
    Object sent = co_await mtproto::send_code(client, phone, API_ID, API_HASH);
    (void)co_await mtproto::sign_in(client, phone, sent["phone_code_hash"].as_string(), CODE);
}

// Builds the chats settings in memory: the search keywords and the list of manual channels.
Json chats_yaml(std::vector<std::string> keywords, Json manual = Json::array()) {
    return {{"keywords_for_search", std::move(keywords)}, {"manual", std::move(manual)}};
}

class DiscoveryItest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("discovery_itest_" + std::to_string(base::current_process_id()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "root");
        fs::create_directories(dir_ / "data");
        store::init_db(dir_ / "data" / "korvana.db");
        old_pacer_ = base::current_pacer();
        pacer_ = std::make_shared<base::VirtualPacer>();
        base::set_pacer(pacer_);
        events_ = app::subscribe();
        env_.where = app::EnvLocations{dir_ / "root", dir_ / "root", dir_ / "data"};
        env_.lookup_limit = std::chrono::seconds(5);
        // Generous, so that a loaded machine never fakes a time-out; the
        // time-out test shortens it.
        env_.hashtag_limit = std::chrono::seconds(10);
        env_.connect_limit = std::chrono::seconds(20);
    }
    void TearDown() override {
        app::unsubscribe(events_);
        base::set_pacer(old_pacer_);
        sandbox_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void serve(const Json& world) {
        sandbox_ = std::make_unique<sandbox_test::RunningSandbox>(sandbox::World::from_json(world));
        // A new sandbox may listen on other ports, so discovery's second connection has to be
        // given the new endpoints as well.
        env_.endpoints = sandbox_->endpoints();
    }
    void write_env(const fs::path& dir, const std::string& text) { std::ofstream(dir / ".env") << text; }

    // One discovery call through a freshly signed-in reader.
    int discover(const Json& chats, const Json& max_sources = nullptr) {
        // Stays -1 if the coroutine does not get as far as a result, which no test expects as a
        // count.
        int result = -1;
        sandbox_test::run_client([&](asio::io_context& io) -> asio::awaitable<void> {
            // The session lives in memory, so each call signs in from scratch and leaves no reader
            // session on disk.
            mtproto::Client client(io.get_executor(), client_options(),
                                   std::make_shared<mtproto::MemorySessionStore>(), sandbox_->endpoints());
            co_await sign_in_by_code(client);
            // Drops the sign-in calls from the log. Without this, tests that expect no calls at
            // all would fail.
            sandbox_->faults().clear_calls();
            result = co_await discovery::discover_chats(client, chats, max_sources, env_);
            co_await client.stop();
        });
        return result;
    }

    // Signs the second connection's session in, as a user would from a console.
    void sign_in_layer_session(const std::string& phone = PHONE) {
        sandbox_test::run_client([&](asio::io_context& io) -> asio::awaitable<void> {
            // Uses the directory and session name that discovery itself looks for, so its second
            // connection finds this file already signed in.
            auto file = mtproto::session_file_path(dir_ / "data", discovery::HASHTAG_LAYER_SESSION);
            mtproto::Client client(io.get_executor(), client_options(),
                                   std::make_shared<mtproto::SessionFile>(file), sandbox_->endpoints());
            co_await sign_in_by_code(client, phone);
            co_await client.stop();
        });
    }

    std::vector<app::ProcessEvent> search_events() {
        while (auto e = events_->try_get()) {
            if (e->stage == "Поиск") seen_.push_back(*e);
        }
        return seen_;
    }
    std::vector<Json> details_of(const std::string& status) {
        std::vector<Json> out;
        for (const auto& e : search_events()) {
            if (details_json(e).value("status", "") == status) out.push_back(details_json(e));
        }
        return out;
    }
    std::vector<std::string> statuses() {
        std::vector<std::string> out;
        for (const auto& e : search_events()) out.push_back(details_json(e).value("status", "(none)"));
        return out;
    }
    std::vector<std::string> calls(const std::string& method) const {
        std::vector<std::string> out;
        for (const auto& c : sandbox_->faults().calls()) {
            if (c.method == method) out.push_back(c.outcome);
        }
        return out;
    }
    std::vector<double> waits() const {
        std::vector<double> out;
        for (auto w : pacer_->waits()) out.push_back(w.count());
        return out;
    }
    long waits_near(double seconds) const {
        auto w = waits();
        return std::count_if(w.begin(), w.end(), [&](double x) { return std::abs(x - seconds) < 1e-9; });
    }
    void fault(const Json& j) { sandbox_->faults().add(sandbox::fault_from_json(j)); }
    static std::map<std::int64_t, store::Chat> stored() {
        std::map<std::int64_t, store::Chat> out;
        for (auto& c : store::get_active_chats()) out[c.telegram_id] = c;
        return out;
    }

    fs::path dir_;
    std::shared_ptr<base::Pacer> old_pacer_;
    std::shared_ptr<base::VirtualPacer> pacer_;
    app::EventQueuePtr events_;
    std::vector<app::ProcessEvent> seen_;
    // Holds what discovery is told about its surroundings: directories, time limits and endpoints.
    // SetUp fills it, serve() refreshes the endpoints, and a test may shorten a limit before it
    // calls discover().
    discovery::DiscoveryEnvironment env_;
    std::unique_ptr<sandbox_test::RunningSandbox> sandbox_;
};

TEST_F(DiscoveryItest, NothingToSearchWarnsAndAsksTelegramNothing) {
    struct Case {
        std::vector<std::string> keywords;
        const char* warning;
    };
    // An empty list and a list of blank keywords stop at different steps: the first has no
    // keywords at all, the second has keywords that yield no search variant. Each gives its own
    // warning.
    for (const Case& c : {Case{{}, "Ключевые слова не заданы"},
                          Case{{"   ", ""}, "Не удалось подготовить поисковые варианты"}}) {
        SCOPED_TRACE(c.warning);
        serve(world_of(channels(1, 3, "эко")));
        seen_.clear();
        EXPECT_EQ(discover(chats_yaml(c.keywords)), 0);
        auto events = search_events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].message, c.warning);
        EXPECT_EQ(events[0].level, "warning");
        EXPECT_FALSE(events[0].count);
        // The reader did sign in, but discover() cleared those calls, so an empty log shows that
        // discovery itself asked nothing.
        EXPECT_TRUE(sandbox_->faults().calls().empty());
        EXPECT_TRUE(stored().empty());
    }
}

// Three channel queries, no hashtags (keywords of three letters give none).
TEST_F(DiscoveryItest, FloodWaitSleepsTwelveSecondsAndTheQueryIsNotRepeated) {
    // Maps each query to the ids that the sandbox answers with, so the stored ids show which
    // queries succeeded.
    Json search = {{"эко", ids(1, 3)}, {"био", ids(4, 6)}, {"спа", ids(7, 9)}};
    serve(world_of(channels(1, 9, "Эко"), {{"channel_search", search}}));
    // The first search passes and the second, for "био", gets the error.
    fault({{"method", "contacts.search"}, {"after", 1}, {"error", "FLOOD_WAIT_7"}});

    // Three channels each from the first and third queries; the three of the waited query are
    // lost.
    EXPECT_EQ(discover(chats_yaml({"эко", "био", "спа"})), 6);

    EXPECT_EQ(calls("contacts.search"), (std::vector<std::string>{"ok", "FLOOD_WAIT_7", "ok"}));
    auto wait = details_of("wait");
    ASSERT_EQ(wait.size(), 1u);
    EXPECT_EQ(wait[0]["waitSeconds"], 7);
    EXPECT_EQ(wait[0]["keyword"], "био");
    EXPECT_EQ(wait[0]["index"], 2);
    // Pause 3 s (the virtual draw of 2..4), the flood wait of 7 + 5, the pause.
    std::vector<double> w = waits();
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(std::vector<double>(w.begin(), w.begin() + 3), (std::vector<double>{3.0, 12.0, 3.0}));

    auto pauses = details_of("pause");
    ASSERT_EQ(pauses.size(), 2u) << "no pause after the last query";
    EXPECT_EQ(pauses[0]["index"], 1);
    EXPECT_EQ(pauses[1]["index"], 2);
    EXPECT_EQ(pauses[0]["delay"], 3.0);
    // For the second query "wait" takes the place of "keyword_finished", and the normal pause
    // still follows the flood wait.
    EXPECT_EQ(statuses(), (std::vector<std::string>{
                              "expanded", "limit", "keyword_started", "keyword_finished", "pause",
                              "keyword_started", "wait", "pause", "keyword_started", "keyword_finished",
                              "source_filter_started", "source_filter_finished", "selected"}));
    auto chats = stored();
    EXPECT_EQ(chats.size(), 6u);
    EXPECT_FALSE(chats.count(4)) << "the waited query's channels";
}

// A dropped connection is made good by sending the query again, so all nine channels arrive in
// four calls. A Telegram error is final for that query: it is reported once, its three channels
// are missing, and the search goes on.
TEST_F(DiscoveryItest, AFailedQueryIsReportedAndADroppedConnectionResent) {
    struct Case {
        const char* action;
        std::vector<std::string> outcomes;  // of contacts.search
        std::size_t errors;
        int stored;
    };
    for (const Case& c : {Case{"drop", {"ok", "drop", "ok", "ok"}, 0, 9},
                          Case{"error", {"ok", "CHANNELS_TOO_MUCH", "ok"}, 1, 6}}) {
        SCOPED_TRACE(c.action);
        Json search = {{"эко", ids(1, 3)}, {"био", ids(4, 6)}, {"спа", ids(7, 9)}};
        serve(world_of(channels(1, 9, "Эко"), {{"channel_search", search}}));
        Json f = {{"method", "contacts.search"}, {"after", 1}};
        if (std::string(c.action) == "drop")
            f["action"] = "drop";
        else
            f["error"] = "CHANNELS_TOO_MUCH";
        fault(f);
        seen_.clear();
        // A separate database for each case keeps the first case's nine chats out of the second.
        store::init_db(dir_ / "data" / (std::string(c.action) + ".db"));

        EXPECT_EQ(discover(chats_yaml({"эко", "био", "спа"})), c.stored);
        EXPECT_EQ(calls("contacts.search"), c.outcomes);
        auto errors = details_of("error");
        ASSERT_EQ(errors.size(), c.errors);
        if (c.errors) {
            EXPECT_EQ(errors[0]["keyword"], "био");
            // The seventh event is the error: expanded, limit, started, finished and pause come
            // first, then the start of the second query.
            EXPECT_EQ(search_events()[6].message,
                      "Не удалось проверить вариант поиска: Telegram error 400 CHANNELS_TOO_MUCH");
        }
        // Three queries give two pauses in both cases, so a failed query is followed by a pause
        // like any other.
        EXPECT_EQ(details_of("pause").size(), 2u);
    }
}

TEST_F(DiscoveryItest, ChannelShareFullWithAndWithoutHashtags) {
    struct Case {
        const char* name;
        std::vector<std::string> keywords;
        const char* stop_status;
        long long found_total;
        std::size_t searched;  // channel queries sent
    };
    // max_sources 10: pool 90. With two hashtags of five units the channel
    // share is 63 and the request size 38; without hashtags (three units) the
    // share is the whole pool, 90, and the request size 50.
    for (const Case& c : {Case{"hashtags", {"эко", "экология", "экодом"}, "channel_quota_reached", 63, 2},
                          Case{"no hashtags", {"эко", "био", "спа"}, "candidate_limit_reached", 90, 2}}) {
        SCOPED_TRACE(c.name);
        // The first two queries have 60 channels each, more than one request asks for. The limits
        // therefore decide how many are collected, not the supply.
        Json search = {{"эко", ids(1, 60)},
                       {"био", ids(61, 120)},
                       {"экология", ids(61, 120)},
                       {"спа", ids(121, 130)},
                       {"экодом", ids(121, 130)}};
        Json posts = Json::array();
        auto with_tag = channels(1, 130, "Эко");
        // An extra channel with a tagged post gives the hashtag search something to find when it
        // runs.
        with_tag.push_back(channel(500, "Экология дома", 800, "eco_home"));
        with_tag.back()["posts"] =
            Json::array({{{"id", 1}, {"date", 1765000000}, {"text", "Совет дня #экология"}}});
        serve(world_of(with_tag, {{"channel_search", search}}));
        seen_.clear();
        const int found = discover(chats_yaml(c.keywords), 10);

        EXPECT_EQ(calls("contacts.search").size(), c.searched) << "the third query is not searched";
        auto stop = details_of(c.stop_status);
        ASSERT_EQ(stop.size(), 1u);
        EXPECT_EQ(stop[0]["foundTotal"], c.found_total);
        auto finished = details_of("keyword_finished");
        ASSERT_GE(finished.size(), 2u);
        EXPECT_EQ(finished[0]["requestedLimit"], c.found_total == 63 ? 38 : 50);
        // The second request asks only for what the share has left: 63 - 38 = 25 with hashtags, 90
        // - 50 = 40 without. Either way the share is then full and the third query is not sent.
        EXPECT_EQ(finished[1]["requestedLimit"], c.found_total == 63 ? 25 : 40);
        EXPECT_EQ(finished[1]["foundTotal"], c.found_total);
        const bool hashtags_ran = !calls("channels.searchPosts").empty();
        // Hashtags run only where a part of the pool was set aside for them.
        EXPECT_EQ(hashtags_ran, c.found_total == 63);
        // The pool is larger than the result: the selection cuts it down to the requested ten
        // sources.
        EXPECT_EQ(found, 10);
        EXPECT_EQ(details_of("selected").at(0)["selected"], 10);
        if (hashtags_ran) {
            auto limit = details_of("limit").at(0);
            // 30% of the pool of 90 is 27 for hashtags, which leaves 63 for channel queries.
            EXPECT_EQ(limit["channelPoolLimit"], 63);
            EXPECT_EQ(limit["hashtagPoolTarget"], 27);
        }
        // Switches to another database so that the next case does not start with these chats.
        store::init_db(dir_ / "data" / ("korvana_" + std::string(c.stop_status) + ".db"));
    }
}

TEST_F(DiscoveryItest, StoredChatsCarryTheirSortedDiscoveryKeywords) {
    // Channel 2 is found by both queries and by the hashtag.
    Json search = {{"экология", Json::array({1, 2})}, {"экодом", Json::array({2, 3})}};
    auto chans = channels(1, 3, "Экология");
    chans[1]["posts"] = Json::array({{{"id", 1}, {"date", 1765000000}, {"text", "Сортируем мусор #экология"}},
                                     {{"id", 2}, {"date", 1765000100}, {"text", "Ещё #экология"}}});
    serve(world_of(chans, {{"channel_search", search}}));

    EXPECT_EQ(discover(chats_yaml({"экология", "экодом"})), 3);
    auto chats = stored();
    ASSERT_EQ(chats.size(), 3u);
    // All three ways of finding the channel are kept, the hashtag with its # sign and only once
    // despite two posts. The list is sorted by bytes, which puts # before the Cyrillic words.
    EXPECT_EQ(store::parse_discovery_keywords(chats[2].discovery_keywords),
              (std::vector<std::string>{"#экология", "экодом", "экология"}));
    EXPECT_EQ(store::parse_discovery_keywords(chats[1].discovery_keywords),
              (std::vector<std::string>{"экология"}));
    EXPECT_EQ(chats[2].added_by, "auto");
    EXPECT_EQ(chats[2].chat_type, "channel");
    EXPECT_EQ(chats[2].members_count, 1000);
    EXPECT_EQ(chats[2].username, "chan_2");
}

TEST_F(DiscoveryItest, SearchRepliesWithGroupsSmallAndUncountedChannels) {
    // Four results and two keepers: the supergroup is not a broadcast channel and 150 members are
    // too few, while a count of 0 means unknown and passes.
    auto chans = std::vector<Json>{channel(1, "Эко супергруппа"), channel(2, "Эко малый", 150),
                                   channel(3, "Эко", 0), channel(4, "Эко канал")};
    chans[0]["kind"] = "supergroup";
    serve(world_of(chans, {{"channel_search", {{"эко", ids(1, 4)}}}}));

    EXPECT_EQ(discover(chats_yaml({"эко"})), 2);
    auto finished = details_of("keyword_finished").at(0);
    // rawResults counts what Telegram returned and found counts what passed the filter, so the
    // event shows both.
    EXPECT_EQ(finished["rawResults"], 4);
    EXPECT_EQ(finished["found"], 2);
    auto chats = stored();
    EXPECT_EQ(chats.size(), 2u);
    EXPECT_TRUE(chats.count(3)) << "a channel whose subscriber count Telegram left out";
    EXPECT_TRUE(chats.count(4));
}

TEST_F(DiscoveryItest, ManualChannelsAreLookedUpAndStoredOneByOne) {
    auto chans =
        std::vector<Json>{channel(11, "Психолог рядом", 5000, "psy_near"),
                          channel(12, "Группа", 900, "psy_group"), channel(13, "Коуч", 1200, "coach_here")};
    chans[1]["kind"] = "supergroup";
    serve(world_of(chans));
    // The third lookup meets a flood wait; the records after it still load.
    fault({{"method", "contacts.resolveUsername"}, {"after", 3}, {"error", "FLOOD_WAIT_30"}});
    // The first record has no username and is skipped without a lookup or a pause. The other five
    // cover a stored channel, a supergroup, an unknown name, a flood wait and another stored
    // channel.
    Json manual = Json::array({{{"category", "без имени"}},
                               {{"username", "@psy_near"}, {"category", "психология"}},
                               {{"username", "psy_group"}},
                               {{"username", "nobody_here"}},
                               {{"username", "gone_channel"}},
                               {{"username", "coach_here"}}});

    // The supergroup is resolved successfully but not stored, which leaves psy_near and
    // coach_here.
    EXPECT_EQ(discover(chats_yaml({}, manual)), 2);
    auto chats = stored();
    ASSERT_EQ(chats.size(), 2u);
    // Manual channels are stored under Telegram's marked id, -(10^12 + id), so 11 becomes
    // -1000000000011. Channels found by search are stored under their bare id, as the other tests
    // show.
    const store::Chat& psy = chats.at(-1000000000011);
    EXPECT_EQ(psy.added_by, "manual");
    EXPECT_EQ(psy.category, "психология");
    EXPECT_EQ(psy.title, "Психолог рядом");
    // The setting had "@psy_near"; the name is stored without the @ sign.
    EXPECT_EQ(psy.username, "psy_near");
    EXPECT_EQ(psy.members_count, 5000);
    EXPECT_EQ(store::parse_discovery_keywords(psy.discovery_keywords), std::vector<std::string>{});
    EXPECT_TRUE(chats.count(-1000000000013));
    // The flood wait falls on gone_channel. That lookup is not repeated after the wait, and the
    // next record follows.
    EXPECT_EQ(calls("contacts.resolveUsername"),
              (std::vector<std::string>{"ok", "ok", "USERNAME_NOT_OCCUPIED", "FLOOD_WAIT_30", "ok"}));
    std::vector<double> w = waits();
    EXPECT_EQ(std::count(w.begin(), w.end(), 1.5), 5) << "a pause before each record with a username";
    // The wait of 30 seconds that Telegram asked for plus 5 extra, as in the keyword search.
    EXPECT_EQ(std::count(w.begin(), w.end(), 35.0), 1);
}

// Two time-outs without a reply between them end the hashtag search. A normal reply resets the
// count, but a flood wait does not: time-out, flood wait, time-out counts 1, 2 and stops, while
// time-out, reply, time-out counts 1, 1 and goes on.
TEST_F(DiscoveryItest, ReaderSessionHashtagTimeouts) {
    struct Case {
        const char* name;
        std::vector<Json> faults;
        std::vector<std::string> outcomes;  // of channels.searchPosts
        std::vector<int> in_row;            // timeoutsInRow of each hashtag_timeout
        bool skipped;
    };
    const Json no_answer_first = {{"method", "channels.searchPosts"}, {"action", "no_answer"}};
    auto no_answer_after = [](int n) {
        return Json{{"method", "channels.searchPosts"}, {"action", "no_answer"}, {"after", n}};
    };
    const Json flood_second = {{"method", "channels.searchPosts"}, {"after", 1}, {"error", "FLOOD_WAIT_3"}};
    // The sandbox does not answer these calls, so each time-out costs real time. The short limit
    // keeps the test quick.
    env_.hashtag_limit = std::chrono::seconds(2);
    for (const Case& c : {
             Case{"time-out, reply, time-out",
                  {no_answer_first, no_answer_after(2)},
                  {"no_answer", "ok", "no_answer", "ok"},
                  {1, 1},
                  false},
             Case{"time-out, flood wait, time-out",
                  {no_answer_first, flood_second, no_answer_after(2)},
                  {"no_answer", "FLOOD_WAIT_3", "no_answer"},
                  {1, 2},
                  true},
             Case{"two time-outs",
                  {no_answer_first, no_answer_after(1)},
                  {"no_answer", "no_answer"},
                  {1, 2},
                  true},
         }) {
        SCOPED_TRACE(c.name);
        serve(world_of(channels(1, 2, "Эко")));
        for (const auto& f : c.faults) fault(f);
        seen_.clear();
        (void)discover(chats_yaml({"экология", "экодом", "экоферма", "экотуризм"}));

        EXPECT_EQ(calls("channels.searchPosts"), c.outcomes);
        std::vector<int> in_row;
        for (const auto& d : details_of("hashtag_timeout")) {
            in_row.push_back(d["timeoutsInRow"]);
            EXPECT_EQ(d["timeoutSeconds"], 2) << "the shortened limit of this test";
        }
        EXPECT_EQ(in_row, c.in_row);
        EXPECT_EQ(details_of("hashtag_search_skipped").size(), c.skipped ? 1u : 0u);
        EXPECT_EQ(details_of("source_filter_started").size(), 1u) << "discovery goes on";
        // This test writes no .env, so there are no credentials for a second connection and the
        // reader session does the searching.
        EXPECT_TRUE(details_of("hashtag_layer_started").empty());
    }
}

// Issue #24: FLOOD_WAIT_86400 made a run sleep for a day.
TEST_F(DiscoveryItest, AWaitAboveTheCeilingEndsItsStageWithAWarningInsteadOfASleep) {
    struct Case {
        const char* name;
        const char* method;
        std::size_t searches;  // contacts.search sent
        std::size_t post_searches;
    };
    for (const Case& c : {Case{"channel search", "contacts.search", 1, 2},
                          Case{"hashtag search", "channels.searchPosts", 2, 1}}) {
        SCOPED_TRACE(c.name);
        seen_.clear();
        pacer_ = std::make_shared<base::VirtualPacer>();
        base::set_pacer(pacer_);
        serve(world_of(channels(1, 4, "Эко")));
        fault({{"method", c.method}, {"error", "FLOOD_WAIT_86400"}});

        (void)discover(chats_yaml({"экология", "экодом"}));

        for (double w : waits()) EXPECT_LT(w, 600.0) << "nothing sits out the day";
        auto warned = details_of("wait_too_long");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0]["waitSeconds"], 86400);
        EXPECT_EQ(warned[0]["ceilingSeconds"], 600);
        EXPECT_EQ(calls("contacts.search").size(), c.searches) << "the stage ends at the wait";
        EXPECT_EQ(calls("channels.searchPosts").size(), c.post_searches);
        EXPECT_EQ(details_of("source_filter_started").size(), 1u) << "discovery goes on";
    }
}

// Issue #24: the second connection asked again a second after FLOOD_WAIT_300.
TEST_F(DiscoveryItest, TheSecondConnectionWaitsOutAFloodWaitWithTheUsualEvent) {
    auto chans = channels(1, 2, "Эко");
    chans[0]["posts"] = Json::array({{{"id", 1}, {"date", 1765000000}, {"text", "#экология пост"}}});
    chans[1]["posts"] = Json::array({{{"id", 1}, {"date", 1765000100}, {"text", "#экодом пост"}}});
    serve(world_of(chans));
    write_env(dir_ / "data", std::string("ACCOUNT_1_API_ID=12345\nACCOUNT_1_API_HASH=") + API_HASH + "\n");
    sign_in_layer_session();
    fault({{"method", "channels.searchPosts"}, {"error", "FLOOD_WAIT_300"}});

    (void)discover(chats_yaml({"экология", "экодом"}));

    auto wait = details_of("wait");
    ASSERT_EQ(wait.size(), 1u);
    EXPECT_EQ(wait[0]["waitSeconds"], 300);
    EXPECT_EQ(wait[0]["keyword"], "#экология");
    EXPECT_TRUE(wait[0].contains("layer"));
    EXPECT_EQ(waits_near(305.0), 1) << "the wait plus the margin";
    EXPECT_EQ(calls("channels.searchPosts"), (std::vector<std::string>{"FLOOD_WAIT_300", "ok", "ok"}))
        << "the waited hashtag is not asked again; the next one pages on (its second page is empty)";
    EXPECT_EQ(stored().count(2), 1u) << "the stage does not come back empty";
}

TEST_F(DiscoveryItest, ThreeShortWaitsInARowWarnAndSlowTheSearchDown) {
    Json search = {{"эко", ids(1, 2)}, {"био", ids(3, 4)}, {"спа", ids(5, 6)}, {"йога", ids(7, 8)}};
    serve(world_of(channels(1, 8, "Эко"), {{"channel_search", search}}));
    fault({{"method", "contacts.search"}, {"error", "FLOOD_WAIT_3"}, {"times", 3}});
    const Json chats = chats_yaml({"эко", "био", "спа", "йога"});  // NB: no braced lists in the coroutine
    sandbox_test::run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        mtproto::Client client(io.get_executor(), client_options(),
                               std::make_shared<mtproto::MemorySessionStore>(), sandbox_->endpoints());
        telegram::report_floods(client);
        co_await sign_in_by_code(client);
        (void)co_await discovery::discover_chats(client, chats, nullptr, env_);
        co_await client.stop();
    });
    std::vector<app::ProcessEvent> warnings;
    while (auto e = events_->try_get()) {
        if (std::holds_alternative<app::AccountFloodSlowdown>(e->details)) warnings.push_back(*e);
    }
    ASSERT_EQ(warnings.size(), 1u) << "the third short wait, once";
    EXPECT_EQ(warnings[0].stage, "Подключение");
    EXPECT_EQ(warnings[0].level, app::LEVEL_WARNING);
    EXPECT_EQ(warnings[0].message, "Telegram начал ограничивать поиск каналов: замедляем запросы, пауза 8 с");
    // Each query: the pause between units (3 s), the wait (3 + 5 s), then the
    // method's own pause before its next call, doubling.
    EXPECT_EQ(waits(), (std::vector<double>{8.0, 3.0, 2.0, 8.0, 3.0, 4.0, 8.0, 3.0, 8.0}));
    EXPECT_EQ(calls("contacts.search"),
              (std::vector<std::string>{"FLOOD_WAIT_3", "FLOOD_WAIT_3", "FLOOD_WAIT_3", "ok"}));
}

TEST_F(DiscoveryItest, ThePostSearchQuotaRunsOutAndTheStageIsSkippedWithoutAPaidSearch) {
    for (bool layer : {false, true}) {
        SCOPED_TRACE(layer ? "second connection" : "reader session");
        seen_.clear();
        auto chans = channels(1, 4, "Эко");
        const char* tags[] = {"экология", "экодом", "экоферма", "экотуризм"};
        for (int i = 0; i < 4; ++i)
            chans[i]["posts"] =
                Json::array({{{"id", 1}, {"date", 1765000000 + i}, {"text", std::string("#") + tags[i]}}});
        serve(world_of(chans, {{"post_search_quota", {{"total_daily", 3}, {"remains", 2}}}}));
        fs::remove(mtproto::session_file_path(dir_ / "data", discovery::HASHTAG_LAYER_SESSION));
        fs::remove(dir_ / "data" / ".env");
        if (layer) {
            write_env(dir_ / "data",
                      std::string("ACCOUNT_1_API_ID=12345\nACCOUNT_1_API_HASH=") + API_HASH + "\n");
            sign_in_layer_session();
        }
        // Two discovery calls by one reader, whose session keeps what it learnt.
        auto reader_store = std::make_shared<mtproto::MemorySessionStore>();
        std::vector<std::size_t> searches;
        const Json chats = chats_yaml({"экология", "экодом", "экоферма", "экотуризм"});
        sandbox_test::run_client([&](asio::io_context& io) -> asio::awaitable<void> {
            mtproto::Client client(io.get_executor(), client_options(), reader_store, sandbox_->endpoints());
            co_await sign_in_by_code(client);
            sandbox_->faults().clear_calls();
            for (int round = 0; round < 2; ++round) {
                (void)co_await discovery::discover_chats(client, chats, nullptr, env_);
                searches.push_back(calls("channels.searchPosts").size());
            }
            co_await client.stop();
        });
        EXPECT_EQ(searches, (std::vector<std::size_t>{2, 2}))
            << "the free ones, then nothing until they refill";
        for (const auto& outcome : calls("channels.searchPosts")) EXPECT_EQ(outcome, "ok") << "never paid";
        auto skipped = details_of("post_search_quota");
        ASSERT_EQ(skipped.size(), 2u) << "said in both calls";
        EXPECT_EQ(skipped[0]["totalDaily"], 3);
        EXPECT_EQ(skipped[0]["remains"], 0);
        EXPECT_GT(skipped[0]["waitTill"].get<std::int64_t>(), 0);
        EXPECT_EQ(details_of("source_filter_started").size(), 2u) << "discovery goes on";
    }
}

// Each case lacks one thing that the second connection needs, while the other is in place.
// Discovery must then fall back to the reader session instead of skipping the hashtag.
TEST_F(DiscoveryItest, WithoutCredentialsOrASignedSessionTheReaderSearchesHashtags) {
    struct Case {
        const char* name;
        const char* data_env;  // .env of the data directory
        bool signed_session;
    };
    const std::string good = std::string("ACCOUNT_1_API_ID=12345\nACCOUNT_1_API_HASH=") + API_HASH + "\n";
    for (const Case& c :
         {Case{"no credentials", "", true},
          Case{"API ID not a whole number", "ACCOUNT_1_API_ID=12x45\nACCOUNT_1_API_HASH=abc\n", true},
          Case{"session not signed in", good.c_str(), false}}) {
        SCOPED_TRACE(c.name);
        auto chans = channels(1, 1, "Экология");
        chans[0]["posts"] = Json::array({{{"id", 1}, {"date", 1765000000}, {"text", "#экология пост"}}});
        serve(world_of(chans));
        const fs::path session = mtproto::session_file_path(dir_ / "data", discovery::HASHTAG_LAYER_SESSION);
        // Removes the previous case's session file, which may be signed in and would hide the
        // difference between the cases.
        fs::remove(session);
        if (c.signed_session)
            sign_in_layer_session();
        else
            mtproto::SessionFile{session};
        // Opening the file for writing empties it first, so nothing of the previous case's text
        // remains.
        write_env(dir_ / "data", c.data_env);
        seen_.clear();

        (void)discover(chats_yaml({"экология"}));
        EXPECT_TRUE(details_of("hashtag_layer_started").empty());
        auto started = details_of("keyword_started");
        // One start is for the word and one for its hashtag. Without a "layer" entry the hashtag's
        // event comes from the reader session.
        ASSERT_EQ(started.size(), 2u);
        EXPECT_EQ(started[1]["keyword"], "#экология");
        EXPECT_FALSE(started[1].contains("layer"));
        EXPECT_EQ(calls("channels.searchPosts").size(), 1u) << "one page on the reader session";
    }
}

TEST_F(DiscoveryItest, SecondConnectionPagesThroughPostsUntilAChannelHasNoHash) {
    struct Case {
        const char* name;
        const char* layer_phone;
        std::size_t resolves;
    };
    // The reader looks the four channels up afterwards. Hashes are the
    // account's: a second session of the reader's own account hands them
    // over, so only the min channel is resolved; another account's are of no
    // use to the reader.
    for (const Case& c : {Case{"same account", PHONE, 1}, Case{"another account", "+79161234568", 4}}) {
        SCOPED_TRACE(c.name);
        seen_.clear();
        // A fresh pacer for each case makes the waits counted below belong to this case alone.
        // TearDown still restores the pacer that was there before the test.
        pacer_ = std::make_shared<base::VirtualPacer>();
        base::set_pacer(pacer_);
        // Pages of 2 posts. #экология: 5 posts over three channels, so three pages
        // and a fourth that comes back empty. #экодом: the first page ends on a
        // min channel's post, whose missing hash ends the paging.
        auto chans = channels(1, 4, "Эко");
        for (int i = 0; i < 3; ++i) {
            chans[i]["posts"] = Json::array();
            // The first channel gets three posts and the next two get one each, five in all. The
            // dates differ from post to post, so their order is definite.
            for (int k = 1; k <= (i == 0 ? 3 : 1); ++k) {
                chans[i]["posts"].push_back({{"id", k},
                                             {"date", 1765000000 + i * 10 + k},
                                             {"text", "#экология  пост\n" + std::to_string(k)}});
            }
        }
        chans[3]["min"] = true;
        chans[3]["posts"] = Json::array({{{"id", 1}, {"date", 1765000900}, {"text", "#экодом у нас"}},
                                         {{"id", 2}, {"date", 1765000800}, {"text", "#экодом снова"}},
                                         {{"id", 3}, {"date", 1765000700}, {"text", "#экодом ещё"}}});
        // Older than the three #экодом posts of the min channel, so it falls on the second page.
        // Four posts match the tag, but only the first two are read.
        chans[0]["posts"].push_back({{"id", 9}, {"date", 1765000100}, {"text", "#экодом и у нас"}});
        Json other = reader_user();
        // A second account that differs only in id and phone. It keeps the same code, so
        // sign_in_by_code works for both.
        other["id"] = 7102;
        other["phone"] = "+79161234568";
        serve(world_of(chans, {{"post_search_page", 2}, {"users", Json::array({reader_user(), other})}}));
        // Only the older key names, and only in the application root's .env.
        write_env(dir_ / "root", std::string("TELEGRAM_API_ID=12345\nTELEGRAM_API_HASH=") + API_HASH + "\n");
        // Otherwise the session of the previous case's account would still be in the file.
        fs::remove(mtproto::session_file_path(dir_ / "data", discovery::HASHTAG_LAYER_SESSION));
        sign_in_layer_session(c.layer_phone);

        (void)discover(chats_yaml({"экология", "экодом"}));

        EXPECT_EQ(details_of("hashtag_layer_started").size(), 1u);
        EXPECT_EQ(details_of("hashtag_layer_started")[0]["hashtags"], 2);
        std::vector<Json> finished;
        for (const auto& d : details_of("keyword_finished")) {
            // The reader's keyword queries also report "keyword_finished"; only the events of the
            // second connection carry "layer".
            if (d.contains("layer")) finished.push_back(d);
        }
        ASSERT_EQ(finished.size(), 2u);
        EXPECT_EQ(finished[0]["keyword"], "#экология");
        EXPECT_EQ(finished[0]["rawResults"], 5);
        EXPECT_EQ(finished[0]["found"], 3);
        EXPECT_EQ(finished[1]["keyword"], "#экодом");
        EXPECT_EQ(finished[1]["rawResults"], 2) << "only the first page";
        // Pages of 2, 2 and 1 posts and an empty one for the first hashtag, then a single page for
        // the second.
        EXPECT_EQ(calls("channels.searchPosts").size(), 4u + 1u);
        // Four pages have three gaps between them. The second hashtag adds none, as its paging
        // ends after one page.
        EXPECT_EQ(waits_near(0.35), 3) << "between pages";
        EXPECT_EQ(waits_near(1.15), 1) << "between hashtags";
        EXPECT_EQ(calls("contacts.resolveUsername").size(), c.resolves);
    }
}

TEST_F(DiscoveryItest, OlderReplyLayoutOfThePostSearchDecodes) {
    auto chans = channels(1, 1, "Экология");
    chans[0]["linked_chat"] = 90;
    chans[0]["posts"] =
        Json::array({{{"id", 1}, {"date", 1765000000}, {"text", "#экология пост"}, {"replies", 14}}});
    Json group = channel(90, "Обсуждение", 50);
    group["kind"] = "supergroup";
    chans.push_back(group);
    // Makes the sandbox answer the post search in the older layout. The test passes only if the
    // client can decode that reply as well.
    serve(world_of(chans, {{"older_layout_search", true}}));

    EXPECT_EQ(discover(chats_yaml({"экология"})), 1);
    auto finished = details_of("keyword_finished");
    // The first finished query is the word and the second its hashtag. The hashtag's single post
    // leads to channel 1, which the word query has no results for.
    ASSERT_EQ(finished.size(), 2u);
    EXPECT_EQ(finished[1]["found"], 1);
    EXPECT_EQ(finished[1]["rawResults"], 1);
}

TEST_F(DiscoveryItest, AStopMidCallStoresNothingAndKeepsEarlierChats) {
    Json search = {{"эко", ids(1, 3)}, {"био", ids(4, 6)}, {"спа", ids(7, 9)}};
    serve(world_of(channels(1, 9, "Эко"), {{"channel_search", search}}));
    ASSERT_EQ(discover(chats_yaml({"эко"})), 3);

    fault({{"method", "contacts.search"}, {"after", 1}, {"action", "no_answer"}});
    sandbox_->faults().clear_calls();
    asio::io_context io;
    mtproto::Client client(io.get_executor(), client_options(),
                           std::make_shared<mtproto::MemorySessionStore>(), sandbox_->endpoints());
    std::exception_ptr failure;
    bool done = false;
    // NB: built outside the coroutine; GCC 12 miscompiles braced lists inside one.
    const Json chats = chats_yaml({"эко", "био", "спа"});
    auto task = [&]() -> asio::awaitable<void> {
        co_await sign_in_by_code(client);
        (void)co_await discovery::discover_chats(client, chats, nullptr, env_);
    };
    auto handle = base::spawn_cancellable(io.get_executor(), task(), [&](std::exception_ptr e) {
        failure = e;
        done = true;
        asio::co_spawn(io, client.stop(), [&](std::exception_ptr) { io.stop(); });
    });
    std::thread loop([&] { io.run(); });
    for (int i = 0; i < 1000 && calls("contacts.search").size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls("contacts.search").back(), "no_answer");
    handle->cancel();
    loop.join();

    ASSERT_TRUE(done);
    EXPECT_TRUE(base::is_cancellation(failure));
    auto kept = stored();
    EXPECT_EQ(kept.size(), 3u) << "the first call's chats stay, the stopped one stored nothing";
    EXPECT_FALSE(kept.count(4));
}

TEST_F(DiscoveryItest, GeneratedWorldEndToEnd) {
    std::ifstream in(ZENTRIK_DATA_DIR "/discovery_world_300.json");
    std::stringstream text;
    text << in.rdbuf();
    serve(base::parse_json(text.str()));
    env_.run_id = store::create_search_run().id;
    const int found = discover(chats_yaml({"психолог", "коуч", "логопед"}), 30);

    EXPECT_GT(found, 0);
    EXPECT_LE(found, 30);
    auto chats = stored();
    EXPECT_EQ(static_cast<int>(chats.size()), found);
    for (const auto& [id, chat] : chats) {
        SCOPED_TRACE(*chat.title);
        EXPECT_GE(chat.members_count.value_or(0) == 0 ? 200 : *chat.members_count, 200);
        auto keywords = store::parse_discovery_keywords(chat.discovery_keywords);
        EXPECT_FALSE(keywords.empty());
        EXPECT_TRUE(std::is_sorted(keywords.begin(), keywords.end()));
    }
    auto st = statuses();
    EXPECT_EQ(st.front(), "expanded");
    EXPECT_EQ(st[1], "limit");
    EXPECT_EQ(st.back(), "selected");
    EXPECT_EQ(details_of("source_filter_finished").at(0)["selected"], found);
    const auto full = calls("channels.getFullChannel").size();
    EXPECT_GT(full, 0u);
    EXPECT_LT(calls("contacts.resolveUsername").size(), full / 4 + 1) << "known channels are read directly";

    // The run keeps what each search unit found, kept and dropped, and every
    // candidate the classifier dropped with the classifier's reason.
    const auto units = store::list_search_units(dir_ / "data" / "korvana.db", *env_.run_id);
    ASSERT_FALSE(units.empty());
    std::int64_t kept = 0;
    for (const auto& u : units) {
        SCOPED_TRACE(u.unit);
        EXPECT_EQ(u.kind, u.unit.front() == '#' ? "hashtag" : "query");
        EXPECT_LE(u.kept + u.dropped, u.found);
        kept += u.kept;
    }
    EXPECT_GE(kept, found) << "every stored source was kept by some unit";
    const auto sources = store::list_run_sources(dir_ / "data" / "korvana.db", *env_.run_id);
    EXPECT_EQ(static_cast<std::int64_t>(sources.size()),
              details_of("source_filter_finished").at(0)["available_drop"].get<std::int64_t>());
    for (const auto& src : sources) {
        EXPECT_EQ(src.reason_code, "dropped");
        EXPECT_GT(src.reason.size(), std::string("отброшен при отборе: ").size()) << src.title;
    }
}

}  // namespace

TEST_F(DiscoveryItest, PublicGroupsAreTakenWhenAskedForAndADiscussionGroupIsLeftToItsChannel) {
    Json group = channel(11, "Психологи Казани — чат", 3000, "kazan_psy_chat");
    group["kind"] = "supergroup";
    group["about"] = "Чат для тех, кто ищет психолога в Казани";
    group["posts"] = Json::array({{{"id", 1},
                                   {"date", 1765000000},
                                   {"from_user", 7101},
                                   {"text", "Посоветуйте хорошего психолога, пожалуйста"}}});
    Json small_group = channel(12, "Психологи малый чат", 50, "small_psy_chat");
    small_group["kind"] = "supergroup";
    Json with_discussion = channel(13, "Психолог о тревоге", 2000, "psy_channel");
    with_discussion["linked_chat"] = 14;
    Json discussion = channel(14, "Психолог о тревоге — обсуждение", 2000, "psy_channel_chat");
    discussion["kind"] = "supergroup";
    serve(world_of({group, small_group, with_discussion, discussion},
                   {{"channel_search", {{"психолог", ids(11, 14)}}}}));

    for (bool groups : {false, true}) {
        SCOPED_TRACE(groups ? "with groups" : "channels only");
        env_.include_groups = groups;
        discover(chats_yaml({"психолог"}));
        auto chats = stored();
        EXPECT_EQ(chats.count(11), groups ? 1u : 0u);
        if (groups) {
            EXPECT_EQ(chats[11].chat_type, store::CHAT_SUPERGROUP);
            // Its messages stand in for posts when it is classified.
            EXPECT_EQ(calls("messages.getHistory").size(), 1u);
        }
        EXPECT_EQ(chats.count(12), 0u) << "too few members";
        EXPECT_EQ(chats.count(13), 1u);
        EXPECT_EQ(chats.at(13).chat_type, "channel");
        EXPECT_EQ(chats.count(14), 0u) << "read through its channel's comments";
    }
}
