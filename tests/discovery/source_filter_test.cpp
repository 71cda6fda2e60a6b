/*
 * Checks how a source is judged from its title, username, description and posts: take, reserve or
 * drop, with a score and a reason. Pattern tables yield labels for adult markers and stop topics,
 * filter terms yield niche matches, and classify_source combines them. Two of its results are
 * faster ways to an answer that can also be had slowly, so tables are compared with plain copies,
 * and classification with separate searches of each field. Tables of worked cases then fix the
 * thresholds, the scores and which rule wins. Random inputs come from fixed seeds.
 */
#include "discovery/source_filter.h"

#include <gtest/gtest.h>

#include <random>

namespace discovery {
namespace {

using Strings = std::vector<std::string>;

// Turns a pattern array of whatever length into the vector that a reference PatternTable is built
// from.
template <std::size_t N>
std::vector<LabelledPattern> plain(const std::array<LabelledPattern, N>& a) {
    return {a.begin(), a.end()};
}

// Texts that match each alternative of every built-in pattern, plus near
// misses and neutral words. Random joins of them must give the same labels
// with the literal pre-filter as with plain pattern-by-pattern search.
const Strings SAMPLES{"18+",
                      "21 +",
                      "18\t+",
                      "118+",
                      "nsfw",
                      "xxx",
                      "xxxx",
                      "porn",
                      "porno",
                      "pornhub",
                      "порнография",
                      "sex",
                      "sexy",
                      "секс чат",
                      "сексзнакомства",
                      "секс услуги",
                      "секс фото",
                      "секс видео",
                      "erotic",
                      "erotica",
                      "эротика",
                      "nude",
                      "nudes",
                      "нюдсы",
                      "нюд",
                      "only fans",
                      "onlyfans",
                      "онлифанс",
                      "webcam",
                      "вебкам",
                      "escort",
                      "эскорт",
                      "проститутки",
                      "hentai",
                      "хентай",
                      "bdsm",
                      "интим фото",
                      "интимвидео",
                      "интим досуг",
                      "интим услуги",
                      "интим знакомства",
                      "для взрослых",
                      "для\u00a0взрослых",
                      "dating",
                      "знакомства",
                      "flirt",
                      "flirting",
                      "флирт",
                      "horny",
                      "hot girls",
                      "hot girl",
                      "hot women",
                      "hot chat",
                      "hot night",
                      "hot date",
                      "private chat",
                      "private photo",
                      "private video",
                      "naughty",
                      "passion",
                      "страсть",
                      "страсти",
                      "kiss",
                      "поцелуй",
                      "поцелуи",
                      "криптовалюта",
                      "crypto",
                      "трейдинг",
                      "trading",
                      "биржа",
                      "exchange",
                      "forex",
                      "форекс",
                      "binance",
                      "арбитраж",
                      "заработок",
                      "доход",
                      "инвестиции",
                      "investing",
                      "passive income",
                      "passiveincome",
                      "пассивный",
                      "удаленка",
                      "онлайн работа",
                      "онлайнработа",
                      "казино",
                      "casino",
                      "ставки",
                      "ставка",
                      "bet",
                      "bets",
                      "betting",
                      "беттинг",
                      "букмекер",
                      "слот",
                      "слоты",
                      "слота",
                      "slot",
                      "slots",
                      "новости",
                      "news",
                      "политика",
                      "politics",
                      "война",
                      "войны",
                      "war",
                      "software",
                      "сводка",
                      "происшествия",
                      "скидки",
                      "sale",
                      "wholesale",
                      "распродажа",
                      "купить",
                      "заказать",
                      "маркетплейс",
                      "marketplace",
                      "товары",
                      "вакансии",
                      "job",
                      "jobs",
                      "hiring",
                      "резюме",
                      "работодатель",
                      "мем",
                      "мемы",
                      "мема",
                      "meme",
                      "memes",
                      "юмор",
                      "прикол",
                      "работа",
                      "работу",
                      "карьера",
                      "hr",
                      "подбор персонала",
                      "рекрутинг",
                      "инвестиция",
                      "психолог",
                      "тревога",
                      "hot",
                      "night",
                      "the",
                      "+",
                      "18",
                      "_",
                      "-",
                      "взрослых",
                      "для",
                      "интим",
                      "секс",
                      "only",
                      "fans",
                      "private",
                      "girls"};

TEST(PatternTables, PrefilterGivesTheSameLabelsAsPlainSearch) {
    const PatternTable hard(plain(ADULT_HARD_PATTERNS));
    const PatternTable soft(plain(ADULT_SOFT_PATTERNS));
    const PatternTable stop(plain(STOP_TOPIC_PATTERNS));
    const PatternTable context(plain(CONTEXT_ALLOWED_STOP_PATTERNS));
    // Each built-in table is paired with the reference made from the same pattern array, so a
    // difference in labels can come only from the way of searching.
    const std::vector<std::pair<const PatternTable*, const PatternTable*>> pairs{
        {&adult_hard_patterns(), &hard},
        {&adult_soft_patterns(), &soft},
        {&stop_topic_patterns(), &stop},
        {&context_allowed_stop_patterns(), &context}};
    // A fixed seed repeats the same sequence on each run, so a text that fails once can be
    // examined again.
    std::mt19937 rng(3);
    std::uniform_int_distribution<std::size_t> pick(0, SAMPLES.size() - 1);
    std::uniform_int_distribution<int> sep(0, 2);
    // The samples go in alone first, and then 3000 joins of one to four of them.
    std::vector<std::string> texts = SAMPLES;
    for (int i = 0; i < 3000; ++i) {
        std::string t;
        for (int k = 0; k < 1 + i % 4; ++k) {
            // About one join in three has no blank. Gluing words together removes word boundaries,
            // which is where a literal search and a pattern are most likely to disagree.
            if (k) t += sep(rng) == 0 ? "" : " ";
            t += SAMPLES[pick(rng)];
        }
        texts.push_back(t);
    }
    for (const auto& t : texts)
        for (const auto& [fast, reference] : pairs)
            ASSERT_EQ(regex_matches(t, *fast), regex_matches(t, *reference)) << t;
    // Each single sample above matches what it was written for.
    EXPECT_EQ(regex_matches("для взрослых", adult_hard_patterns()), Strings{"для взрослых"});
    EXPECT_EQ(regex_matches("hot girls", adult_soft_patterns()), Strings{"hot girls"});
    // \"wholesale\" contains \"sale\" and \"software\" contains \"war\", so these patterns match
    // inside words. The shop word comes first in the text but its label second, so labels do not
    // follow text order.
    EXPECT_EQ(regex_matches("wholesale software", stop_topic_patterns()),
              (Strings{"новости/политика", "магазин/товары"}));
}

TEST(PatternTables, EveryAlternativeSampleIsFoundByClassification) {
    // Each sample alone in a description: classification's own scan must give
    // the labels that plain search gives, whether an anchor decides at once or
    // a window check does.
    const FilterTerms terms = build_filter_terms({{"психолог"}});
    for (const auto& sample : SAMPLES)
        for (const std::string& text : {sample, "х" + sample + "х", "психолог " + sample + " психолог"}) {
            const Strings posts;
            const auto d =
                classify_source({.title = "психолог", .description = text, .posts = &posts}, terms);
            // The expected labels come from a call without context terms. That is a fair
            // comparison only because \"психолог\" is not a term that allows a stop topic.
            EXPECT_EQ(d.stop_topics, stop_topic_matches("психолог\n" + text)) << text;
            // The last argument is true because the title equals the filter term, so
            // classification has a strong match here too.
            const auto adult = evaluate_adult_filter("психолог", "", text, {}, true);
            EXPECT_EQ(d.adult_level, adult.level) << text;
            EXPECT_EQ(d.adult_reasons, adult.reasons) << text;
        }
}

TEST(PatternTables, CaselessVariantsOfLettersStillMatch) {
    // The long s is caseless-equal to "s": such a text skips the pre-filter.
    EXPECT_EQ(regex_matches("ſex", adult_hard_patterns()), Strings{"sex adult"});
    // Uppercase Cyrillic has to be folded as well. The result is the pattern's label, \"escort\",
    // and not the text that matched.
    EXPECT_EQ(regex_matches("ЭСКОРТ", adult_hard_patterns()), Strings{"escort"});
    EXPECT_TRUE(regex_matches("", adult_hard_patterns()).empty());
}

TEST(TermVariants, NormalFormCompactFormAndLongRuns) {
    // The hash sign is removed, case lowered and the double blank folded. The set then holds the
    // phrase, its joined form and its separate words, so a source that has just one of the words
    // can still match.
    EXPECT_EQ(term_variants("#Семейный  Психолог"),
              (std::set<std::string>{"семейный психолог", "семейныйпсихолог", "семейный", "психолог"}));
    // An underscore separates words for the joined form and the parts, yet the full form keeps it.
    EXPECT_EQ(term_variants("##личные_границы"),
              (std::set<std::string>{"личные_границы", "личныеграницы", "личные", "границы"}));
    EXPECT_EQ(term_variants("hr"), std::set<std::string>{});
    // Two letters are too few, though they take four bytes in UTF-8: length is counted in
    // characters, not bytes.
    EXPECT_EQ(term_variants("ёж"), std::set<std::string>{});
    EXPECT_EQ(term_variants("коуч"), std::set<std::string>{"коуч"});
    EXPECT_EQ(term_variants("###"), std::set<std::string>{});
}

TEST(FilterTermsTest, LongestFirstThenCodePointOrder) {
    // The groups are merged and \"тревога\", present in two of them, is kept once. The lengths are
    // 7, 6, 3, 3 and 3; the ties are settled by code point, which puts Latin before Cyrillic.
    // Matches are later reported in this same order, so changing it changes results elsewhere.
    const FilterTerms terms =
        build_filter_terms({{"тревога", "abc"}, {"psy", "тревога"}, {"#яблоко", "бвг"}});
    EXPECT_EQ(terms.terms(), (Strings{"тревога", "яблоко", "abc", "psy", "бвг"}));
}

TEST(FindTerms, SubstringOrCompactFormInFilterTermOrder) {
    const FilterTerms terms = build_filter_terms({{"family psychologist", "семейный психолог", "коуч"}});
    // The username has no blank, so \"family psychologist\" is found through its joined form. The
    // results run from longest to shortest: 19, 18, 12 and 6 characters.
    EXPECT_EQ(find_terms("@FamilyPsychologist", terms),
              (Strings{"family psychologist", "familypsychologist", "psychologist", "family"}));
    // The text is normalised before the search, or three blanks would hide the phrase.
    // \"психолог\" and \"семейный\" both have eight letters, so code point order decides between
    // them.
    EXPECT_EQ(find_terms("Семейный   психолог и коуч", terms),
              (Strings{"семейный психолог", "семейныйпсихолог", "психолог", "семейный", "коуч"}));
    // A Cyrillic term never matches a transliterated username.
    EXPECT_TRUE(find_terms("semeynyi_psiholog", terms).empty());
    EXPECT_TRUE(find_terms("", terms).empty());
    // A compact form shorter than four characters does not match across blanks.
    const FilterTerms short_terms(Strings{"a b c"});
    EXPECT_TRUE(find_terms("abc", short_terms).empty());
    const FilterTerms four(Strings{"ab cd"});
    // The text loses its hyphen and becomes \"xabcdx\", which contains \"abcd\". Four characters
    // are enough, and the match may lie inside a longer word.
    EXPECT_EQ(find_terms("xab-cdx", four), Strings{"ab cd"});
}

TEST(StopTopics, AllowedByContextAndSubtracted) {
    EXPECT_EQ(allowed_stop_topics({"крипта"}), std::set<std::string>{"крипта/трейдинг"});
    // The word \"работа\" in a user's phrase is enough to allow vacancies, even though the phrase
    // is about something else.
    EXPECT_EQ(allowed_stop_topics({"работа с тревогой"}), std::set<std::string>{"вакансии"});
    EXPECT_TRUE(allowed_stop_topics({}).empty());
    EXPECT_EQ(stop_topic_matches("Крипто новости"), (Strings{"крипта/трейдинг", "новости/политика"}));
    // Only the topic allowed by the context term is subtracted; the news label found in the same
    // text stays.
    EXPECT_EQ(stop_topic_matches("Крипто новости", {"трейдинг"}), Strings{"новости/политика"});
}

TEST(LatinRatioAndUsername, Signals) {
    // Three Latin letters out of six. The blank is not counted, or the result would be 3/7.
    EXPECT_DOUBLE_EQ(latin_ratio("abc где"), 0.5);
    // Without letters there is nothing to divide by, and the answer has to be 0.
    EXPECT_DOUBLE_EQ(latin_ratio("123 !!"), 0.0);
    EXPECT_EQ(suspicious_username("@annapetrova1990"), Strings{"username похож на автосозданный аккаунт"});
    // The two signals are independent and both are reported: letters followed by digits, and bait
    // words inside the name.
    EXPECT_EQ(suspicious_username("hotgirlsnight77"),
              (Strings{"username похож на автосозданный аккаунт", "username содержит adult/bait-маркер"}));
    // It also ends in digits but is too short to count as an auto-created name.
    EXPECT_TRUE(suspicious_username("abc12").empty());
    EXPECT_TRUE(suspicious_username("@").empty());
}

TEST(AdultFilter, EmojiTitleWordsAndDecision) {
    const std::string kiss = "\U0001F48B";
    const std::string peach = "\U0001F351";
    // strong says whether the niche was found in the title, username or description;
    // classification works it out, and here each case sets it by hand.
    struct Case {
        const char* name;
        std::string title;
        std::string username;
        std::string description;
        bool strong;
        std::string level;
        Strings reasons;
    };
    // The cases trace a point score. Two emoji in the text give 2 and stay clean; a soft word
    // lifts that to 5, which is suspicious, so the word is worth 3. An emoji in the title gives 3,
    // and 2 more for the username reach 5 again. Reasons are listed only once the level is no
    // longer clean. A hard marker rejects whatever the score, and even with strong set.
    const std::vector<Case> cases{
        {"one emoji in the description adds nothing", "Психолог", "", "текст " + kiss, false, "clean", {}},
        {"two in the text add 2, clean below 5", "Психолог", "", kiss + peach, false, "clean", {}},
        {"two in the text plus a soft word make 5: suspicious",
         "Психолог",
         "",
         kiss + peach + " флирт",
         false,
         "suspicious",
         {"несколько adult/bait emoji в тексте", "мягкие adult/bait-маркеры: flirt"}},
        {"one in the title adds 3, plus a username signal makes 5",
         "Канал " + kiss,
         "abcdefgh12",
         "",
         false,
         "suspicious",
         {"adult/bait emoji в названии: 1", "username похож на автосозданный аккаунт"}},
        {"Latin bait title without a strong match rejects",
         "Night Hot Vibes",
         "",
         "",
         false,
         "reject",
         {"англоязычное bait-название"}},
        {"Latin bait title with a strong match stays clean", "Night Hot Vibes", "", "", true, "clean", {}},
        {"one bait word in an all-Latin title without a strong match",
         "Soft Talks",
         "",
         "",
         false,
         "suspicious",
         {"англоязычное название с bait-маркером"}},
        {"hard marker rejects at once",
         "Психолог",
         "",
         "канал 18+ и nsfw",
         true,
         "reject",
         {"явный 18+ / adult-маркер: 18+, NSFW"}},
        {"score of 7 with no reasons",
         "Психолог",
         "",
         "знакомства, поцелуй флирт",
         false,
         "reject",
         {"мягкие adult/bait-маркеры: dating, flirt, kiss"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Posts are left empty, so the points here come from the title, username and description
        // alone.
        const auto v = evaluate_adult_filter(c.title, c.username, c.description, {}, c.strong);
        EXPECT_EQ(v.level, c.level);
        EXPECT_EQ(v.reasons, c.reasons);
    }
}

// One row of the decision table. The terms form a single group, rank is 0 when the source is not a
// reserve, and reason_start needs to be just the beginning of the reason, so a row can leave out
// details that follow.
struct ClassifyCase {
    const char* name;
    std::string title;
    std::string username;
    std::string description;
    Strings posts;
    long long members;
    Strings terms_group;
    std::string status;
    int score;
    int rank;
    std::string reason_start;
};

TEST(ClassifySource, DecisionRules) {
    // Terms are searched as substrings, with no knowledge of word endings: \"тревоге\" does not
    // contain \"тревога\". That is why the texts below repeat the dictionary form even where
    // grammar asks for another.
    const Strings psych{"психолог", "тревога", "паническая атака"};
    // The score tells where the niche was found: 92 for the title, 88 for the username, 82 for the
    // description. 1000 members add 3, giving 95, while 500 add nothing. A stop topic lowers a
    // title match to 60, and a suspicious adult level lowers it to 55. Posts alone never give a
    // take here: two terms score 52 and three score 68. An adult reject goes before the niche
    // match, so 18+ drops a source even with a matching title and 5000 members.
    const std::vector<ClassifyCase> cases{
        {"title match",
         "Психолог Анна",
         "",
         "",
         {},
         500,
         psych,
         "take",
         92,
         0,
         "Берем: тема подтверждена названием"},
        {"title match with member bonus", "Психолог Анна", "", "", {}, 1000, psych, "take", 95, 0, "Берем"},
        {"username match",
         "Анна",
         "psiholog_anna",
         "",
         {},
         0,
         {"psiholog"},
         "take",
         88,
         0,
         "Берем: тема подтверждена username"},
        {"description match",
         "Анна",
         "",
         "Помогаю при тревоге? нет: тревога",
         {},
         0,
         psych,
         "take",
         82,
         0,
         "Берем: тема подтверждена описанием"},
        {"18+ in the description drops whatever the title",
         "Психолог",
         "",
         "только 18+",
         {},
         5000,
         psych,
         "drop",
         0,
         0,
         "Отброшен: adult/18+"},
        {"crypto with a niche term in the title is a medium reserve",
         "Психолог и крипта",
         "",
         "",
         {},
         0,
         psych,
         "reserve",
         60,
         2,
         "Резерв: тематика совпала, но есть спорные признаки источника: крипта/трейдинг"},
        {"crypto without a niche match drops",
         "Крипта сегодня",
         "",
         "",
         {"тревога тревога психолог"},
         0,
         psych,
         "drop",
         0,
         0,
         "Отброшен: источник похож на неподходящую тему: крипта/трейдинг"},
        {"crypto niche allows the crypto topic",
         "Крипта сегодня",
         "",
         "",
         {},
         0,
         {"крипта"},
         "take",
         92,
         0,
         "Берем"},
        {"a работа term allows vacancies",
         "Психолог: вакансии",
         "",
         "",
         {},
         0,
         {"работа с тревогой", "психолог"},
         "take",
         92,
         0,
         "Берем"},
        {"without it vacancies make a reserve",
         "Психолог: вакансии",
         "",
         "",
         {},
         0,
         psych,
         "reserve",
         60,
         2,
         "Резерв"},
        {"Latin bait title without a strong match",
         "Night Hot Club",
         "",
         "",
         {"психолог"},
         0,
         psych,
         "drop",
         0,
         0,
         "Отброшен: adult/18+"},
        {"Latin bait title with a title match stays a take",
         "Night Hot Psychology",
         "",
         "",
         {},
         0,
         {"psychology"},
         "take",
         92,
         0,
         "Берем"},
        {"and a soft word on top makes a weak reserve",
         "Night Hot Psychology",
         "",
         "флирт",
         {},
         0,
         {"psychology"},
         "reserve",
         55,
         3,
         "Есть тематическое совпадение"},
        {"suspicious without a strong match drops",
         "Soft Talks",
         "",
         "",
         {"психолог"},
         0,
         psych,
         "drop",
         0,
         0,
         "Есть тематическое совпадение"},
        {"auto-created username alone changes nothing",
         "Психолог",
         "abcdefgh12",
         "",
         {},
         0,
         psych,
         "take",
         92,
         0,
         "Берем"},
        {"two post terms are a weak reserve",
         "Канал",
         "",
         "",
         {"тут психолог", "и тревога"},
         0,
         {"психолог", "тревога", "коуч"},
         "reserve",
         52,
         3,
         "Резерв: совпадение есть только в постах"},
        {"three post terms in one post are a high reserve",
         "Канал",
         "",
         "",
         {"психолог про тревога и коуч"},
         0,
         {"психолог", "тревога", "коуч"},
         "reserve",
         68,
         1,
         "Резерв: тема часто"},
        {"only the first eight posts count",
         "Канал",
         "",
         "",
         {"a", "b", "c", "d", "e", "f", "g", "h", "психолог"},
         0,
         psych,
         "drop",
         0,
         0,
         "Отброшен: тематика не подтвердилась"},
        {"nothing at all", "", "", "", {}, 0, psych, "drop", 0, 0, "Отброшен: тематика не подтвердилась"},
        {"compact form matches the username",
         "Anna",
         "familypsychologist",
         "",
         {},
         0,
         {"family psychologist"},
         "take",
         88,
         0,
         "Берем: тема подтверждена username"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Terms are rebuilt for each row, since the user's own words also decide which stop topics
        // are allowed.
        const FilterTerms terms = build_filter_terms({c.terms_group});
        // The posts are passed by address, so the vector must stay alive during the call; here it
        // belongs to the row.
        const auto d = classify_source({.title = c.title,
                                        .username = c.username,
                                        .description = c.description,
                                        .posts = &c.posts,
                                        .members_count = c.members},
                                       terms);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.score, c.score);
        EXPECT_EQ(d.reserve_rank, c.rank);
        // This is a prefix test, and the full reason is printed if it fails.
        EXPECT_EQ(d.reason.rfind(c.reason_start, 0), 0u) << d.reason;
        // Rank 1 is the best reserve and 3 the weakest. Rank 0, for takes and drops, has to leave
        // the level empty.
        const char* level = c.rank == 1 ? "Высокий" : c.rank == 2 ? "Средний" : c.rank == 3 ? "Слабый" : "";
        EXPECT_EQ(d.reserve_level, level);
    }
}

TEST(ClassifySource, CarriesMatchesAndAdultDetails) {
    const FilterTerms terms = build_filter_terms({{"психолог"}, {"тревога"}});
    // The two terms are in different posts and in the opposite order to the expected matches,
    // which shows that posts are searched together and that the result follows the term order,
    // longest first.
    const Strings posts{"про тревога", "психолог тут"};
    const auto d = classify_source(
        {.title = "Психолог 💋", .username = "", .description = "новости", .posts = &posts}, terms);
    EXPECT_EQ(d.title_matches, Strings{"психолог"});
    EXPECT_EQ(d.post_matches, (Strings{"психолог", "тревога"}));
    EXPECT_EQ(d.stop_topics, Strings{"новости/политика"});
    EXPECT_EQ(d.adult_level, "clean");  // 3 points with a strong match
    EXPECT_EQ(d.status, "reserve");
    // The title match alone would give 92; the news topic in the description turns it into a
    // reserve at 60.
    EXPECT_EQ(d.score, 60);
}

// Classification finds terms and patterns for all fields in one pass over
// their join; the answers must be those of searching each field on its own.
TEST(ClassifySource, OnePassAgreesWithFieldByFieldSearch) {
    Strings vocabulary = SAMPLES;
    // Filter words make matches likely, and the rest is meant to disturb the scan: a byte that is
    // not valid UTF-8, the long s, emoji, and a newline, which is also what separates the fields
    // once they are joined.
    for (const char* w : {"психолог", "Семейный Психолог", "тревога", "family", "psychologist", "паника",
                          "личные_границы", "💋", "🍑", "\xFF", "ſex", "  ", "\n", "@", "hot", "night", "girl"})
        vocabulary.emplace_back(w);
    // The terms cover several shapes: phrases with a blank, a hash sign, a phrase that the
    // vocabulary spells with an underscore, a short joined form, and \"работа с тревогой\", which
    // allows vacancies.
    const FilterTerms terms = build_filter_terms(
        {{"семейный психолог", "тревога", "family psychologist", "личные границы", "ab cd"},
         {"#паническиеатаки", "работа с тревогой"}});
    std::mt19937 rng(17);
    std::uniform_int_distribution<std::size_t> pick(0, vocabulary.size() - 1);
    // Zero is included, so empty fields turn up regularly and the scan has to cope with two field
    // borders next to each other.
    std::uniform_int_distribution<int> words(0, 6);
    std::uniform_int_distribution<int> glue(0, 3);
    auto text = [&] {
        std::string t;
        for (int k = words(rng); k > 0; --k) {
            // One join in four is glued, so a term can also arise from the end of one word and the
            // start of the next.
            if (!t.empty()) t += glue(rng) == 0 ? "" : " ";
            t += vocabulary[pick(rng)];
        }
        return t;
    };
    for (int round = 0; round < 1500; ++round) {
        const std::string title = text();
        const std::string username = text();
        const std::string description = text();
        Strings posts;
        // The sum of two draws gives 0 to 12 posts, so some rounds go past the eight that count.
        for (int k = words(rng) + words(rng); k > 0; --k) posts.push_back(text());
        const auto d = classify_source(
            {.title = title, .username = username, .description = description, .posts = &posts}, terms);
        std::string posts_text;
        // Repeats what classification does with posts: the first eight, with a newline between
        // them. If that number or the separator changes there, it has to change here.
        for (std::size_t i = 0; i < posts.size() && i < 8; ++i) posts_text += (i ? "\n" : "") + posts[i];
        SCOPED_TRACE(title + " | " + username + " | " + description + " | " + posts_text);
        // A match that spans the border between two fields would show up in the single pass but
        // not in these separate searches, and so make the comparison fail.
        ASSERT_EQ(d.title_matches, find_terms(title, terms));
        ASSERT_EQ(d.username_matches, find_terms(username, terms));
        ASSERT_EQ(d.description_matches, find_terms(description, terms));
        ASSERT_EQ(d.post_matches, find_terms(posts_text, terms));
        // Stop topics are searched over all four fields together, unlike the terms, and the filter
        // terms serve as the context that may allow a topic.
        ASSERT_EQ(d.stop_topics,
                  stop_topic_matches(title + "\n" + username + "\n" + description + "\n" + posts_text,
                                     terms.terms()));
        // A match in posts does not count as strong. Adding it here would change the expected
        // adult verdict.
        const bool strong =
            !d.title_matches.empty() || !d.username_matches.empty() || !d.description_matches.empty();
        // The whole list is passed, beyond eight posts too, and the verdict must still equal the
        // one reached by classification.
        const auto adult = evaluate_adult_filter(title, username, description, posts, strong);
        ASSERT_EQ(d.adult_level, adult.level);
        ASSERT_EQ(d.adult_reasons, adult.reasons);
    }
}

// Broken bytes must neither stop the call nor hide a match elsewhere, and input with no fields set
// must still get a verdict.
TEST(ClassifySource, IllFormedHugeAndMissingInputStillAnswer) {
    const FilterTerms terms = build_filter_terms({{"психолог"}});
    // The term comes after a mebibyte of filler, so a search that stopped early would miss it.
    std::string huge(1 << 20, 'x');
    huge += " психолог";
    // The explicit length is needed for the second string: built from a plain literal it would end
    // at the first zero byte and be empty. The third is an emoji without its last byte.
    const Strings bad_posts{"\xFF\xFE\xD0", std::string("\0\0", 2), "\xF0\x9F\x92"};
    const auto d = classify_source(
        {.title = "\xC0\xAF\xED\xA0\x80", .username = "\xFF", .description = huge, .posts = &bad_posts},
        terms);
    EXPECT_EQ(d.status, "take");
    // 82 is the score of a description match, so the term at the far end was found there and the
    // damaged fields took nothing away.
    EXPECT_EQ(d.score, 82);
    // No field is set and there are no terms, so nothing can match and the result is an ordinary
    // drop with a clean adult level.
    const auto none = classify_source({}, FilterTerms());
    EXPECT_EQ(none.status, "drop");
    EXPECT_EQ(none.adult_level, "clean");
}

}  // namespace
}  // namespace discovery
