#include "base/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

TEST(Text, NormalizeLowersFoldsYoAndCollapsesSpace) {
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"cyrillic upper and yo", "  Ёлка   ТРЕВОГА\t\n", "елка тревога"},
        {"non-breaking and ideographic space",
         "a\xC2\xA0\xC2\xA0"
         "b\xE3\x80\x80"
         "c",
         "a b c"},
        {"dotted capital I", "\xC4\xB0", "i\xCC\x87"},
        {"greek final", "ΣΟΦΊΑ", "σοφία"},
        {"empty", "", ""},
        {"only space", " \t ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::normalize_text(c.input), c.expected);
    }
}

TEST(Text, InvalidUtf8IsReplacedNotPassedOn) {
    const std::string bad = std::string("ok\xFF\xC3") + "\xD0\xB4";  // stray byte, truncated, then "д"
    EXPECT_FALSE(base::is_valid_utf8(bad));
    const std::string fixed = base::valid_utf8(bad);
    EXPECT_TRUE(base::is_valid_utf8(fixed));
    EXPECT_EQ(fixed, "ok\xEF\xBF\xBD\xEF\xBF\xBD\xD0\xB4");
    EXPECT_EQ(base::valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
    EXPECT_EQ(base::valid_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");                  // overlong
}

TEST(Text, LengthsAndCutsCountCodePoints) {
    const std::string s = "При😀вет";
    EXPECT_EQ(base::length(s), 7u);
    EXPECT_EQ(base::cut(s, 4), "При😀");
    EXPECT_EQ(base::substr(s, 3, 2), "😀в");
    EXPECT_EQ(base::cut(s, 100), s);
}

TEST(Text, CaseFoldMatchesAcrossCases) {
    EXPECT_EQ(base::case_fold("СПАСИБО"), base::case_fold("спасибо"));
    EXPECT_EQ(base::case_fold("Straße"), "strasse");
}

TEST(Text, TrimUsesUnicodeSpace) {
    EXPECT_EQ(base::trim("\xE2\x80\x83 тревога \xC2\xA0"), "тревога");
    EXPECT_EQ(base::trim("\xE2\x80\x8B"
                         "x"),
              "\xE2\x80\x8B"
              "x");  // zero-width space is not space
    // Ill-formed bytes at either end are not space: they stay, as U+FFFD.
    EXPECT_EQ(base::trim(" a \x80"), "a \xEF\xBF\xBD");
    EXPECT_EQ(base::trim("\xD0 \xC2\xA0"), "\xEF\xBF\xBD");
    EXPECT_EQ(base::trim("\xC2\xA0\xE3\x80\x80"), "");
}

}  // namespace

namespace {

// Texts glued from pieces that sit on every branch of a UTF-8 check: ASCII
// runs longer than a word, two-, three- and four-byte letters, the blanks
// outside ASCII, and ill-formed bytes of each kind.
std::string random_text(std::mt19937& rng, std::size_t pieces) {
    static const std::vector<std::string> parts = {
        "a",
        "abcdefghijklmnop",
        " ",
        "\t\n",
        "ж",
        "Ёлка",
        "€",
        "😀",
        "\xC2\xA0",
        "\xE3\x80\x80",
        "\xE2\x80\xA8",
        "\xEF\xBF\xBD",
        "\x80",
        "\xC0\xAF",
        "\xC1\xBF",
        "\xE0\x80\x80",
        "\xED\xA0\x80",
        "\xF0\x80\x80\x80",
        "\xF4\x90\x80\x80",
        "\xF5\x80\x80\x80",
        "\xFF",
        "\xD0",
        "\xE2\x82",
        "\xF0\x9F\x98",
        "\xC2",
        "\x7F",
        "\xF4\x8F\xBF\xBF",
    };
    std::string s;
    for (std::size_t i = 0; i < pieces; ++i) s += parts[rng() % parts.size()];
    return s;
}

TEST(Text, FastValidityCheckAgreesWithTheDecoder) {
    // Well-formed exactly when decoding and encoding again changes nothing
    // (the decoder turns each ill-formed byte into U+FFFD).
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        const std::string s = random_text(rng, rng() % 12);
        SCOPED_TRACE(testing::PrintToString(s));
        ASSERT_EQ(base::is_valid_utf8(s), base::to_utf8(base::to_u32(s)) == s);
    }
}

}  // namespace

// Issue #24: a stranger's name could rewrite the user's terminal through the
// log, the console and the CSV export.
TEST(Text, ControlCharactersAreEscapedOrStrippedButTextIsKept) {
    struct Case {
        const char* name;
        std::string in, escaped, stripped;
    };
    const Case cases[] = {
        {"plain text as it is", "Анна 😀 a\tb\nc", "Анна 😀 a\tb\nc", "Анна 😀 a\tb\nc"},
        {"escape sequences", "\x1b[31mred\x07", "\\x1b[31mred\\x07", "[31mred"},
        {"NUL, CR and DEL", std::string("a\0b\rc\x7f", 6), "a\\x00b\\x0dc\\x7f", "abc"},
        {"C1 controls",
         "x\xc2\x9b"
         "1m\xc2\x85",
         "x\\x9b1m\\x85", "x1m"},
        {"bidirectional overrides and isolates",
         "\xe2\x80\xae"
         "exe.txt\xe2\x81\xa6",
         "\\u202eexe.txt\\u2066", "exe.txt"},
        {"ill-formed bytes become U+FFFD", "ok\xff", "ok\xEF\xBF\xBD", "ok\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::escape_controls(c.in), c.escaped);
        EXPECT_EQ(base::strip_controls(c.in), c.stripped);
    }
    EXPECT_EQ(base::strip_controls("a\x1b"
                                   "b",
                                   " "),
              "a b");
}
