/*
 * Checks how channels are picked by discovery keyword and by collection time, against a fresh
 * database per test. The channel helper writes rows through the store's own create and update
 * calls, and titles reduces an answer to names. The expectations compare whole ordered lists, so
 * order counts as much as membership. Balanced adds a common set of rows in which those meant to
 * stay out of the main queries carry the newest discovery time, so a missing filter would show at
 * the front of the list.
 */
#include "store/channel_selection.h"

#include "store/db.h"
#include "store/records.h"
#include "store/support/temp_db.h"

#include <gtest/gtest.h>

namespace {

using Selection = testing_store::TempDb;

// Stores an active channel with its keyword array and discovery time as given.
std::int64_t channel(std::int64_t tg, const std::string& title, const std::optional<std::string>& keywords,
                     const std::optional<std::string>& discovered, const std::string& type = "channel",
                     bool active = true, const std::optional<std::string>& parsed = std::nullopt) {
    store::ChatFields f;
    f.title = title;
    f.chat_type = type;
    const auto id = store::get_or_create_chat(tg, f).id;
    // A missing optional is written as an explicit JSON null, so the row ends up with exactly the
    // values asked for, whatever creation put there.
    store::update_chat(tg,
                       {{"discovery_keywords", keywords ? base::Json(*keywords) : base::Json(nullptr)},
                        {"last_discovered_at", discovered ? base::Json(*discovered) : base::Json(nullptr)},
                        {"last_parsed_at", parsed ? base::Json(*parsed) : base::Json(nullptr)},
                        {"is_active", active}});
    return id;
}

std::vector<std::string> titles(const std::vector<store::Chat>& chats) {
    std::vector<std::string> out;
    for (const auto& c : chats) out.push_back(c.title.value_or("?"));
    return out;
}

class Balanced : public Selection {
  protected:
    void SetUp() override {
        Selection::SetUp();
        // By discovery time, newest first, психолог has A, B, D and коуч has C, D. D belongs to
        // both lists but may be returned once only.
        a = channel(1, "A", R"(["психолог"])", "2025-03-07 10:00:00.000000");
        b = channel(2, "B", R"(["психолог"])", "2025-03-06 10:00:00.000000");
        c = channel(3, "C", R"(["коуч"])", "2025-03-05 10:00:00.000000");
        d = channel(4, "D", R"(["психолог", "коуч"])", "2025-02-28 10:00:00.000000");
        // Never selected: other niche, inactive, not a channel, damaged keywords.
        channel(5, "E", R"(["юрист"])", "2025-03-08 10:00:00.000000");
        channel(6, "F", R"(["психолог"])", "2025-03-08 10:00:00.000000", "channel", false);
        channel(7, "G", R"(["коуч"])", "2025-03-08 10:00:00.000000", "group");
        channel(8, "H", R"(["психолог")", "2025-03-08 10:00:00.000000");
    }
    std::int64_t a = 0, b = 0, c = 0, d = 0;
};

TEST_F(Balanced, EveryKeywordTakesItsNewestChannelInTurn) {
    const std::vector<std::string> kws{"психолог", "коуч"};
    // The keywords take turns: психолог gives A, коуч gives C, психолог gives B, and the limit of
    // 3 ends it there. Without a limit D follows as the fourth.
    EXPECT_EQ(titles(store::select_channels_for_keywords(kws, 3)), (std::vector<std::string>{"A", "C", "B"}));
    EXPECT_EQ(titles(store::select_channels_for_keywords(kws)),
              (std::vector<std::string>{"A", "C", "B", "D"}));
    // A limit of zero gives the same full list as no limit.
    EXPECT_EQ(titles(store::select_channels_for_keywords(kws, 0)),
              (std::vector<std::string>{"A", "C", "B", "D"}));
    // A negative limit behaves as 1, not as zero or unlimited.
    EXPECT_EQ(titles(store::select_channels_for_keywords(kws, -4)), (std::vector<std::string>{"A"}));
    EXPECT_EQ(store::count_channels_for_keywords(kws), 4);
    // Only E has юрист and no row has логопед, so a keyword without channels adds nothing.
    EXPECT_EQ(store::count_channels_for_keywords({"юрист", "логопед"}), 1);
    EXPECT_TRUE(store::select_channels_for_keywords({" ", ""}).empty());
}

TEST_F(Balanced, KeywordsAreNormalisedBeforeMatching) {
    // Case variants collapse into one keyword and blank ones drop out, so the repeated word gets
    // no extra turn.
    EXPECT_EQ(titles(store::select_channels_for_keywords({"Психолог", "психолог", "  "})),
              titles(store::select_channels_for_keywords({"психолог"})));
    EXPECT_EQ(titles(store::select_channels_for_keywords({"психолог"})),
              (std::vector<std::string>{"A", "B", "D"}));
}

TEST_F(Balanced, ExcludedChannelsAreNeverTaken) {
    // C is the only channel of коуч besides D.
    EXPECT_EQ(titles(store::select_channels_for_keywords({"психолог", "коуч"}, std::nullopt, {a, c})),
              (std::vector<std::string>{"B", "D"}));
    EXPECT_EQ(titles(store::select_channels_for_keywords({"коуч"}, 5, {c, d})), std::vector<std::string>{});
}

TEST_F(Selection, DiscoveryOrderFallsBackToCollectionTimesAndAge) {
    // The last three rows share one discovery time, so the collection time breaks the tie: never
    // parsed comes first, then the oldest parse. A row without a discovery time goes last,
    // although it has no parse time either.
    channel(1, "undiscovered", R"(["x"])", std::nullopt);
    channel(2, "parsed early", R"(["x"])", "2025-03-01 00:00:00.000000", "channel", true,
            "2025-01-01 00:00:00.000000");
    channel(3, "parsed late", R"(["x"])", "2025-03-01 00:00:00.000000", "channel", true,
            "2025-02-01 00:00:00.000000");
    channel(4, "never parsed", R"(["x"])", "2025-03-01 00:00:00.000000");
    EXPECT_EQ(titles(store::select_channels_for_keywords({"x"})),
              (std::vector<std::string>{"never parsed", "parsed early", "parsed late", "undiscovered"}));
}

TEST_F(Selection, ActiveChannelsLeastRecentlyCollectedFirst) {
    channel(1, "old", std::nullopt, std::nullopt, "channel", true, "2025-01-01 00:00:00.000000");
    channel(2, "recent", std::nullopt, std::nullopt, "channel", true, "2025-02-01 00:00:00.000000");
    channel(3, "never", std::nullopt, std::nullopt);
    channel(4, "group", std::nullopt, std::nullopt, "group");
    channel(5, "off", std::nullopt, std::nullopt, "channel", false);
    // A channel that was never parsed counts as the longest waiting and leads the list. The group
    // and the inactive channel are left out of both the list and the count.
    EXPECT_EQ(titles(store::select_active_channels()), (std::vector<std::string>{"never", "old", "recent"}));
    EXPECT_EQ(titles(store::select_active_channels(2)), (std::vector<std::string>{"never", "old"}));
    EXPECT_EQ(titles(store::select_active_channels(-1)), (std::vector<std::string>{"never"}));
    EXPECT_EQ(store::count_active_channels(), 3);
}

// A keyword must equal a whole array entry after normalising, so a longer phrase containing it
// does not match. JSON that is not an array, a null and an empty text match nothing.
TEST(ChatMatches, ExactNormalisedKeywords) {
    EXPECT_TRUE(store::_chat_matches_keywords(R"(["Психолог", "коуч"])", {"психолог"}));
    EXPECT_FALSE(store::_chat_matches_keywords(R"(["психолог детский"])", {"психолог"}));
    EXPECT_FALSE(store::_chat_matches_keywords(R"({"a": 1})", {"a"}));
    EXPECT_FALSE(store::_chat_matches_keywords(std::nullopt, {"a"}));
    EXPECT_FALSE(store::_chat_matches_keywords("", {"a"}));
}

}  // namespace
