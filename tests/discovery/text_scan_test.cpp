#include "discovery/text_scan.h"

#include "base/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

namespace discovery {
namespace {

// Pieces that exercise every path of the normaliser: ASCII, the Cyrillic fast
// path, other scripts, every kind of white space, ill-formed and truncated
// sequences, and the one multi-code-point lower case.
const std::vector<std::string> PIECES{"a",
                                      "Z",
                                      " ",
                                      "\t",
                                      "\n",
                                      "\r\n",
                                      "\x1c",
                                      "\xC2\xA0",
                                      "\xC2\x85",
                                      "\xE2\x80\x83",
                                      "\xE3\x80\x80",
                                      "Ё",
                                      "ё",
                                      "Й",
                                      "Ѐ",
                                      "Џ",
                                      "ѐ",
                                      "я",
                                      "А",
                                      "ß",
                                      "İ",
                                      "Σ",
                                      "Ǆ",
                                      "K",
                                      "ſ",
                                      "💋",
                                      "\xD0",
                                      "\xD1\x20",
                                      "\xC0\xAF",
                                      "\xED\xA0\x80",
                                      "\xF4\x90\x80\x80",
                                      "\xFF",
                                      "\xE2\x82",
                                      "\xF0\x9F\x92",
                                      "\xEF\xBF\xBD",
                                      "ᲀ",
                                      "\xE2\x84\xAA",
                                      "\xE2\x84\xAB",
                                      "\xE1\xA0\x8E",
                                      "9",
                                      "_",
                                      "#",
                                      "\x7F",
                                      "\x00"};

// `pieces` counts entries, not bytes. No entry starts with a UTF-8 continuation byte, so a
// truncated one such as E2 82 stays truncated whatever is drawn after it.
std::string random_text(std::mt19937& rng, std::size_t pieces) {
    std::uniform_int_distribution<std::size_t> pick(0, PIECES.size() - 1);
    std::string s;
    for (std::size_t i = 0; i < pieces; ++i) s += PIECES[pick(rng)];
    return s;
}

TEST(FastNormalize, AgreesWithTheReferenceNormaliserOnRandomText) {
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        // The length runs from 0 to 39 pieces, so each length, the empty text included, gets 75
        // rounds.
        const std::string s = random_text(rng, static_cast<std::size_t>(round % 40));
        ASSERT_EQ(fast_normalize(s), base::normalize_text(s)) << "round " << round;
    }
    // Raw random bytes as well, which hit truncations at every position.
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 2000; ++round) {
        std::string s;
        for (int i = 0; i < round % 30; ++i) s.push_back(static_cast<char>(byte(rng)));
        ASSERT_EQ(fast_normalize(s), base::normalize_text(s)) << "bytes round " << round;
    }
}

// Long stretches of the characters the block path takes, with odd pieces at
// random offsets, so that every block edge meets every kind of character.
std::string plain_text(std::mt19937& rng, std::size_t pieces) {
    // In UTF-8 п is D0 BF and р is D1 80, so the lead byte changes in the middle of the alphabet,
    // and lower-casing Р (D0 A0) must change both bytes. The signs @ [ ` { are direct neighbours
    // of the ranges A to Z and a to z, where a range test that is off by one would show. The space
    // stands twice to make runs of spaces likelier.
    static const std::vector<std::string> plain{"а", "п", "р", "я", "А", "П", "Р", "Я", "Ж", "a", "z", "A",
                                                "Z", "0", "9", " ", " ", "-", "!", "~", "@", "[", "`", "{"};
    std::uniform_int_distribution<std::size_t> pick_plain(0, plain.size() - 1);
    std::uniform_int_distribution<std::size_t> pick_odd(0, PIECES.size() - 1);
    // One draw in 25 gives an odd piece, so a text of 89 pieces holds three or four on average,
    // with plain stretches between them.
    std::uniform_int_distribution<int> odds(0, 24);
    std::string s;
    for (std::size_t i = 0; i < pieces; ++i)
        s += odds(rng) == 0 ? PIECES[pick_odd(rng)] : plain[pick_plain(rng)];
    return s;
}

// The letters compact_letters must give, the slow way.
std::vector<std::pair<std::uint32_t, std::size_t>> reference_letters(std::string_view t) {
    std::vector<std::pair<std::uint32_t, std::size_t>> out;
    // Moves on by one byte even after a two-byte letter, so the symbol functions must give 0 at a
    // continuation byte, or that letter would be listed twice. For "aж" the expected offsets are 0
    // and 1, and byte 2 adds nothing.
    for (std::size_t i = 0; i < t.size(); ++i) {
        const auto b = static_cast<unsigned char>(t[i]);
        std::uint32_t s = CompactLiteralSet::ascii_symbol(b);
        if (s == 0 && i + 1 < t.size())
            s = CompactLiteralSet::cyrillic_symbol(b, static_cast<unsigned char>(t[i + 1]));
        if (s != 0) out.emplace_back(s, i);
    }
    return out;
}

TEST(FastNormalize, LongPlainStretchesAppendsAndLetters) {
    std::mt19937 rng(31);
    // One object serves all rounds, so results left by a longer text must not show through in a
    // shorter one; count says how many entries are valid.
    CompactLetters letters;
    for (int round = 0; round < 3000; ++round) {
        const std::string a = plain_text(rng, static_cast<std::size_t>(round % 90));
        ASSERT_EQ(fast_normalize(a), base::normalize_text(a)) << "round " << round << ": " << a;
        // Appending builds the normal form of the line-feed join.
        const std::string b = plain_text(rng, static_cast<std::size_t>(round % 23));
        // The result must equal the normal form of the join even when a or b is empty. The lengths
        // cycle with periods 90 and 23, which share no factor, so all 2070 pairs of lengths occur
        // within the 3000 rounds.
        std::string joined;
        fast_normalize_append(a, joined);
        fast_normalize_append(b, joined);
        ASSERT_EQ(joined, base::normalize_text(a + "\n" + b)) << "round " << round;
        const auto expected = reference_letters(joined);
        // Both settings of the flag must give the same letters at the same offsets; it may change
        // only how they are found.
        for (const bool wide : {true, false}) {
            compact_letters(joined, letters, wide);
            ASSERT_EQ(letters.count, expected.size()) << "round " << round;
            for (std::size_t k = 0; k < expected.size(); ++k) {
                ASSERT_EQ(letters.symbol[k], expected[k].first) << "round " << round << " letter " << k;
                ASSERT_EQ(letters.offset[k], expected[k].second) << "round " << round << " letter " << k;
            }
        }
    }
}

// Text in which the block path meets, at every offset, what it now takes
// besides plain letters (one white-space character of any kind, emoji of the
// U+1F000 plane, Ё and ё) and what it must leave alone (runs of white space,
// broken and other four-byte sequences).
std::string block_text(std::mt19937& rng, std::size_t pieces) {
    static const std::vector<std::string> odd{"\n",
                                              "\t",
                                              "\r\n",
                                              "\x0b",
                                              "\x1c",
                                              "\x1f",
                                              "  ",
                                              "💋",
                                              "🌿",
                                              "😘",
                                              "Ё",
                                              "ё",
                                              "ЁЖ",
                                              "жё",
                                              "\xF0\x9F",
                                              "\xF0\x9F\x92",
                                              "\xF0\x9F\x92\x20",
                                              "\xF0\x90\x90\xA8" /* Deseret, which has a lower case */,
                                              "\xF0\x9F\xBF\xBF",
                                              "𝐀",
                                              "Ѐ",
                                              "ѐ",
                                              "\xD0",
                                              "\xC2\xA0"};
    std::uniform_int_distribution<int> odds(0, 5);
    std::string s;
    while (s.size() < pieces) s += odds(rng) == 0 ? odd[rng() % odd.size()] : plain_text(rng, rng() % 20);
    return s;
}

// The one-pass text classification scans must be the plain join's normal form
// and its letters, however the parts fall: empty and blank parts, parts whose
// blocks cut letters, emoji and white space at every block edge.
TEST(ScanTextTest, AgreesWithTheNormalFormAndLettersOfTheJoin) {
    std::mt19937 rng(53);
    const std::vector<std::string> odd{"", " ", "\n\t", "Ё", "ё"};
    ScanText text;
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> parts;
        for (int i = 0; i < 1 + round % 4; ++i)
            parts.push_back(rng() % 5 == 0
                                ? odd[rng() % odd.size()]
                                : block_text(rng, rng() % (1 + static_cast<std::size_t>(round % 90))));
        std::string joined;
        for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? "\n" : "") + parts[i];
        const std::string expected = base::normalize_text(joined);
        bool expected_unusual = false;
        fast_normalize(joined, &expected_unusual);
        const auto letters = reference_letters(expected);
        for (int level = 0; level <= ScanText::max_level(); ++level) {
            text.clear();
            for (const auto& part : parts) text.append(part, level);
            ASSERT_EQ(text.text(), expected) << "round " << round;
            ASSERT_EQ(text.unusual(), expected_unusual) << "round " << round;
            ASSERT_EQ(text.letters(), letters.size()) << "round " << round;
            for (std::size_t k = 0; k < letters.size(); ++k) {
                ASSERT_EQ(text.symbols()[k], letters[k].first) << "round " << round << " letter " << k;
                ASSERT_EQ(text.offset_of(k), letters[k].second) << "round " << round << " letter " << k;
            }
        }
    }
}

// Three of these have plain letters as case partners: ſ pairs with s, the Kelvin sign with k and
// U+1C80 with в. U+180E is no letter, but older Unicode versions counted it as white space.
TEST(FastNormalize, FlagsCodePointsThePrefilterCannotSee) {
    for (const char* s : {"ſ", "\xE2\x84\xAA", "ᲀ", "a\xE1\xA0\x8E b"}) {
        bool unusual = false;
        fast_normalize(s, &unusual);
        EXPECT_TRUE(unusual) << s;
    }
    bool unusual = false;
    fast_normalize("Обычный текст — «кавычки» 💋 İ", &unusual);
    EXPECT_FALSE(unusual);
}

// The ё is dropped because it lies outside the block from а to я (it is U+0451, and я is U+044F),
// so "ёж" leaves only "ж".
TEST(CompactNormalized, KeepsOnlyLatinCyrillicAndDigits) {
    EXPECT_EQ(compact_normalized("family psychologist-2024"), "familypsychologist2024");
    EXPECT_EQ(compact_normalized("личные_границы, ёж"), "личныеграницыж");
    EXPECT_EQ(compact_normalized("💋 ǆ ß"), "");
}

TEST(CaselessVariants, DetectsTheCodePointsCaselessSearchPairsWithPlainLetters) {
    EXPECT_TRUE(has_caseless_variants("ſex"));
    EXPECT_TRUE(has_caseless_variants("\xE2\x84\xAAiss"));
    EXPECT_TRUE(has_caseless_variants("ᲀебкам"));
    EXPECT_FALSE(has_caseless_variants("обычный текст — «кавычки» 💋"));
}

TEST(LiteralSetTest, FindsExactlyTheLiteralsASubstringSearchFinds) {
    std::mt19937 rng(11);
    // With few symbols, partial matches and overlaps are frequent. Cyrillic а and Latin a look
    // alike but differ in bytes, while а (D0 B0) and б (D0 B1) share their first byte, so a scan
    // over bytes has to back out of half-matched letters.
    const std::vector<std::string> alphabet{"а", "б", "a", "b", " ", "аб", "ba"};
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    auto make = [&](std::size_t n) {
        std::string s;
        for (std::size_t i = 0; i < n; ++i) s += alphabet[pick(rng)];
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> literals;
        for (int i = 0; i < 12; ++i) literals.push_back(make(1 + static_cast<std::size_t>(i % 4)));
        literals.push_back(literals.front());  // duplicates report both ids
        const LiteralSet set(literals);
        const std::string text = make(40);
        std::vector<char> hit;
        set.scan(text, hit);
        // The vector goes in empty, so scan has to size it: one entry for each literal, 13 here
        // with the repeated one.
        ASSERT_EQ(hit.size(), literals.size());
        for (std::size_t i = 0; i < literals.size(); ++i)
            ASSERT_EQ(hit[i] != 0, text.find(literals[i]) != std::string::npos)
                << "literal '" << literals[i] << "' in '" << text << "'";
    }
}

// A text of n pieces drawn from `alphabet`.
std::string text_of(std::mt19937& rng, const std::vector<std::string>& alphabet, std::size_t n) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[pick(rng)];
    return s;
}

using Hits = std::vector<std::tuple<std::uint32_t, std::size_t, std::size_t>>;

// The compact occurrences the byte-level set finds, sorted: what the letter
// scans must agree with.
Hits byte_level_hits(const LiteralSet& bytes, const std::vector<std::string>& literals,
                     std::string_view text) {
    // Empty literals are left out because compacting pieces such as " " and "-" can leave nothing,
    // and the letter scans report no hit for those. Sorting removes differences in reporting
    // order. A span ends just before e and covers the skipped characters: "ab" in "a b" gives 0
    // and 3.
    Hits hits;
    bytes.for_each_compact_hit(text, [&](std::uint32_t id, std::size_t s, std::size_t e) {
        if (!literals[id].empty()) hits.emplace_back(id, s, e);
    });
    std::sort(hits.begin(), hits.end());
    return hits;
}

TEST(CompactLiteralSetTest, LetterLevelScanAgreesWithTheByteLevelOne) {
    std::mt19937 rng(23);
    const std::vector<std::string> alphabet{"а", "я", "п", "р", "a", "z", "0",
                                            "9", " ", "-", "ё", "ѐ", "💋", "_"};
    auto make = [&](std::size_t n) { return text_of(rng, alphabet, n); };
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> literals;
        for (int i = 0; i < 10; ++i)
            literals.push_back(compact_normalized(make(2 + static_cast<std::size_t>(i % 4))));
        const LiteralSet bytes(literals);
        const CompactLiteralSet letters(literals);
        const std::string text = fast_normalize(make(60));
        const Hits a = byte_level_hits(bytes, literals, text);
        Hits b;
        letters.for_each_hit(
            text, [&](std::uint32_t id, std::size_t s, std::size_t e) { b.emplace_back(id, s, e); });
        std::sort(b.begin(), b.end());
        ASSERT_EQ(a, b) << text;
        // And each reported span, compacted, is the literal.
        for (const auto& [id, s, e] : b) ASSERT_EQ(compact_normalized(text.substr(s, e - s)), literals[id]);
    }
    // A literal with a character outside the compact alphabet never matches.
    const CompactLiteralSet odd({"a b"});
    int hits = 0;
    odd.for_each_hit("a b ab", [&](std::uint32_t, std::size_t, std::size_t) { ++hits; });
    EXPECT_EQ(hits, 0);
}

TEST(CompactLiteralSetTest, LongTextsFindEveryOccurrenceOnce) {
    // Long enough for the scan to split the text into stretches: an
    // occurrence across a stretch edge must be found exactly once.
    std::mt19937 rng(41);
    const std::vector<std::string> alphabet{"а", "б", "я", "a", "b", "1", " ", "-"};
    auto make = [&](std::size_t n) { return text_of(rng, alphabet, n); };
    for (int round = 0; round < 40; ++round) {
        std::vector<std::string> literals;
        for (int i = 0; i < 12; ++i)
            literals.push_back(compact_normalized(make(2 + static_cast<std::size_t>(round % 7 + i % 5))));
        literals.push_back(std::string(40, 'a'));  // the longest sets how far a stretch starts early
        const LiteralSet bytes(literals);
        const CompactLiteralSet letters(literals);
        // Odd rounds: one run of "a", where the longest literal ends at every
        // letter, stretch edges included.
        const std::string text =
            fast_normalize(round % 2 ? std::string(600 + static_cast<std::size_t>(round) * 13, 'a')
                                     : make(300 + static_cast<std::size_t>(round) * 97));
        // In round 1 the text is 613 letters, so the literal of 40 occurs 613 - 40 + 1 = 574
        // times, once at each start from 0 to 573.
        const Hits a = byte_level_hits(bytes, literals, text);
        CompactLetters l;
        compact_letters(text, l);
        Hits b;
        letters.for_each_hit(
            l, [&](std::uint32_t id, std::size_t s, std::size_t e) { b.emplace_back(id, s, e); });
        // No duplicates are removed after sorting, so an occurrence reported from two stretches
        // makes b longer than a and fails the test.
        std::sort(b.begin(), b.end());
        ASSERT_EQ(a, b) << "round " << round;
    }
}

TEST(LiteralSetTest, EmptyLiteralIsFoundAndNoLiteralsFindNothing) {
    const LiteralSet set({"", "x"});
    std::vector<char> hit;
    set.scan("abc", hit);
    EXPECT_EQ(hit, (std::vector<char>{1, 0}));
    const LiteralSet none({});
    std::vector<char> nothing;
    none.scan("abc", nothing);
    EXPECT_TRUE(nothing.empty());
}

// Cyrillic letters must count as word characters: with ASCII-only rules there would be no boundary
// between a space and к, and the first search would fail. "какао" lacks the boundary after the
// word and "никак" the one before it. "КАК" matches because the search ignores case.
TEST(RegexTest, UnicodeWordBoundariesAndIllFormedInput) {
    const Regex word(R"(\bкак\b)");
    EXPECT_TRUE(word.search("вот как надо"));
    EXPECT_FALSE(word.search("какао"));
    EXPECT_FALSE(word.search("никак"));
    EXPECT_TRUE(word.search("КАК"));
    EXPECT_TRUE(word.search("\xFF как \xC0"));
    EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
}

}  // namespace
}  // namespace discovery
