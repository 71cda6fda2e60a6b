#include "discovery/candidates.h"
#include "discovery/discovery_limits.h"
#include "discovery/search_expansion.h"
#include "discovery/telegram_chat.h"

#include "mtproto/tl/codec.h"

#include "base/json.h"
#include "base/text.h"

#include <gtest/gtest.h>

namespace discovery {
namespace {

using Ids = std::vector<std::int64_t>;
using Kind = TelegramChat::Kind;

// Builds a chat that passes the filter unless the member count is too low. An empty title is
// replaced by a default one, so a test that needs an untitled channel must clear the field
// afterwards.
TelegramChat channel(std::int64_t id, std::optional<long long> members = std::nullopt,
                     std::string title = "") {
    TelegramChat c;
    c.kind = Kind::Channel;
    c.id = id;
    c.title = title.empty() ? "Канал " + std::to_string(id) : title;
    c.username = "chan" + std::to_string(id);
    c.broadcast = true;
    c.participants_count = members;
    return c;
}

TEST(UpsertCandidate, RejectsWhatIsNotABroadcastChannelOfEnoughMembers) {
    CandidatePool pool;
    Buckets buckets;
    TelegramChat supergroup = channel(1, 5000);
    supergroup.broadcast = false;
    supergroup.megagroup = true;
    TelegramChat group = channel(2, 5000);
    group.kind = Kind::Chat;
    TelegramChat forbidden = channel(3);
    forbidden.kind = Kind::ChannelForbidden;
    struct Case {
        const char* name;
        TelegramChat chat;
        bool accepted;
    };
    // The member limit is inclusive: 199 is refused and 200 accepted. A missing count or a count
    // of 0 is read as unknown, not as too small, so both pass.
    const std::vector<Case> cases{
        {"supergroup", supergroup, false},       {"basic group", group, false},
        {"forbidden channel", forbidden, false}, {"150 members", channel(4, 150), false},
        {"199 members", channel(5, 199), false}, {"200 members", channel(6, 200), true},
        {"unreported count", channel(7), true},  {"count 0", channel(8, 0), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(_upsert_channel_candidate(pool, buckets, "психолог", {"психолог"}, c.chat), c.accepted);
        EXPECT_EQ(pool.contains(c.chat.id), c.accepted);
    }
    // The pool and buckets are shared by all cases, so this also shows that refused chats leave no
    // id behind and accepted ones keep the order in which they were seen.
    EXPECT_EQ(*buckets.find("психолог"), (Ids{6, 7, 8}));
}

TEST(UpsertCandidate, ChatsAsTheTelegramLibraryDecodesThem) {
    using mtproto::tl::make;
    using mtproto::tl::Object;
    using mtproto::tl::Value;
    // Starts from the fields that each channel here needs and lets a case add its own flags, names
    // and counts on top.
    auto channel_object = [](std::int64_t id, std::initializer_list<mtproto::tl::Field> extra) {
        Object o = make("channel", {{"id", id},
                                    {"title", "Канал " + std::to_string(id)},
                                    {"photo", make("chatPhotoEmpty")},
                                    {"date", 1700000000}});
        for (const auto& [k, v] : extra) o.set(k, v);
        return o;
    };
    // The first entry lacks the active flag, so it must be passed over and new_name chosen.
    const Value::Vector collectible{make("username", {{"username", "old_name"}}),
                                    make("username", {{"active", true}, {"username", "new_name"}})};
    struct Case {
        const char* name;
        Object chat;
        bool accepted;
        std::string username;
        long long members;
    };
    const std::vector<Case> cases{
        {"broadcast channel",
         channel_object(11, {{"broadcast", true},
                             {"access_hash", std::int64_t{77}},
                             {"username", "psy_channel"},
                             {"participants_count", 4200}}),
         true, "psy_channel", 4200},
        {"first active collectible username",
         channel_object(12, {{"broadcast", true}, {"usernames", collectible}}), true, "new_name", 0},
        {"min channel without hash or count", channel_object(13, {{"broadcast", true}, {"min", true}}), true,
         "", 0},
        {"supergroup", channel_object(14, {{"megagroup", true}, {"participants_count", 9000}}), false, "", 0},
        {"150 subscribers", channel_object(15, {{"broadcast", true}, {"participants_count", 150}}), false, "",
         0},
        {"forbidden channel",
         make("channelForbidden", {{"broadcast", true},
                                   {"id", std::int64_t{16}},
                                   {"access_hash", std::int64_t{1}},
                                   {"title", "Закрытый"}}),
         false, "", 0},
        {"basic group",
         make("chat", {{"id", std::int64_t{17}},
                       {"title", "Группа"},
                       {"photo", make("chatPhotoEmpty")},
                       {"participants_count", 500},
                       {"date", 1700000000},
                       {"version", 1}}),
         false, "", 0},
        {"empty chat", make("chatEmpty", {{"id", std::int64_t{18}}}), false, "", 0},
    };
    CandidatePool pool;
    Buckets buckets;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Through the wire and back: the fields as the library hands them over.
        const Object decoded = mtproto::tl::decode(mtproto::tl::encode(c.chat));
        const TelegramChat chat = telegram_chat_from_tl(decoded);
        EXPECT_EQ(_upsert_channel_candidate(pool, buckets, "психолог", {}, chat), c.accepted);
        // A refused chat has no pool entry to look at.
        if (!c.accepted) continue;
        const ChannelCandidate* got = pool.find(chat.id);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->username, c.username);
        EXPECT_EQ(got->members_count, c.members);
        EXPECT_EQ(got->title, "Канал " + std::to_string(chat.id));
    }
    // An access hash is kept when the chat carried one and stays empty otherwise. A made-up 0
    // would look like a usable hash to later code.
    EXPECT_EQ(pool.find(11)->access_hash, std::optional<std::int64_t>(77));
    EXPECT_FALSE(pool.find(13)->access_hash.has_value());
    // Not a chat at all: nothing to collect.
    EXPECT_EQ(telegram_chat_from_tl(make("userEmpty", {{"id", std::int64_t{19}}})).kind, Kind::ChatEmpty);
}

// One channel is seen five times under three keys. Title, username and member count stay as first
// seen, while keywords, posts and reply figures accumulate over the sightings.
TEST(UpsertCandidate, MergesLaterSightingsAndCountsActivity) {
    CandidatePool pool;
    Buckets buckets;
    buckets.add_bucket("психолог");
    buckets.add_bucket("#семейныйпсихолог");
    TelegramChat first = channel(10, 300, "Первое имя");
    TelegramChat later = channel(10, 9000, "Другое имя");
    later.username = "other";
    // Longer than the 900 characters kept of a post, so the cut is visible in the expected posts
    // below.
    const std::string long_post = std::string(1000, 'a');
    EXPECT_TRUE(
        _upsert_channel_candidate(pool, buckets, "психолог", {"психолог"}, first, "пост  \n один", 10));
    EXPECT_TRUE(_upsert_channel_candidate(pool, buckets, "#семейныйпсихолог", {"семейный психолог"}, later,
                                          "пост один", 0));
    EXPECT_TRUE(_upsert_channel_candidate(pool, buckets, "#семейныйпсихолог", {"семейный психолог"}, later,
                                          long_post, 500));
    // A blank post and a negative reply count are accepted but add nothing to the posts or the
    // activity.
    EXPECT_TRUE(_upsert_channel_candidate(pool, buckets, "#семейныйпсихолог", {}, later, "   ", -4));
    EXPECT_TRUE(_upsert_channel_candidate(pool, buckets, "новый ключ", {}, later));

    ASSERT_EQ(pool.size(), 1u);
    const ChannelCandidate& c = *pool.find(10);
    EXPECT_EQ(c.title, "Первое имя");
    EXPECT_EQ(c.username, "chan10");
    EXPECT_EQ(c.members_count, 300);
    // The bucket key is stored along with the keywords passed in: "новый ключ" came only as a key
    // and is still listed.
    EXPECT_EQ(c.keywords,
              (std::set<std::string>{"#семейныйпсихолог", "новый ключ", "психолог", "семейный психолог"}));
    // Whitespace is collapsed before comparing, so "пост  \n один" and "пост один" count as one
    // post.
    EXPECT_EQ(c.posts, (std::vector<std::string>{"пост один", std::string(900, 'a')}));
    // 310 is 10 + 0 + 300 + 0: the post with 500 replies adds only 300 to the activity, so one
    // busy post cannot dominate. The maximum below keeps the full 500.
    EXPECT_EQ(c.activity_score, 310);
    EXPECT_EQ(c.max_post_replies, 500);
    // Only the posts with 10 and 500 replies count; those with 0 and -4 do not.
    EXPECT_EQ(c.posts_with_replies, 2);
    EXPECT_EQ(*buckets.find("психолог"), Ids{10});
    EXPECT_EQ(*buckets.find("#семейныйпсихолог"), Ids{10});
    // A key that was not registered beforehand gets its own bucket, placed after the existing
    // ones.
    ASSERT_EQ(buckets.size(), 3u);
    EXPECT_EQ(buckets.all()[2].key, "новый ключ");

    // With no title the id is used, although this chat does have the username chan11.
    TelegramChat untitled = channel(11);
    untitled.title.clear();
    _upsert_channel_candidate(pool, buckets, "психолог", {}, untitled);
    EXPECT_EQ(pool.find(11)->title, "11");
}

TEST(Limits, SourceLimitPoolAndRequestSize) {
    struct SourceCase {
        base::Json input;
        int expected;
    };
    // Unusable input and 0 give the default of 50, and other numbers are held between 10 and 500.
    // A fractional number is cut, 12.7 to 12, but the string "12.5" is not a whole number and
    // gives the default.
    const std::vector<SourceCase> sources{
        {nullptr, 50},  {0, 50},     {"abc", 50}, {"", 50}, {5, 10},      {"120", 120},
        {" 120 ", 120}, {1000, 500}, {12.7, 12},  {-3, 10}, {"12.5", 50}, {base::Json::array(), 50}};
    for (const auto& c : sources) EXPECT_EQ(_safe_total_source_limit(c.input), c.expected) << c.input.dump();

    // Small totals get 80 spare candidates (10 gives 90, 50 gives 130), 100 gets twice as many,
    // and the pool ends at 500, so a total of 300 does not reach 600.
    const std::vector<std::pair<int, int>> pools{{10, 90}, {50, 130}, {100, 200}, {300, 500}, {500, 500}};
    for (const auto& [total, pool] : pools) EXPECT_EQ(_candidate_pool_limit(total), pool) << total;

    struct RequestCase {
        int total;
        std::size_t units;
        int expected;
    };
    // The values fit an even share rounded up plus 20, but no more than the total: 130 over 4
    // units is 33 + 20 = 53, while 10 over 3 would be 24 and is held at 10. Zero units behave like
    // one, which avoids a division by zero.
    const std::vector<RequestCase> requests{{500, 40, 33}, {130, 4, 53},   {90, 1, 90},
                                            {90, 0, 90},   {130, 100, 22}, {10, 3, 10}};
    for (const auto& c : requests)
        EXPECT_EQ(_request_limit_per_keyword(c.total, c.units), c.expected) << c.total << "/" << c.units;
}

// The arguments are the requested total, the number of channel queries and the number of hashtags.
// Hashtags get 30% of the pool and channel queries the rest: 500 splits into 150 and 350, and 130
// into 39 and 91. Without hashtags nothing is set aside. The request size counts both kinds of
// query, so 24 + 16 = 40 units give 33.
TEST(Limits, OneDiscoveryCall) {
    const auto a = discovery_limits(300, 24, 16);
    EXPECT_EQ(a.total_limit, 300);
    EXPECT_EQ(a.pool_limit, 500);
    EXPECT_EQ(a.search_limit, 33);
    EXPECT_EQ(a.hashtag_pool_target, 150);
    EXPECT_EQ(a.channel_pool_limit, 350);
    const auto b = discovery_limits(nullptr, 2, 2);
    EXPECT_EQ(b.total_limit, 50);
    EXPECT_EQ(b.pool_limit, 130);
    EXPECT_EQ(b.search_limit, 53);
    EXPECT_EQ(b.hashtag_pool_target, 39);
    EXPECT_EQ(b.channel_pool_limit, 91);
    const auto c = discovery_limits(nullptr, 3, 0);
    EXPECT_EQ(c.hashtag_pool_target, 0);
    EXPECT_EQ(c.channel_pool_limit, 130);
}

// A candidate with an id and no decision, enough where only the pool's size matters.
ChannelCandidate bare(std::int64_t id) {
    ChannelCandidate c;
    c.telegram_id = id;
    return c;
}

TEST(Limits, PoolLimitReachedAndItsEvent) {
    CandidatePool pool;
    EXPECT_FALSE(_candidate_limit_reached(pool, 0));
    pool.insert(bare(1));
    EXPECT_TRUE(_candidate_limit_reached(pool, 0));
    EXPECT_TRUE(_candidate_limit_reached(pool, std::nullopt));
    EXPECT_FALSE(_candidate_limit_reached(pool, 2));
    pool.insert(bare(2));
    pool.insert(bare(3));

    app::EventBus bus;
    _emit_candidate_limit_reached(pool, 2, bus);
    const auto events = bus.history();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].stage, "Поиск");
    EXPECT_EQ(events[0].level, "info");
    EXPECT_EQ(events[0].count, 2);
    EXPECT_EQ(events[0].message, "Подготовили достаточно вариантов для отбора: 2 из 2");
    EXPECT_EQ(
        base::dump_json(details_json(events[0])),
        R"({"kind": "source_search", "status": "candidate_limit_reached", "foundTotal": 2, "totalLimit": 2})");
}

// Positions count from one, and spaces and letter case are ignored on both sides. An unknown
// keyword gives 1 here, and so does an empty list, so the result alone does not tell whether the
// keyword was found.
TEST(UserKeywordIndex, TrimmedCaselessPosition) {
    EXPECT_EQ(_user_keyword_index({"психолог", "Коуч "}, " коуч"), 2u);
    EXPECT_EQ(_user_keyword_index({"психолог"}, "юрист"), 1u);
    EXPECT_EQ(_user_keyword_index({}, "юрист"), 1u);
}

// A pool with decisions set directly, as discovery sets them after classification.
struct Fixture {
    CandidatePool pool;
    Buckets buckets;

    // Returns the pooled candidate so that a test can set further fields in place. The tests use
    // each reference before the next add, so they do not rely on it surviving another insert. Rank
    // 0 is for takes and drops; 1 to 3 are the reserve levels, from strong to weak.
    ChannelCandidate& add(std::int64_t id, const std::string& status, int score, int rank = 0,
                          const std::string& title = "") {
        ChannelCandidate c;
        c.telegram_id = id;
        c.title = title.empty() ? "c" + std::to_string(id) : title;
        SourceDecision d;
        d.status = status;
        d.score = score;
        d.reserve_rank = rank;
        d.reserve_level = rank == 1 ? "Высокий" : rank == 2 ? "Средний" : rank == 3 ? "Слабый" : "";
        c.decision = d;
        return pool.insert(std::move(c));
    }
    // The order of the ids is kept as the order of discovery, which decides between candidates
    // that are equal in every sort element.
    void bucket(const std::string& key, const Ids& ids) {
        buckets.add_bucket(key);
        for (auto id : ids) buckets.add(key, id);
    }
};

// Each candidate differs from the others in one element, in the order of the test's name. Number 4
// comes last despite its score of 99, because rank is compared before score. Number 3 leads by
// score and 2 by activity, then 7, 8 and 9 by replies, posts with replies and members, and the
// others by title.
TEST(Ranking, SortKeyOrdersByRankScoreActivityRepliesPostsMembersTitle) {
    Fixture f;
    f.add(1, "take", 92).activity_score = 5;
    f.add(2, "take", 92).activity_score = 50;
    f.add(3, "take", 95);
    f.add(4, "reserve", 99, 1);
    f.add(5, "take", 92, 0, "Б").activity_score = 5;
    auto& six = f.add(6, "take", 92, 0, "а");
    six.activity_score = 5;
    auto& seven = f.add(7, "take", 92, 0, "я");
    seven.activity_score = 5;
    seven.max_post_replies = 9;
    auto& eight = f.add(8, "take", 92, 0, "я");
    eight.activity_score = 5;
    eight.posts_with_replies = 2;
    auto& nine = f.add(9, "take", 92, 0, "я");
    nine.activity_score = 5;
    nine.members_count = 10000;
    f.add(10, "take", 92, 0, "c1").activity_score = 5;  // equal to 1 in every element: keeps bucket order
    ChannelCandidate undecided;
    undecided.telegram_id = 11;
    undecided.title = "zz";
    f.pool.insert(undecided);
    // Id 1 is listed twice but may appear only once in the ranking.
    f.bucket("q", {4, 1, 10, 2, 3, 5, 6, 7, 8, 9, 1, 11});
    // Every pooled id is let through, so the sort order alone decides the result.
    std::unordered_set<std::int64_t> all;
    for (const auto& c : f.pool) all.insert(c.telegram_id);
    const auto ranked = _ranked_buckets(f.buckets, f.pool, all);
    ASSERT_EQ(ranked.size(), 1u);
    // No decision counts as rank 0 and score 0; "c1" sorts before Cyrillic titles.
    EXPECT_EQ(ranked[0], (Ids{3, 2, 7, 8, 9, 1, 10, 6, 5, 11, 4}));
}

TEST(Ranking, SortKeyTitleIsTheFullLowerCase) {
    // The titles include letters outside ASCII, letters whose lower case differs in length, an
    // empty string and bytes that are not valid UTF-8. The sort key must match base::to_lower for
    // each of them.
    for (const char* title : {"Психолог РЯДОМ", "ЁЖ и Ѐ", "Straße İSTANBUL", "ǅ Ω", "", "\xFF\xD0"}) {
        ChannelCandidate c;
        c.title = title;
        EXPECT_EQ(_candidate_sort_key(c).title, base::to_lower(title)) << title;
    }
}

TEST(Ranking, RoundRobinAcrossBuckets) {
    // The second bucket also starts with 1, which is already taken, so it moves on to 20 in the
    // same round instead of losing its turn. The next round continues with 2 from the first
    // bucket.
    const RankedBuckets ranked{{1, 2, 3}, {1, 20}, {30}};
    EXPECT_EQ(_balanced_candidate_ids(ranked, 4), (Ids{1, 20, 30, 2}));
    EXPECT_EQ(_balanced_candidate_ids(ranked, 100), (Ids{1, 20, 30, 2, 3}));
    EXPECT_EQ(_balanced_candidate_ids(ranked, 0), Ids{});
    EXPECT_EQ(_balanced_candidate_ids({{}, {}}, 5), Ids{});
    EXPECT_EQ(_balanced_candidate_ids({}, 5), Ids{});
}

TEST(Selection, TakesFirstThenReservesByLevel) {
    Fixture f;
    // 4 takes and 10 reserves over two buckets; a limit of 10.
    for (std::int64_t id = 1; id <= 4; ++id) f.add(id, "take", 92);
    const int ranks[] = {3, 2, 1, 3, 2, 1, 3, 2, 1, 3};
    for (std::int64_t id = 11; id <= 20; ++id) f.add(id, "reserve", 50, ranks[id - 11]);
    f.add(99, "drop", 0);
    f.bucket("a", {11, 1, 12, 2, 13, 14, 15, 99});
    f.bucket("b", {16, 3, 17, 4, 18, 19, 20, 1});
    const auto [ids, summary] = _select_source_candidates(f.pool, f.buckets, 10);
    // Takes round-robin: a gives 1, b gives 3, then 2 and 4. Reserves ranked
    // a = [13, 12, 15, 11, 14], b = [16, 19, 18, 17, 20], then round-robin.
    EXPECT_EQ(ids, (Ids{1, 3, 2, 4, 13, 16, 12, 19, 15, 18}));
    EXPECT_EQ(summary.selected_take, 4);
    EXPECT_EQ(summary.selected_reserve, 6);
    EXPECT_EQ(summary.available_take, 4);
    EXPECT_EQ(summary.available_reserve, 10);
    EXPECT_EQ(summary.available_drop, 1);
    EXPECT_EQ(summary.available_reserve_high, 3);
    EXPECT_EQ(summary.available_reserve_medium, 3);
    EXPECT_EQ(summary.available_reserve_low, 4);
    EXPECT_EQ(summary.unused_reserve, 4);
    EXPECT_EQ(base::dump_json(to_json(summary)),
              R"({"selected_take": 4, "selected_reserve": 6, "available_take": 4, "available_reserve": 10, )"
              R"("available_drop": 1, "available_reserve_high": 3, "available_reserve_medium": 3, )"
              R"("available_reserve_low": 4, "unused_reserve": 4})");
}

TEST(Selection, EnoughTakesLeaveReservesUnusedAndSharedCandidatesCountOnce) {
    Fixture f;
    // Scores rise with the id, 81 to 92, so each bucket's ranking is simply its ids from high to
    // low.
    for (std::int64_t id = 1; id <= 12; ++id) f.add(id, "take", 80 + static_cast<int>(id));
    f.add(50, "reserve", 68, 1);
    f.add(51, "reserve", 52, 3);
    f.bucket("q1", {12, 1, 2, 3, 50});
    f.bucket("q2", {12, 4, 5, 6});
    f.bucket("#h", {12, 7, 8, 9, 10, 11, 51});
    const auto [ids, summary] = _select_source_candidates(f.pool, f.buckets, 10);
    // 12 is the best of all three buckets and is taken once; the others move on.
    EXPECT_EQ(ids, (Ids{12, 6, 11, 3, 5, 10, 2, 4, 9, 1}));
    // Reserves only fill places that the takes leave free. Twelve takes cover the limit of 10, so
    // both reserves stay unused, even the strong one.
    EXPECT_EQ(summary.selected_reserve, 0);
    EXPECT_EQ(summary.unused_reserve, summary.available_reserve);
    EXPECT_EQ(summary.available_reserve, 2);

    Fixture few;
    few.add(1, "take", 90);
    few.bucket("q", {1});
    // With fewer candidates than the limit the result is just shorter.
    const auto [short_ids, short_summary] = _select_source_candidates(few.pool, few.buckets, 50);
    EXPECT_EQ(short_ids, Ids{1});
    EXPECT_EQ(short_summary.available_drop, 0);
}

}  // namespace
}  // namespace discovery
