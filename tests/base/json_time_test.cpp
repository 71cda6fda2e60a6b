#include "base/json.h"
#include "base/json_text.h"
#include "base/time.h"

#include <gtest/gtest.h>

namespace {

TEST(Json, CompactFormUsesSpacedSeparatorsAndKeepsOrderAndNonAscii) {
    base::Json j;
    // Inserted before "alpha", so an object type that sorted its keys would fail the comparison
    // below.
    j["zeta"] = "тревога";
    j["alpha"] = base::Json::array({1, 2.5, true, nullptr});
    j["nested"] = {{"b", base::Json::object()}, {"a", base::Json::array()}};
    EXPECT_EQ(base::dump_json(j),
              R"({"zeta": "тревога", "alpha": [1, 2.5, true, null], "nested": {"b": {}, "a": []}})");
}

TEST(Json, PrettyFormIndentsByTwo) {
    base::Json j;
    j["id"] = 7;
    j["text"] = "да \"нет\"";
    EXPECT_EQ(base::dump_json_pretty(j), "{\n  \"id\": 7,\n  \"text\": \"да \\\"нет\\\"\"\n}");
}

TEST(Json, IllFormedUtf8IsReplacedWhenWriting) {
    // The byte FF cannot occur in UTF-8; the writer puts U+FFFD, the bytes EF BF BD, in its place.
    base::Json j = std::string("a\xFF");
    EXPECT_EQ(base::dump_json(j), "\"a\xEF\xBF\xBD\"");
}

TEST(Json, ParseFailureIsDiscardedNotThrown) {
    EXPECT_TRUE(base::parse_json("{not json").is_discarded());
    EXPECT_EQ(base::parse_json("[1]").size(), 1u);
}

// Issue #12: an answer nested 80,000 deep crashed the scoring pass.
TEST(Json, NestingBeyondTheLimitIsMalformed) {
    // Gives depth opening brackets and as many closing ones: depth 2 is [[]].
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_FALSE(base::parse_json(nested(base::MAX_JSON_DEPTH)).is_discarded());
    EXPECT_TRUE(base::parse_json(nested(base::MAX_JSON_DEPTH + 1)).is_discarded());
    EXPECT_TRUE(base::parse_json("{\"a\": " + nested(80000) + "}").is_discarded());
    // Brackets inside strings are text, not nesting.
    const std::string deep_text = "[\"" + std::string(1000, '[') + "\\\"" + "\"]";
    // The 1000 brackets plus one unescaped quote make 1001 characters.
    EXPECT_EQ(base::parse_json(deep_text).at(0).get<std::string>().size(), 1001u);
}

TEST(Json, SmallTextsReadWithoutTheLibrary) {
    const auto list = base::read_json_list(R"(["a", 2, null, {"k": [1]}])");
    EXPECT_TRUE(list.is_array);
    EXPECT_EQ(list.items, (std::vector<std::string>{"a", "2", "null", R"({"k": [1]})"}));
    EXPECT_EQ(list.nulls, (std::vector<bool>{false, false, true, false}));
    EXPECT_FALSE(base::read_json_list("[1,").is_json);
    EXPECT_TRUE(base::read_json_list("{}").is_json);
    EXPECT_TRUE(base::read_json_list("{}").items.empty());
    EXPECT_EQ(base::json_array_strings(R"(["a", 1, "b"])"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(base::json_string_array({"б", "\""}), R"(["б", "\""])");
    EXPECT_EQ(base::json_string_array({}), "[]");

    const auto fields = base::read_json_fields(R"({"channel": "К", "n": 3, "none": null})");
    ASSERT_TRUE(fields.is_object);
    EXPECT_EQ(*fields.find("channel"), std::optional<std::string>("К"));
    EXPECT_EQ(*fields.find("n"), std::optional<std::string>("3"));
    ASSERT_NE(fields.find("none"), nullptr);
    EXPECT_FALSE(fields.find("none")->has_value());
    EXPECT_EQ(fields.find("other"), nullptr);
    EXPECT_EQ(base::read_json_fields(R"("text")").text, "text");
    EXPECT_FALSE(base::read_json_fields("nope").is_json);

    for (const auto& [value, text] : std::vector<std::pair<double, std::string>>{{2.5, "2.5"}, {3, "3.0"}})
        EXPECT_EQ(base::json_number(value), text);
}

TEST(Json, AHeldValueIsItsOwnCopyAndNullWhenEmpty) {
    const base::JsonValue empty;
    EXPECT_TRUE(empty.get().is_null());
    base::JsonValue a = base::Json{{"k", 1}};
    base::JsonValue b = a;
    b.get()["k"] = 2;
    EXPECT_EQ(a.get()["k"], 1);
    const base::Json& read = b;
    EXPECT_EQ(read["k"], 2);
    EXPECT_EQ(base::JsonValue::integer(7).get(), 7);
}

TEST(Time, StoredFormsRoundTrip) {
    const auto t = base::parse_local("2025-03-07 14:05:09.123456");
    ASSERT_TRUE(t);
    EXPECT_EQ(base::format_local(*t), "2025-03-07 14:05:09.123456");
    EXPECT_EQ(base::format_iso_seconds(*t), "2025-03-07T14:05:09");
    EXPECT_EQ(base::format_local_seconds(*t), "2025-03-07 14:05:09");

    const auto whole = base::parse_local("2025-03-07 14:05:09");
    ASSERT_TRUE(whole);
    EXPECT_EQ(base::format_local(*whole), "2025-03-07 14:05:09.000000");
    EXPECT_TRUE(base::parse_local("2025-03-07T14:05:09"));
    // A short fraction is padded on the right: .5 is 500000 microseconds, not 5.
    EXPECT_EQ(base::format_local(*base::parse_local("2025-03-07 14:05:09.5")), "2025-03-07 14:05:09.500000");
}

TEST(Time, RejectsMalformed) {
    for (const char* s : {"", "2025-03-07", "2025-13-07 14:05:09", "2025-03-07 14:05:09.",
                          "abcd-03-07 14:05:09", "2025-03-07 14:05:09.1234567"}) {
        SCOPED_TRACE(s);
        EXPECT_FALSE(base::parse_local(s));
    }
}

}  // namespace
