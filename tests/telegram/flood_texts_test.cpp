// The account's side of flood waits in the product's words, and the ceiling
// setting of config.yaml.
#include "telegram/flood_texts.h"

#include "base/json.h"
#include "mtproto/async.h"
#include "mtproto/errors.h"

#include <gtest/gtest.h>

namespace {

using base::Json;

TEST(FloodTexts, WaitsReadAsTheirLargestSensibleUnit) {
    struct Case {
        long long seconds;
        const char* text;
    };
    for (const Case& c : {Case{0, "0 с"}, Case{45, "45 с"}, Case{59, "59 с"}, Case{90, "2 мин"},
                          Case{600, "10 мин"}, Case{5400, "1 ч 30 мин"}, Case{86400, "24 ч"}}) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(telegram::wait_duration_text(std::chrono::seconds(c.seconds)), c.text);
    }
    EXPECT_EQ(telegram::too_long_wait_text(
                  mtproto::FloodWaitTooLong(std::chrono::seconds(86400), std::chrono::seconds(600)),
                  "поиск каналов по словам пропускаем"),
              "Telegram просит подождать 24 ч — дольше предела ожидания 10 мин: поиск каналов по словам "
              "пропускаем");
}

TEST(FloodTexts, TheCeilingIsTheConfiguredWholeSecondsOrTheDefault) {
    struct Case {
        const char* name;
        Json config;
        long long ceiling;
    };
    const Case cases[] = {
        {"set", Json{{"telegram", {{"flood_wait_ceiling_seconds", 90}}}}, 90},
        {"missing", Json{{"telegram", {{"parse_days_back", 14}}}}, 600},
        {"no telegram section", Json::object(), 600},
        {"zero", Json{{"telegram", {{"flood_wait_ceiling_seconds", 0}}}}, 600},
        {"a text", Json{{"telegram", {{"flood_wait_ceiling_seconds", "час"}}}}, 600},
        {"a fraction", Json{{"telegram", {{"flood_wait_ceiling_seconds", 12.5}}}}, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mtproto::set_flood_wait_ceiling(std::chrono::seconds(1));
        telegram::apply_flood_wait_ceiling(c.config);
        EXPECT_EQ(mtproto::flood_wait_ceiling(), std::chrono::seconds(c.ceiling));
    }
    mtproto::set_flood_wait_ceiling(mtproto::DEFAULT_FLOOD_WAIT_CEILING);
}

}  // namespace
