#include "discovery/source_filter.h"

#include "discovery/text_scan.h"

#include "base/text.h"
#include "base/thread_scratch.h"

#include <algorithm>
#include <span>

namespace discovery {

// Entries keep the order of the pattern list; the anchors, the candidate flags and the lookback
// table all refer to an entry by that position.
struct PatternTable::Impl {
    struct Entry {
        std::string label;
        Regex regex;
        Regex at_start;  // the same, matching only where the search starts
    };
    std::vector<Entry> entries;
    // Stays null when the constructor got no anchor row per pattern; match then tries all entries.
    std::unique_ptr<LiteralSet> prefilter;
    std::vector<std::uint32_t> literal_entry;  // prefilter literal -> entry
    // Kept after construction so that CombinedPrefilter can merge the anchors of three tables into
    // one set.
    std::vector<std::vector<std::string>> anchors;

    // Labels of the entries that match the normalised text, in table order.
    // `candidate`, when given, marks the entries worth trying; the others are
    // known not to match.
    std::vector<std::string> run(std::string_view norm, const std::vector<char>* candidate) const {
        std::vector<std::string> labels;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (candidate && !(*candidate)[i]) continue;
            if (!entries[i].regex.search_valid(norm)) continue;
            // Several patterns may share a label; it is reported once, at the place of the first
            // that matched.
            if (std::find(labels.begin(), labels.end(), entries[i].label) == labels.end())
                labels.push_back(entries[i].label);
        }
        return labels;
    }

    // Literal hits narrow down which expressions run. Text that has_caseless_variants reports
    // skips this and tries all entries, so the result there does not rest on the literals.
    std::vector<std::string> match(std::string_view norm) const {
        if (norm.empty()) return {};
        if (!prefilter || has_caseless_variants(norm)) return run(norm, nullptr);
        std::vector<char> hit;
        prefilter->scan(norm, hit);
        // `hit` is indexed by literal and `candidate` by entry; one anchor found is enough to make
        // its entry worth trying.
        std::vector<char> candidate(entries.size(), 0);
        for (std::size_t k = 0; k < hit.size(); ++k)
            if (hit[k]) candidate[literal_entry[k]] = 1;
        return run(norm, &candidate);
    }
};

// Compiles each pattern twice, for a free search and for one fixed to its start. The prefilter is
// built only when the anchors have as many rows as there are patterns; with another count they are
// ignored, which is slower but gives the full search.
PatternTable::PatternTable(const std::vector<LabelledPattern>& patterns,
                           const std::vector<std::vector<std::string>>& anchors)
    : impl_(std::make_unique<Impl>()) {
    for (const auto& p : patterns)
        impl_->entries.push_back({std::string(p.label), Regex(p.pattern), Regex(p.pattern, true)});
    if (anchors.size() == patterns.size()) {
        impl_->anchors = anchors;
        std::vector<std::string> literals;
        for (std::size_t i = 0; i < anchors.size(); ++i)
            for (const auto& a : anchors[i]) {
                literals.push_back(a);
                // Pushed in step with `literals`, so the index of a literal in the set is also its
                // index here.
                impl_->literal_entry.push_back(static_cast<std::uint32_t>(i));
            }
        impl_->prefilter = std::make_unique<LiteralSet>(literals);
    }
}

// Defined where Impl is complete, which a unique_ptr needs in order to delete it.
PatternTable::~PatternTable() = default;

namespace {

template <std::size_t N>
std::vector<LabelledPattern> as_vector(const std::array<LabelledPattern, N>& a) {
    return {a.begin(), a.end()};
}

// NB: every match of a pattern must contain one of its anchors, or the
// pattern is silently never tried. The tests check each table against plain
// pattern-by-pattern search on texts built from every alternative.
const std::vector<std::vector<std::string>>& hard_anchors() {
    // Row i belongs to hard pattern i, and HARD_LOOKBACK has the same 14 rows. A pattern added,
    // removed or moved needs the same change in both.
    static const std::vector<std::vector<std::string>> a{
        {"+"},
        {"nsfw"},
        {"xxx"},
        {"porn", "порно"},
        {"sex", "секс"},
        {"erotic", "эротик"},
        {"nude", "нюд"},
        {"fans", "онлифанс"},
        {"webcam", "вебкам"},
        {"escort", "эскорт", "проститут"},
        {"hentai", "хентай"},
        {"bdsm"},
        {"интим"},
        {"взрослых"},
    };
    return a;
}

// How many bytes of a normalised text a match of each hard pattern can start
// before the occurrence of its anchor: "21 +", "only fans", "для взрослых".
// Every other built-in pattern starts at its anchor (after a "\b" at most),
// which lets the check around an occurrence try that one position.
constexpr std::array<std::size_t, 14> HARD_LOOKBACK{3, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 7};

// Rows follow the soft patterns. Russian anchors are stems, so "страст" is found in both "страсть"
// and "страстный".
const std::vector<std::vector<std::string>>& soft_anchors() {
    static const std::vector<std::vector<std::string>> a{
        {"dating", "знакомств"}, {"flirt", "флирт"}, {"horny"}, {"hot"}, {"private"}, {"naughty"},
        {"passion", "страст"},   {"kiss", "поцелу"},
    };
    return a;
}

// Rows follow the stop-topic patterns. An anchor here need not be a match by itself: "meme" is
// also in exact_anchors and counts at once, while "мем" is not and still needs its expression.
const std::vector<std::vector<std::string>>& stop_anchors() {
    static const std::vector<std::vector<std::string>> a{
        {"крипт", "crypto", "трейд", "trading", "бирж", "exchange", "forex", "форекс", "binance", "арбитраж"},
        {"заработ", "доход", "инвест", "invest", "passive", "пассивн", "удаленк", "онлайн"},
        {"казино", "casino", "ставк", "bet", "беттинг", "букмекер", "слот", "slot"},
        {"новост", "news", "политик", "politic", "войн", "war", "сводк", "происшеств"},
        {"скидк", "sale", "распродаж", "купить", "заказать", "маркетплейс", "marketplace", "товар"},
        {"ваканси", "job", "hiring", "резюме", "работодатель"},
        {"мем", "meme", "юмор", "прикол"},
    };
    return a;
}

// Anchors that are a whole alternative of their pattern, with no assertion or
// quantified part: any occurrence of one in the normal text is a match, and
// needs no regular expression run.
const std::set<std::string>& exact_anchors() {
    static const std::set<std::string> a{
        "порно",     "эротик",    "нюд",      "онлифанс",     "вебкам",      "эскорт",   "проститут",
        "хентай",    "знакомств", "флирт",    "крипт",        "crypto",      "трейд",    "trading",
        "бирж",      "exchange",  "forex",    "форекс",       "binance",     "арбитраж", "заработ",
        "доход",     "инвест",    "invest",   "пассивн",      "удаленк",     "казино",   "casino",
        "bet",       "беттинг",   "букмекер", "слот",         "slot",        "новост",   "news",
        "политик",   "politic",   "war",      "сводк",        "происшеств",  "скидк",    "sale",
        "распродаж", "купить",    "заказать", "маркетплейс",  "marketplace", "товар",    "ваканси",
        "job",       "hiring",    "резюме",   "работодатель", "meme",        "юмор",     "прикол"};
    return a;
}

// Rows follow the patterns that decide which stop topics the user's own terms allow. They are used
// by that table alone and take no part in scanning a source.
const std::vector<std::vector<std::string>>& context_anchors() {
    static const std::vector<std::vector<std::string>> a{
        {"крипт", "crypto", "трейд", "trading", "инвестиц", "бирж", "exchange", "forex", "форекс", "binance",
         "арбитраж"},
        {"ваканси", "работ", "job", "hiring", "hr", "карьер", "резюме", "работодатель", "подбор персонала",
         "рекрут"},
    };
    return a;
}

// One pass over a candidate's text serves the three tables classification
// needs, instead of one pass per table.
struct CombinedPrefilter {
    // The order hard, soft, stop is relied on elsewhere: Anchor::table, the labels of scan_fields
    // and those of evaluate_adult_filter use the same 0, 1, 2.
    std::array<const PatternTable*, 3> tables;
    std::unique_ptr<LiteralSet> literals;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> owner;  // literal -> (table, entry)

    // Relies on the three tables having kept their anchors: an entry without any would not become
    // a candidate in match. The pointers stay good because the tables are function-local statics.
    CombinedPrefilter() : tables{&adult_hard_patterns(), &adult_soft_patterns(), &stop_topic_patterns()} {
        std::vector<std::string> all;
        for (std::uint32_t t = 0; t < tables.size(); ++t) {
            const auto& anchors = tables[t]->impl().anchors;
            for (std::uint32_t e = 0; e < anchors.size(); ++e)
                for (const auto& a : anchors[e]) {
                    all.push_back(a);
                    owner.emplace_back(t, e);
                }
        }
        literals = std::make_unique<LiteralSet>(all);
    }

    // Labels of each of the three tables for one normalised text.
    std::array<std::vector<std::string>, 3> match(std::string_view norm) const {
        std::array<std::vector<std::string>, 3> out;
        if (norm.empty()) return out;
        // The same detour as in PatternTable::match: all entries of the three tables are tried.
        if (has_caseless_variants(norm)) {
            for (std::size_t t = 0; t < tables.size(); ++t) out[t] = tables[t]->impl().run(norm, nullptr);
            return out;
        }
        std::vector<char> hit;
        literals->scan(norm, hit);
        std::array<std::vector<char>, 3> candidate;
        for (std::size_t t = 0; t < tables.size(); ++t)
            candidate[t].assign(tables[t]->impl().entries.size(), 0);
        // Maps a literal back to its table and entry. Different tables or entries may be marked by
        // the same pass over the text.
        for (std::size_t k = 0; k < hit.size(); ++k)
            if (hit[k]) candidate[owner[k].first][owner[k].second] = 1;
        for (std::size_t t = 0; t < tables.size(); ++t) out[t] = tables[t]->impl().run(norm, &candidate[t]);
        return out;
    }
};

const CombinedPrefilter& combined_prefilter() {
    static const CombinedPrefilter c;
    return c;
}

struct Anchor {
    std::size_t table;  // 0 hard, 1 soft, 2 stop
    std::size_t entry;
    std::string text;
    bool symbol;           // not made of compact characters ("+"): searched in the normal text
    bool exact;            // an occurrence is a match (see exact_anchors)
    // Counted in bytes: "для " is three two-byte letters and a blank, so 7; "only " is 5 and "21 "
    // is 3.
    std::size_t lookback;  // see HARD_LOOKBACK
};

// One flat list in a fixed order: table, then entry, then anchor. FilterTerms appends the
// non-symbol ones to its literals in this order, and scan_fields turns a literal index back into
// an anchor by the same order, so both must filter the list alike.
const std::vector<Anchor>& classifier_anchors() {
    static const std::vector<Anchor> all = [] {
        std::vector<Anchor> out;
        const std::array<const std::vector<std::vector<std::string>>*, 3> tables{
            &hard_anchors(), &soft_anchors(), &stop_anchors()};
        for (std::size_t t = 0; t < tables.size(); ++t)
            for (std::size_t e = 0; e < tables[t]->size(); ++e)
                for (const auto& a : (*tables[t])[e])
                    out.push_back({t, e, a, compact_normalized(a) != a, exact_anchors().count(a) > 0,
                                   t == 0 ? HARD_LOOKBACK[e] : 0});
        return out;
    }();
    return all;
}

// Anything else, a blank or punctuation mark included, ends a word in term_variants.
bool is_compact_cp(char32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || (cp >= 0x430 && cp <= 0x44F);
}

// Removes all leading copies, so "##тег" gives "тег", and a string made of nothing else gives an
// empty one.
std::string strip_leading(std::string s, char c) {
    const auto p = s.find_first_not_of(c);
    return p == std::string::npos ? std::string() : s.substr(p);
}

std::string join(const std::vector<std::string>& items, std::string_view sep, std::size_t limit = SIZE_MAX) {
    std::string out;
    for (std::size_t i = 0; i < items.size() && i < limit; ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// Joins normalised parts as normalising their line-feed join would: the
// separator collapses to one blank, and empty parts vanish.
std::string join_normalized(std::span<const std::string* const> parts) {
    std::string out;
    for (const std::string* p : parts) {
        if (p->empty()) continue;
        if (!out.empty()) out.push_back(' ');
        out += *p;
    }
    return out;
}

double latin_ratio_normalized(std::string_view norm) {
    // A normalised text is well-formed UTF-8: a–z are single bytes, а–я the
    // pairs D0 B0…BF and D1 80…8F, and no other character contains either.
    std::size_t latin = 0;
    std::size_t letters = 0;
    for (std::size_t i = 0; i < norm.size(); ++i) {
        const auto b = static_cast<unsigned char>(norm[i]);
        if (b >= 'a' && b <= 'z') {
            ++latin;
            ++letters;
        } else if (i + 1 < norm.size()) {
            const auto c = static_cast<unsigned char>(norm[i + 1]);
            letters += (b == 0xD0 && c >= 0xB0 && c <= 0xBF) || (b == 0xD1 && c >= 0x80 && c <= 0x8F);
        }
    }
    return letters == 0 ? 0.0 : static_cast<double>(latin) / static_cast<double>(letters);
}

std::size_t count_bait_emoji(std::string_view norm) {
    std::size_t n = 0;
    // All nine are four-byte sequences F0 9F xx xx.
    for (std::size_t i = norm.find('\xF0'); i != std::string_view::npos && i + 3 < norm.size();
         i = norm.find('\xF0', i + 1)) {
        std::size_t at = i;
        const char32_t cp = base::decode_one(norm, at);
        if (std::find(ADULT_BAIT_EMOJIS.begin(), ADULT_BAIT_EMOJIS.end(), cp) != ADULT_BAIT_EMOJIS.end()) ++n;
    }
    return n;
}

// At least seven Latin letters followed directly by two or more digits at the very end.
// "marketing2024" matches; "shop24" has too few letters, and in "marketing_24" the underscore
// separates the two parts.
const Regex& auto_username_regex() {
    static const Regex r(R"([a-z]{7,}\d{2,}$)");
    return r;
}

// Looks for a marker anywhere, with no word boundaries, as usernames run words together: "girl" is
// found in "girlsclub". Several markers still give one signal.
const Regex& bait_username_regex() {
    static const Regex r(R"((?:personal|private|night|kiss|hot|sexy|love|girl|dating|xxx|nude))");
    return r;
}

// Gives up to two independent signals, worth 2 points each in adult_filter. "@sexygirls99" gives
// both: nine letters before two digits, and a marker inside.
std::vector<std::string> suspicious_username_normalized(std::string_view norm) {
    const std::string u = strip_leading(std::string(norm), '@');
    std::vector<std::string> signals;
    if (u.empty()) return signals;
    if (auto_username_regex().search_valid(u))
        signals.emplace_back("username похож на автосозданный аккаунт");
    if (bait_username_regex().search_valid(u)) signals.emplace_back("username содержит adult/bait-маркер");
    return signals;
}

// The adult filter over texts already normalised; `full` is the normalised
// join of title, username, description and posts.
AdultVerdict adult_filter(std::string_view norm_title, std::string_view norm_username, std::string_view full,
                          const std::vector<std::string>& hard, const std::vector<std::string>& soft,
                          bool strong) {
    // A hard label rejects at once, whatever `strong` says. All that follows is scoring for
    // sources without one.
    if (!hard.empty()) return {"reject", {"явный 18+ / adult-маркер: " + join(hard, ", ", 6)}};
    // Three points per soft label: three labels make 9, which rejects a source without a strong
    // match and leaves one with a strong match clean.
    int score = 3 * static_cast<int>(soft.size());
    std::vector<std::string> reasons;

    // Emoji in the title weigh 3 points each. The whole text is looked at only when the title has
    // none, and then two or more add a flat 2, so the same emoji is not scored twice.
    const std::size_t title_emoji = count_bait_emoji(norm_title);
    if (title_emoji > 0) {
        score += 3 * static_cast<int>(title_emoji);
        reasons.push_back("adult/bait emoji в названии: " + std::to_string(title_emoji));
    } else if (count_bait_emoji(full) >= 2) {
        score += 2;
        reasons.emplace_back("несколько adult/bait emoji в тексте");
    }

    // Distinct Latin words of three or more letters from the title; as this is a set, a repeated
    // word counts once.
    std::set<std::string> runs;
    {
        std::string run;
        // Going byte by byte works because no byte of a multi-byte UTF-8 character falls between a
        // and z, so Cyrillic letters and emoji simply end a run.
        for (char ch : norm_title) {
            if (ch >= 'a' && ch <= 'z') {
                run.push_back(ch);
                continue;
            }
            if (run.size() >= 3) runs.insert(run);
            run.clear();
        }
        // The loop stores a run when another character follows, so a title that ends in a Latin
        // word needs this last step.
        if (run.size() >= 3) runs.insert(run);
    }
    // Whole words are compared; a bait word inside a longer one does not count.
    std::size_t bait_words = 0;
    for (const auto& w : runs)
        if (std::find(ADULT_BAIT_TITLE_WORDS.begin(), ADULT_BAIT_TITLE_WORDS.end(), w) !=
            ADULT_BAIT_TITLE_WORDS.end())
            ++bait_words;
    const double latin = latin_ratio_normalized(norm_title);
    // Seven points reject a source without a strong match on their own, but are not enough to make
    // one with a strong match suspicious. The second branch gives 5, enough for suspicious, and
    // does not apply when `strong` is set.
    if (latin >= 0.75 && bait_words >= 2) {
        score += 7;
        reasons.emplace_back("англоязычное bait-название");
    } else if (latin >= 0.85 && bait_words >= 1 && !strong) {
        score += 5;
        reasons.emplace_back("англоязычное название с bait-маркером");
    }

    for (auto& s : suspicious_username_normalized(norm_username)) {
        score += 2;
        reasons.push_back(std::move(s));
    }
    if (!soft.empty()) reasons.push_back("мягкие adult/bait-маркеры: " + join(soft, ", ", 6));

    // Without a strong match, 7 and more rejects, 5 or 6 is suspicious and less is clean. With
    // one, the score cannot reject: 10 and more is suspicious and the rest is clean. Two title
    // emoji and a soft label make 9, so they reject the first kind and pass the second.
    if (score >= 7 && !strong) {
        if (reasons.empty()) reasons.emplace_back("подозрительный adult/bait-профиль");
        return {"reject", std::move(reasons)};
    }
    if (score >= 10) return {"suspicious", std::move(reasons)};
    if (score >= 5 && !strong) return {"suspicious", std::move(reasons)};
    // Reasons gathered below the threshold are discarded, so a clean verdict carries none.
    return {"clean", {}};
}

// Declared ahead because the definition reads FilterTerms::Matcher, which is completed further
// down.
std::vector<std::string> find_terms_normalized(std::string_view norm, std::string_view compact,
                                               const FilterTerms& terms);

}  // namespace

// Compiling the expressions happens once, on the first call; later calls return the same table.
const PatternTable& adult_hard_patterns() {
    static const PatternTable t(as_vector(ADULT_HARD_PATTERNS), hard_anchors());
    return t;
}
const PatternTable& adult_soft_patterns() {
    static const PatternTable t(as_vector(ADULT_SOFT_PATTERNS), soft_anchors());
    return t;
}
const PatternTable& stop_topic_patterns() {
    static const PatternTable t(as_vector(STOP_TOPIC_PATTERNS), stop_anchors());
    return t;
}
const PatternTable& context_allowed_stop_patterns() {
    static const PatternTable t(as_vector(CONTEXT_ALLOWED_STOP_PATTERNS), context_anchors());
    return t;
}

// Search sets derived from the term list. find_terms works with `normal` and `compact`;
// classify_source uses the classify_compact and short_normal pair, which splits the terms so that
// each is looked for in one of the two texts.
struct FilterTerms::Matcher {
    std::unique_ptr<LiteralSet> normal;   // literal i = normalised term i
    std::unique_ptr<LiteralSet> compact;  // literal k = compact form of term compact_term[k]
    // Ascending term indexes, a property the constructor uses to pick out the remaining terms.
    std::vector<std::size_t> compact_term;
    // Worked out once per term list, so that classifying a source does not run these expressions
    // again.
    std::set<std::string> allowed_topics;  // stop topics these terms allow
    // For classification. Every term whose compact form has four or more
    // characters is found exactly when that compact form is (an occurrence of
    // the normal form is one of the compact form too), so one pass over the
    // compact text finds them, together with the letter-only anchors of the
    // adult and stop-topic tables. Only the few shorter terms need a pass
    // over the normal text.
    std::unique_ptr<CompactLiteralSet> classify_compact;  // compact_term literals, then anchors
    std::unique_ptr<LiteralSet> short_normal;             // normal forms of short_term
    // Literal k of short_normal is the term short_term[k].
    std::vector<std::size_t> short_term;
};

// Goes through the full constructor, so even an empty list has a matcher, and its set still holds
// the anchors that adult and stop-topic checks need.
FilterTerms::FilterTerms() : FilterTerms(std::vector<std::string>{}) {}

// Builds the index maps along with the literal sets; position in a set is the sole link back to a
// term, so no term may be skipped or reordered on one side alone.
FilterTerms::FilterTerms(std::vector<std::string> terms)
    : terms_(std::make_shared<const std::vector<std::string>>(std::move(terms))) {
    auto m = std::make_shared<Matcher>();
    std::vector<std::string> normal;
    std::vector<std::string> compact;
    for (std::size_t i = 0; i < terms_->size(); ++i) {
        normal.push_back(fast_normalize((*terms_)[i]));
        std::string c = compact_normalized(normal.back());
        // Shorter compact forms would turn up by chance where words run together: "oh rent"
        // becomes "ohrent", which contains "hr". Such terms are searched in the normal text.
        if (base::length(c) >= 4) {
            compact.push_back(std::move(c));
            m->compact_term.push_back(i);
        }
    }
    // Term literals come first and anchors after them; scan_fields tells the two apart by
    // comparing the index with compact_term.size().
    std::vector<std::string> with_anchors = compact;
    for (const auto& a : classifier_anchors())
        if (!a.symbol) with_anchors.push_back(a.text);
    m->classify_compact = std::make_unique<CompactLiteralSet>(with_anchors);
    std::vector<std::string> short_forms;
    std::size_t next_compact = 0;
    for (std::size_t i = 0; i < normal.size(); ++i) {
        // Walks both ascending sequences together. With four terms and compact_term {0, 2}, the
        // short terms are 1 and 3.
        if (next_compact < m->compact_term.size() && m->compact_term[next_compact] == i) {
            ++next_compact;
            continue;
        }
        short_forms.push_back(normal[i]);
        m->short_term.push_back(i);
    }
    m->short_normal = std::make_unique<LiteralSet>(short_forms);
    // Holds the short and the long terms alike, so that literal i stays term i.
    m->normal = std::make_unique<LiteralSet>(normal);
    m->compact = std::make_unique<LiteralSet>(compact);
    m->allowed_topics = allowed_stop_topics(*terms_);
    matcher_ = std::move(m);
}

namespace {

// A term counts when its normal form is in `norm` or its compact form is in `compact`, which must
// come from the same text. Results follow the term list, name a term once and use the spelling
// stored there.
std::vector<std::string> find_terms_normalized(std::string_view norm, std::string_view compact,
                                               const FilterTerms& terms) {
    std::vector<std::string> found;
    if (norm.empty() || terms.empty()) return found;
    const auto& m = terms.matcher();
    std::vector<char> hit;
    m.normal->scan(norm, hit);
    std::vector<char> chit;
    m.compact->scan(compact, chit);
    for (std::size_t k = 0; k < chit.size(); ++k)
        if (chit[k]) hit[m.compact_term[k]] = 1;
    for (std::size_t i = 0; i < terms.size(); ++i)
        if (hit[i]) found.push_back(terms.terms()[i]);
    return found;
}

}  // namespace

std::string normalize_text(std::string_view text) {
    return fast_normalize(text);
}

std::string compact_text(std::string_view text) {
    return compact_normalized(fast_normalize(text));
}

// Spreads one term into the forms worth searching: "#семейная терапия" gives "семейная терапия",
// "семейнаятерапия", "семейная" and "терапия". A source with just one word of the phrase can
// therefore match. A term that is empty without its "#" gives nothing.
std::set<std::string> term_variants(std::string_view term) {
    std::set<std::string> variants;
    const std::string t = strip_leading(fast_normalize(term), '#');
    if (t.empty()) return variants;
    auto add = [&](std::string v) {
        if (base::length(v) >= 3) variants.insert(std::move(v));
    };
    add(t);
    add(compact_normalized(t));
    std::u32string run;
    for (char32_t cp : base::to_u32(t)) {
        if (is_compact_cp(cp)) {
            run.push_back(cp);
            continue;
        }
        // Single words need four characters, one more than the whole forms, which keeps short
        // function words out: "врач и пациент" adds "врач" and "пациент" but not "и".
        if (run.size() >= 4) add(base::to_utf8(run));
        run.clear();
    }
    // The last word has no separator after it, so it is added here.
    if (run.size() >= 4) add(base::to_utf8(run));
    return variants;
}

// Merges the variants of all groups without duplicates and sorts them longest first, then by code
// point. Matches are reported in term order, so the most specific ones lead the lists shown for a
// source.
FilterTerms build_filter_terms(const std::vector<std::vector<std::string>>& groups) {
    std::set<std::string> all;
    for (const auto& group : groups)
        for (const auto& item : group) all.merge(term_variants(item));
    std::vector<std::pair<std::size_t, std::string>> keyed;
    keyed.reserve(all.size());
    // The length is stored beside the term so that sorting does not count characters at each
    // comparison.
    for (const auto& t : all) keyed.emplace_back(base::length(t), t);
    // UTF-8 byte order is code-point order, so plain string comparison serves.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        return a.second < b.second;
    });
    std::vector<std::string> terms;
    terms.reserve(keyed.size());
    for (auto& k : keyed) terms.push_back(std::move(k.second));
    return FilterTerms(std::move(terms));
}

std::vector<std::string> find_terms(std::string_view text, const FilterTerms& terms) {
    const std::string norm = fast_normalize(text);
    return find_terms_normalized(norm, compact_normalized(norm), terms);
}

std::vector<std::string> regex_matches(std::string_view text, const PatternTable& table) {
    return table.impl().match(fast_normalize(text));
}

// Tests the terms as one text joined by blanks, so a phrase split over two neighbouring terms is
// seen as a whole. The labels returned have to be spelled as in the stop-topic table, since
// callers compare the two as strings.
std::set<std::string> allowed_stop_topics(const std::vector<std::string>& terms) {
    if (terms.empty()) return {};
    const auto labels = regex_matches(join(terms, " "), context_allowed_stop_patterns());
    return {labels.begin(), labels.end()};
}

// Topics that `terms` allow are removed from the result; with no terms, all topics found remain.
std::vector<std::string> stop_topic_matches(std::string_view text, const std::vector<std::string>& terms) {
    auto labels = regex_matches(text, stop_topic_patterns());
    const auto allowed = allowed_stop_topics(terms);
    std::erase_if(labels, [&](const std::string& l) { return allowed.count(l) > 0; });
    return labels;
}

double latin_ratio(std::string_view text) {
    return latin_ratio_normalized(fast_normalize(text));
}

std::vector<std::string> suspicious_username(std::string_view username) {
    return suspicious_username_normalized(fast_normalize(username));
}

// The adult check by itself, with the strong match decided by the caller. Like classify_source it
// reads the first eight posts.
AdultVerdict evaluate_adult_filter(std::string_view title, std::string_view username,
                                   std::string_view description, const std::vector<std::string>& posts,
                                   bool has_strong_target_match) {
    const std::string t = fast_normalize(title);
    const std::string u = fast_normalize(username);
    const std::string d = fast_normalize(description);
    std::vector<std::string> p;
    for (std::size_t i = 0; i < posts.size() && i < 8; ++i) p.push_back(fast_normalize(posts[i]));
    // Pointers into `p` are taken only after it is filled, because growing the vector could move
    // its strings.
    std::vector<const std::string*> parts{&t, &u, &d};
    for (const auto& x : p) parts.push_back(&x);
    const std::string full = join_normalized(parts);
    // Label sets 0 and 1 are hard and soft; the stop topics in set 2 play no part in this verdict.
    const auto labels = combined_prefilter().match(full);
    return adult_filter(t, u, full, labels[0], labels[1], has_strong_target_match);
}

namespace {

// The longest text any built-in pattern can match in a normalised text is
// about 30 bytes (a normalised text has single blanks, so "\s*" takes at
// most one; U+180E, which "\s" also matches, sends the text down the slow
// path); a window from the pattern's lookback before an anchor to this far
// after it holds every match that contains the anchor.
constexpr std::size_t VERIFY_WINDOW = 48;
// Upper bound on the places remembered per pattern; with more, one search of the whole text
// replaces the separate windows.
constexpr std::size_t MAX_ANCHOR_SITES = 32;

// Confirms a pattern around one anchor occurrence. With no lookback the match has to begin at the
// anchor, so the start-bound expression is enough; otherwise the free one searches the window. For
// "21 +" the anchor is at byte 3 with lookback 3, so the window begins at 0.
bool verify_at(const Regex& regex, const Regex& at_start, std::string_view text, std::size_t start,
               std::size_t length, std::size_t lookback) {
    // Comparing before subtracting keeps the unsigned value from wrapping near the start of the
    // text. The loop after it steps back over UTF-8 continuation bytes, so the window does not
    // begin inside a character.
    std::size_t from = start > lookback ? start - lookback : 0;
    while (from > 0 && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) --from;
    // The far edge moves forward to a character boundary in the same way.
    std::size_t to = std::min(text.size(), start + length + VERIFY_WINDOW);
    while (to < text.size() && (static_cast<unsigned char>(text[to]) & 0xC0) == 0x80) ++to;
    const auto end = (lookback == 0 ? at_start : regex).search_window(text, from, to);
    if (!end) return false;
    // A match that ends at a cut-off window edge may owe its "\b" to the cut.
    if (*end == to && to < text.size()) return regex.search_valid(text);
    return true;
}

struct ClassifierScan {
    std::array<std::vector<std::string>, 4> matches;  // title, username, description, posts
    std::array<std::vector<std::string>, 3> labels;   // hard, soft, stop
};

// Finds the filter terms in each field and the pattern labels in the whole
// text with two passes over the normalised join of the fields: one for the
// normal forms of the terms together with the pattern anchors, one over the
// compact form. A term occurrence counts for a field when it lies inside it;
// the join adds only blanks, which compact forms leave out, so this is the
// same as searching each field on its own.
using Spans = std::array<std::pair<std::size_t, std::size_t>, 4>;

ClassifierScan scan_fields(const ScanText& text, const Spans& spans, const Spans& letter_spans,
                           const FilterTerms& terms) {
    const std::string_view full = text.text();
    ClassifierScan out;
    const auto& m = terms.matcher();
    const std::size_t term_count = terms.size();
    // Scratch kept with the thread: a pool classifies hundreds of candidates in a row.
    auto& hit = base::thread_scratch<std::array<std::vector<char>, 4>>([] {});
    // The terms found in each field, in the order found: a few among hundreds,
    // so they are listed as they turn up rather than picked out of `hit`.
    auto& found = base::thread_scratch<std::array<std::vector<std::uint32_t>, 4>>([] {});
    for (auto& h : hit) h.assign(term_count, 0);
    for (auto& list : found) list.clear();
    auto mark = [&](std::size_t f, std::size_t term) {
        if (hit[f][term]) return;
        hit[f][term] = 1;
        found[f].push_back(static_cast<std::uint32_t>(term));
    };
    const auto& anchors = classifier_anchors();
    const auto& tables = combined_prefilter().tables;
    auto& sites =
        base::thread_scratch<std::array<std::vector<std::vector<std::pair<std::size_t, std::size_t>>>, 3>>(
            [] {});
    auto& overflow = base::thread_scratch<std::array<std::vector<char>, 3>>([] {});
    auto& confirmed = base::thread_scratch<std::array<std::vector<char>, 3>>([] {});
    for (std::size_t t = 0; t < 3; ++t) {
        const std::size_t entries = tables[t]->impl().entries.size();
        sites[t].resize(entries);
        for (auto& list : sites[t]) list.clear();
        overflow[t].assign(entries, 0);
        confirmed[t].assign(entries, 0);
    }
    auto field_of = [&](std::size_t start, std::size_t end) -> int {
        for (int f = 0; f < 4; ++f)
            if (spans[f].first <= start && end <= spans[f].second && spans[f].first < spans[f].second)
                return f;
        return -1;
    };
    auto add_site = [&](const Anchor& a, std::size_t start, std::size_t length) {
        if (a.exact) {
            confirmed[a.table][a.entry] = 1;
            return;
        }
        if (confirmed[a.table][a.entry]) return;
        auto& list = sites[a.table][a.entry];
        if (list.size() < MAX_ANCHOR_SITES) {
            list.emplace_back(start, length);
        } else {
            overflow[a.table][a.entry] = 1;
        }
    };
    const std::size_t compact_terms = m.compact_term.size();
    static const std::vector<const Anchor*> letter_anchors = [&] {
        std::vector<const Anchor*> letter_only;
        for (const auto& a : anchors)
            if (!a.symbol) letter_only.push_back(&a);
        return letter_only;
    }();
    const std::uint8_t* symbols = text.symbols();
    m.classify_compact->for_each_letter_hit(
        symbols, text.letters(), [&](std::uint32_t k, std::size_t first, std::size_t last) {
            if (k < compact_terms) {
                for (std::size_t f = 0; f < 4; ++f)
                    if (letter_spans[f].first <= first && last < letter_spans[f].second) {
                        mark(f, m.compact_term[k]);
                        break;
                    }
                return;
            }
            // A compact hit that runs across blanks or punctuation is no
            // occurrence of the anchor in the normal text.
            const Anchor& a = *letter_anchors[k - compact_terms];
            const std::size_t start = text.offset_of(first);
            const std::size_t end =
                text.offset_of(last) + (symbols[last] >= CompactLiteralSet::FIRST_CYRILLIC ? 2 : 1);
            if (end - start == a.text.size()) add_site(a, start, end - start);
        });
    // The anchors that are not letters only are few and rare: a vectorised
    // search for each beats a byte-by-byte automaton over the whole text.
    for (const auto& a : anchors) {
        if (!a.symbol) continue;
        for (std::size_t p = full.find(a.text); p != std::string::npos; p = full.find(a.text, p + 1))
            add_site(a, p, a.text.size());
    }
    if (!m.short_term.empty()) {
        m.short_normal->for_each_hit(full, [&](std::uint32_t k, std::size_t end) {
            const std::size_t start = end - m.short_normal->literal_length(k);
            const int f = field_of(start, end);
            if (f >= 0) mark(static_cast<std::size_t>(f), m.short_term[k]);
        });
        for (std::size_t k : m.short_normal->empty_literals())
            for (std::size_t f = 0; f < 4; ++f)
                if (spans[f].first < spans[f].second) mark(f, m.short_term[k]);
    }
    for (std::size_t f = 0; f < 4; ++f) {
        std::sort(found[f].begin(), found[f].end());
        out.matches[f].reserve(found[f].size());
        for (std::uint32_t i : found[f]) out.matches[f].push_back(terms.terms()[i]);
    }

    const bool slow = text.unusual();
    for (std::size_t t = 0; t < 3; ++t) {
        const auto& entries = tables[t]->impl().entries;
        for (std::size_t e = 0; e < entries.size(); ++e) {
            bool matched = false;
            if (slow) {
                matched = entries[e].regex.search_valid(full);
            } else if (confirmed[t][e]) {
                matched = true;
            } else if (overflow[t][e]) {
                matched = entries[e].regex.search_valid(full);
            } else {
                for (const auto& [start, length] : sites[t][e])
                    if ((matched = verify_at(entries[e].regex, entries[e].at_start, full, start, length,
                                             t == 0 ? HARD_LOOKBACK[e] : 0)))
                        break;
            }
            if (matched && std::find(out.labels[t].begin(), out.labels[t].end(), entries[e].label) ==
                               out.labels[t].end())
                out.labels[t].push_back(entries[e].label);
        }
    }
    return out;
}

}  // namespace

SourceDecision classify_source(const SourceInput& source, const FilterTerms& terms) {
    static const std::vector<std::string> no_posts;
    const std::vector<std::string>& posts = source.posts ? *source.posts : no_posts;

    // The normalised join of title, username, description and the first eight
    // posts with its letters, and the span of each of the four fields in both.
    // The buffers live on with the thread: a pool classifies hundreds of
    // candidates in a row.
    auto& text = base::thread_scratch<ScanText>([] {});
    text.clear();
    Spans spans{};
    Spans letter_spans{};
    auto field = [&](std::size_t f, auto&& add) {
        const std::size_t before = text.text().size();
        const std::size_t letters_before = text.letters();
        add();
        const std::size_t after = text.text().size();
        spans[f] = after == before ? std::pair<std::size_t, std::size_t>{before, before}
                                   : std::pair<std::size_t, std::size_t>{before + (before ? 1 : 0), after};
        letter_spans[f] = {letters_before, text.letters()};
    };
    field(0, [&] { text.append(source.title); });
    field(1, [&] { text.append(source.username); });
    field(2, [&] { text.append(source.description); });
    field(3, [&] {
        for (std::size_t i = 0; i < posts.size() && i < 8; ++i) text.append(posts[i]);
    });
    const std::string_view full = text.text();
    const std::string_view title = full.substr(spans[0].first, spans[0].second - spans[0].first);
    const std::string_view username = full.substr(spans[1].first, spans[1].second - spans[1].first);
    struct Release {
        ScanText& text;
        // One huge description must not keep megabytes per thread.
        ~Release() { text.shrink_to(1 << 20); }
    } release{text};

    ClassifierScan scan = scan_fields(text, spans, letter_spans, terms);
    SourceDecision d;
    d.title_matches = std::move(scan.matches[0]);
    d.username_matches = std::move(scan.matches[1]);
    d.description_matches = std::move(scan.matches[2]);
    d.post_matches = std::move(scan.matches[3]);
    const bool strong =
        !d.title_matches.empty() || !d.username_matches.empty() || !d.description_matches.empty();

    AdultVerdict adult = adult_filter(title, username, full, scan.labels[0], scan.labels[1], strong);
    d.adult_level = adult.level;
    d.adult_reasons = std::move(adult.reasons);

    const auto& labels = scan.labels;
    const auto& allowed = terms.matcher().allowed_topics;
    for (const auto& label : labels[2])
        if (!allowed.count(label)) d.stop_topics.push_back(label);

    const int bonus = source.members_count >= 1000 ? 3 : 0;
    auto decide = [&](const char* status, int score, const char* level, int rank, std::string reason) {
        d.status = status;
        d.score = score;
        d.reserve_level = level;
        d.reserve_rank = rank;
        d.reason = std::move(reason);
    };
    auto clamp = [](int s) { return std::clamp(s, 0, 100); };
    const std::string caution =
        "Есть тематическое совпадение, но источник требует осторожности из-за adult/bait-признаков.";
    if (d.adult_level == "reject") {
        decide("drop", 0, "", 0, "Отброшен: adult/18+ или bait-контент.");
    } else if (!d.stop_topics.empty() && !strong) {
        decide("drop", 0, "", 0,
               "Отброшен: источник похож на неподходящую тему: " + join(d.stop_topics, ", "));
    } else if (d.adult_level == "suspicious" && strong) {
        decide("reserve", 55, "Слабый", 3, caution);
    } else if (d.adult_level == "suspicious") {
        decide("drop", 0, "", 0, caution);
    } else if (!d.stop_topics.empty()) {
        decide("reserve", 60, "Средний", 2,
               "Резерв: тематика совпала, но есть спорные признаки источника: " + join(d.stop_topics, ", "));
    } else if (!d.title_matches.empty()) {
        decide("take", clamp(92 + bonus), "", 0, "Берем: тема подтверждена названием канала.");
    } else if (!d.username_matches.empty()) {
        decide("take", clamp(88 + bonus), "", 0, "Берем: тема подтверждена username канала.");
    } else if (!d.description_matches.empty()) {
        decide("take", clamp(82 + bonus), "", 0, "Берем: тема подтверждена описанием канала.");
    } else if (d.post_matches.size() >= 3) {
        decide(
            "reserve", clamp(68), "Высокий", 1,
            "Резерв: тема часто встречается в найденных постах, но не подтверждена названием или описанием.");
    } else if (!d.post_matches.empty()) {
        decide("reserve", clamp(52), "Слабый", 3,
               "Резерв: совпадение есть только в постах. Добираем, если надежных источников не хватило.");
    } else {
        decide("drop", clamp(0), "", 0,
               "Отброшен: тематика не подтвердилась в названии, username, описании или найденных постах.");
    }
    return d;
}

}  // namespace discovery
