// The enrichment step against the in-process sandbox: which candidates are
// looked up, in which order, what a lookup adds, and what a failed one leaves.
#include "control.h"
#include "discovery/chat_finder.h"

#include "base/pacer.h"
#include "mtproto/reads.h"
#include "sandbox_direct.h"

using base::Json;
using discovery::CandidatePool;
using discovery::ChannelCandidate;

namespace {

// The "about" text is built from the title, so a description that came from a lookup can be told
// apart from the one a candidate started with. An empty username leaves the key out instead of
// storing an empty string.
Json channel(std::int64_t id, const std::string& title, int members, const std::string& username) {
    Json c = {{"id", id}, {"title", title}, {"members", members}, {"about", "Описание " + title}};
    if (!username.empty()) c["username"] = username;
    return c;
}

ChannelCandidate candidate(std::int64_t id, const std::string& title, long long members,
                           const std::string& username, std::vector<std::string> posts = {}) {
    ChannelCandidate c;
    c.telegram_id = id;
    c.title = title;
    c.members_count = members;
    c.username = username;
    c.posts = std::move(posts);
    // A marker: a test that still finds this text knows the lookup did not overwrite the
    // description.
    c.description = "прежнее";
    return c;
}

// The world is read while the fixture is being built, so pinned posts and the search index have to
// be in the JSON beforehand. Faults can be added later, through the board that the api was given.
struct Fixture {
    explicit Fixture(const Json& world)
        : api(sandbox::World::from_json(world), faults, {{1, "127.0.0.1", 1}, {2, "127.0.0.1", 2}}) {
        // The current pacer is saved before it is replaced, so the destructor can put it back and
        // later tests do not inherit this one.
        old = base::current_pacer();
        base::set_pacer(pacer);
    }
    ~Fixture() { base::set_pacer(old); }
    // The search reply that put the channels into the peer cache.
    void search(const std::string& q) {
        sandbox_test::run_sync(
            [&]() -> asio::awaitable<void> { (void)co_await mtproto::search_contacts(client, q, 100); });
        // Drops the record of the search itself, so later counts cover only what enrichment
        // called.
        faults.clear_calls();
    }
    void enrich(CandidatePool& pool, long long limit) {
        sandbox_test::run_sync([&]() -> asio::awaitable<void> {
            co_await discovery::_enrich_candidate_descriptions(client, pool, limit);
        });
    }
    // Returns the outcomes of one method in call order: "ok" or the error name, such as
    // "FLOOD_WAIT_9".
    std::vector<std::string> calls(const std::string& method) const {
        std::vector<std::string> out;
        for (const auto& c : faults.calls()) {
            if (c.method == method) out.push_back(c.outcome);
        }
        return out;
    }

    // Declaration order matters: members are constructed from top to bottom, api takes faults, and
    // client takes api.
    sandbox::FaultBoard faults;
    sandbox::Api api;
    // 7101 has to match the user id in the world of each test.
    sandbox_test::DirectCaller client{api, 2, 7101};
    std::shared_ptr<base::VirtualPacer> pacer = std::make_shared<base::VirtualPacer>();
    std::shared_ptr<base::Pacer> old;
};

}  // namespace

TEST(Enrichment, LooksUpTheBestCandidatesInOrderAndKeepsFailuresAsTheyWere) {
    auto repeat = [](const char* piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += piece;
        return out;
    };
    const std::string long_pin = repeat("ж", 1200);
    std::vector<Json> chans{channel(1, "Бета", 3000, "beta_ch"), channel(2, "Альфа", 3000, ""),
                            channel(3, "Гамма", 100000, "gamma_ch"), channel(4, "Дельта", 3000, "delta_ch")};
    chans[0]["pinned"] = 5;
    chans[0]["posts"] = Json::array({{{"id", 5}, {"date", 1765000000}, {"media", true}, {"text", long_pin}}});
    chans[1]["pinned"] = 2;
    chans[1]["posts"] = Json::array({{{"id", 2}, {"date", 1765000000}, {"text", "Найденный   пост"}}});
    Fixture f({{"users", Json::array({{{"id", 7101}, {"phone", "+79161234567"}}})},
               {"channels", chans},
               {"channel_search", {{"все", Json::array({1, 2, 3, 4})}}}});
    f.search("все");
    // The second lookup (Гамма, by order) meets a channel that turned private.
    f.faults.add(sandbox::fault_from_json(
        {{"method", "channels.getFullChannel"}, {"after", 1}, {"error", "CHANNEL_PRIVATE"}}));

    CandidatePool pool;
    pool.insert(candidate(1, "Бета", 3000, "beta_ch"));
    pool.insert(candidate(2, "Альфа", 3000, "", {"Найденный пост"}));
    pool.insert(candidate(3, "Гамма", 100000, "gamma_ch"));
    pool.insert(candidate(4, "Дельта", 3000, "delta_ch"));
    f.enrich(pool, 3);

    // Order: with posts first (Альфа), then subscribers (Гамма), then title
    // (Бета before Дельта); the limit leaves Дельта out.
    const ChannelCandidate& alpha = *pool.find(2);
    EXPECT_EQ(alpha.description, "Описание Альфа");
    EXPECT_EQ(alpha.posts, std::vector<std::string>{"Найденный пост"})
        << "the pinned post equals a found one";
    EXPECT_EQ(pool.find(3)->description, "прежнее");
    EXPECT_TRUE(pool.find(3)->posts.empty());
    const ChannelCandidate& beta = *pool.find(1);
    EXPECT_EQ(beta.description, "Описание Бета");
    ASSERT_EQ(beta.posts.size(), 1u);
    EXPECT_EQ(beta.posts[0], repeat("ж", 900)) << "a media caption cut to 900 characters";
    EXPECT_EQ(pool.find(4)->description, "прежнее");
    EXPECT_EQ(f.calls("channels.getFullChannel"), (std::vector<std::string>{"ok", "CHANNEL_PRIVATE", "ok"}));
    EXPECT_TRUE(f.calls("contacts.resolveUsername").empty());
    EXPECT_TRUE(f.pacer->waits().empty());
}

TEST(Enrichment, PausesASecondAfterEveryTwentyFiveLookups) {
    std::vector<Json> chans;
    CandidatePool pool;
    for (int i = 1; i <= 51; ++i) {
        chans.push_back(channel(i, "Канал " + std::to_string(i), 1000 + i, "chan_" + std::to_string(i)));
        pool.insert(candidate(i, "Канал " + std::to_string(i), 1000 + i, "chan_" + std::to_string(i)));
    }
    // Lists all 51 ids so that one search caches them all; the fixture asks for up to 100.
    Json list = Json::array();
    for (int i = 1; i <= 51; ++i) list.push_back(i);
    Fixture f({{"users", Json::array({{{"id", 7101}, {"phone", "+79161234567"}}})},
               {"channels", chans},
               {"channel_search", {{"все", list}}}});
    f.search("все");
    f.enrich(pool, 50);
    EXPECT_EQ(f.calls("channels.getFullChannel").size(), 50u);
    // The pauses fall after lookups 25 and 50, so the second comes even though the limit of 50
    // leaves nothing more to look up.
    EXPECT_EQ(f.pacer->waits(), (std::vector<base::Seconds>{base::Seconds(1.0), base::Seconds(1.0)}));
}

TEST(Enrichment, AFloodWaitIsSleptAndTheNextCandidateStillLookedUp) {
    std::vector<Json> chans{channel(1, "Первый", 3000, "first_ch"), channel(2, "Второй", 2000, "second_ch")};
    Fixture f({{"users", Json::array({{{"id", 7101}, {"phone", "+79161234567"}}})},
               {"channels", chans},
               {"channel_search", {{"все", Json::array({1, 2})}}}});
    f.search("все");
    f.faults.add(
        sandbox::fault_from_json({{"method", "channels.getFullChannel"}, {"error", "FLOOD_WAIT_9"}}));
    CandidatePool pool;
    pool.insert(candidate(1, "Первый", 3000, "first_ch"));
    pool.insert(candidate(2, "Второй", 2000, "second_ch"));
    f.enrich(pool, 10);
    EXPECT_EQ(pool.find(1)->description, "прежнее");
    EXPECT_EQ(pool.find(2)->description, "Описание Второй");
    EXPECT_EQ(f.pacer->waits(), std::vector<base::Seconds>{base::Seconds(14.0)});
    EXPECT_EQ(f.calls("channels.getFullChannel"), (std::vector<std::string>{"FLOOD_WAIT_9", "ok"}));
}
