// Source classification: whether a candidate channel is taken as a source,
// kept in reserve or dropped, judged from its title, username, description,
// a few post texts and its subscriber count against the relevance terms of the
// search.
//
// Pure computation: no I/O, no shared mutable state; every function is
// thread-safe. Peer texts may be empty, huge or ill-formed UTF-8; nothing here
// throws on them (ill-formed bytes count as U+FFFD).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace discovery {

struct LabelledPattern {
    std::string_view label;
    std::string_view pattern;
};

// The tables are applied with caseless search to normalised text; "\b", "\s"
// and "\d" have their Unicode meaning.
inline constexpr std::array<LabelledPattern, 14> ADULT_HARD_PATTERNS{{
    {"18+", R"(\b(?:18|21)\s*\+)"},
    {"NSFW", R"(\bnsfw\b)"},
    {"XXX", R"(\bxxx\b)"},
    {"porn", R"(\bporn(?:o|hub)?\b|порно)"},
    {"sex adult", R"(\bsex\b|\bsexy\b|секс\s*(?:чат|знакомств|услуг|фото|видео))"},
    {"erotic", R"(\berotic(?:a)?\b|эротик)"},
    {"nude", R"(\bnudes?\b|нюдс|ню(?:д|дсы))"},
    {"onlyfans", R"(\bonly\s*fans\b|\bonlyfans\b|онлифанс)"},
    {"webcam", R"(\bwebcam\b|вебкам)"},
    {"escort", R"(\bescort\b|эскорт|проститут)"},
    {"hentai", R"(\bhentai\b|хентай)"},
    {"BDSM", R"(\bbdsm\b)"},
    {"интим", R"(интим\s*(?:фото|видео|досуг|услуг|знакомств))"},
    {"для взрослых", R"(для\s+взрослых)"},
}};

inline constexpr std::array<LabelledPattern, 8> ADULT_SOFT_PATTERNS{{
    {"dating", R"(\bdating\b|знакомств)"},
    {"flirt", R"(\bflirt(?:ing)?\b|флирт)"},
    {"horny", R"(\bhorny\b)"},
    {"hot girls", R"(\bhot\s+(?:girls?|women|chat|night|date)\b)"},
    {"private", R"(\bprivate\s+(?:chat|photo|video)\b)"},
    {"naughty", R"(\bnaughty\b)"},
    {"passion", R"(\bpassion\b|страст[ьи])"},
    {"kiss", R"(\bkiss\b|поцелу[ий])"},
}};

inline constexpr std::array<LabelledPattern, 7> STOP_TOPIC_PATTERNS{{
    {"крипта/трейдинг", R"(крипт|crypto|трейд|trading|бирж|exchange|forex|форекс|binance|арбитраж)"},
    {"заработок", R"(заработ|доход|инвест|invest|passive\s*income|пассивн|удаленк|онлайн\s*работ)"},
    {"казино/ставки", R"(казино|casino|ставк[иа]|bets?|betting|беттинг|букмекер|слот[ыа]?|slots?)"},
    {"новости/политика", R"(новост|news|политик|politic|войн[аы]|war|сводк|происшеств)"},
    {"магазин/товары", R"(скидк|sale|распродаж|купить|заказать|маркетплейс|marketplace|товар)"},
    {"вакансии", R"(ваканси|job|jobs|hiring|резюме|работодатель)"},
    {"мемы/развлечения", R"(\bмем[ыа]?\b|memes?|юмор|прикол)"},
}};

inline constexpr std::array<LabelledPattern, 2> CONTEXT_ALLOWED_STOP_PATTERNS{{
    {"крипта/трейдинг", R"(крипт|crypto|трейд|trading|инвестиц|бирж|exchange|forex|форекс|binance|арбитраж)"},
    {"вакансии",
     R"(ваканси|работ[ауы]|job|jobs|hiring|hr|карьер|резюме|работодатель|подбор персонала|рекрут)"},
}};

// Kiss mark, face blowing a kiss, smiling face with horns, tongue, sweat
// droplets, peach, aubergine, no one under eighteen, bikini.
inline constexpr std::array<char32_t, 9> ADULT_BAIT_EMOJIS{0x1F48B, 0x1F618, 0x1F608, 0x1F445, 0x1F4A6,
                                                           0x1F351, 0x1F346, 0x1F51E, 0x1F459};

inline constexpr std::array<std::string_view, 14> ADULT_BAIT_TITLE_WORDS{
    "attention", "dating", "fast",  "girl",   "hot",  "kiss",  "late",
    "midnight",  "night",  "reply", "signal", "soft", "wants", "yours"};

struct SourceDecision {
    std::string status;  // "take", "reserve" or "drop"
    int score = 0;
    std::string reason;
    std::string reserve_level;  // "Высокий", "Средний", "Слабый" or ""
    int reserve_rank = 0;       // 1, 2, 3 for a reserve, else 0
    std::string adult_level = "clean";
    std::vector<std::string> adult_reasons;
    std::vector<std::string> stop_topics;
    std::vector<std::string> title_matches;
    std::vector<std::string> username_matches;
    std::vector<std::string> description_matches;
    std::vector<std::string> post_matches;

    bool is_take() const { return status == "take"; }
    bool is_reserve() const { return status == "reserve"; }
};

// A compiled list of labelled patterns. The built-in tables come with a
// literal pre-filter; a table made from an arbitrary list simply runs every
// pattern.
class PatternTable {
  public:
    // anchors[i], when given, lists fixed strings of which every match of
    // pattern i contains at least one (in normalised, lower-case form); they
    // let a single pass over the text rule most patterns out.
    explicit PatternTable(const std::vector<LabelledPattern>& patterns,
                          const std::vector<std::vector<std::string>>& anchors = {});
    ~PatternTable();
    PatternTable(const PatternTable&) = delete;
    PatternTable& operator=(const PatternTable&) = delete;

    struct Impl;
    const Impl& impl() const { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

const PatternTable& adult_hard_patterns();
const PatternTable& adult_soft_patterns();
const PatternTable& stop_topic_patterns();
const PatternTable& context_allowed_stop_patterns();

// The relevance terms of one search, with the matchers built once for all the
// candidates classified against them. Cheap to copy (shared, immutable).
class FilterTerms {
  public:
    FilterTerms();
    explicit FilterTerms(std::vector<std::string> terms);  // used as given, in this order
    const std::vector<std::string>& terms() const { return *terms_; }
    std::size_t size() const { return terms_->size(); }
    bool empty() const { return terms_->empty(); }

    struct Matcher;
    const Matcher& matcher() const { return *matcher_; }

  private:
    std::shared_ptr<const std::vector<std::string>> terms_;
    std::shared_ptr<const Matcher> matcher_;
};

std::string normalize_text(std::string_view text);
std::string compact_text(std::string_view text);

std::set<std::string> term_variants(std::string_view term);
// Union of the variants of every item of every group, longest first, then in
// code-point order.
FilterTerms build_filter_terms(const std::vector<std::vector<std::string>>& groups);
std::vector<std::string> find_terms(std::string_view text, const FilterTerms& terms);

std::vector<std::string> regex_matches(std::string_view text, const PatternTable& table);

std::set<std::string> allowed_stop_topics(const std::vector<std::string>& terms);
std::vector<std::string> stop_topic_matches(std::string_view text,
                                            const std::vector<std::string>& terms = {});

double latin_ratio(std::string_view text);
std::vector<std::string> suspicious_username(std::string_view username);

struct AdultVerdict {
    std::string level;  // "clean", "suspicious" or "reject"
    std::vector<std::string> reasons;
};
AdultVerdict evaluate_adult_filter(std::string_view title, std::string_view username,
                                   std::string_view description, const std::vector<std::string>& posts,
                                   bool has_strong_target_match);

struct SourceInput {
    std::string_view title = {};
    std::string_view username = {};
    std::string_view description = {};
    const std::vector<std::string>* posts = nullptr;  // none counts as no posts
    long long members_count = 0;
};
SourceDecision classify_source(const SourceInput& source, const FilterTerms& terms);

}  // namespace discovery
