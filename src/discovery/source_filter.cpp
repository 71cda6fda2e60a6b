#include "discovery/source_filter.h"

#include "discovery/text_scan.h"

#include "base/text.h"

#include <algorithm>
#include <span>

namespace discovery {

struct PatternTable::Impl {
    struct Entry {
        std::string label;
        Regex regex;
    };
    std::vector<Entry> entries;
    std::unique_ptr<LiteralSet> prefilter;
    std::vector<std::uint32_t> literal_entry;  // prefilter literal -> entry
    std::vector<std::vector<std::string>> anchors;

    // Labels of the entries that match the normalised text, in table order.
    // `candidate`, when given, marks the entries worth trying; the others are
    // known not to match.
    std::vector<std::string> run(std::string_view norm, const std::vector<char>* candidate) const {
        std::vector<std::string> labels;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (candidate && !(*candidate)[i]) continue;
            if (!entries[i].regex.search(norm)) continue;
            if (std::find(labels.begin(), labels.end(), entries[i].label) == labels.end())
                labels.push_back(entries[i].label);
        }
        return labels;
    }

    std::vector<std::string> match(std::string_view norm) const {
        if (norm.empty()) return {};
        if (!prefilter || has_caseless_variants(norm)) return run(norm, nullptr);
        std::vector<char> hit;
        prefilter->scan(norm, hit);
        std::vector<char> candidate(entries.size(), 0);
        for (std::size_t k = 0; k < hit.size(); ++k)
            if (hit[k]) candidate[literal_entry[k]] = 1;
        return run(norm, &candidate);
    }
};

PatternTable::PatternTable(const std::vector<LabelledPattern>& patterns,
                           const std::vector<std::vector<std::string>>& anchors)
    : impl_(std::make_unique<Impl>()) {
    for (const auto& p : patterns) impl_->entries.push_back({std::string(p.label), Regex(p.pattern)});
    if (anchors.size() == patterns.size()) {
        impl_->anchors = anchors;
        std::vector<std::string> literals;
        for (std::size_t i = 0; i < anchors.size(); ++i)
            for (const auto& a : anchors[i]) {
                literals.push_back(a);
                impl_->literal_entry.push_back(static_cast<std::uint32_t>(i));
            }
        impl_->prefilter = std::make_unique<LiteralSet>(literals);
    }
}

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

const std::vector<std::vector<std::string>>& soft_anchors() {
    static const std::vector<std::vector<std::string>> a{
        {"dating", "знакомств"}, {"flirt", "флирт"}, {"horny"}, {"hot"}, {"private"}, {"naughty"},
        {"passion", "страст"},   {"kiss", "поцелу"},
    };
    return a;
}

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
    std::array<const PatternTable*, 3> tables;
    std::unique_ptr<LiteralSet> literals;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> owner;  // literal -> (table, entry)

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
        if (has_caseless_variants(norm)) {
            for (std::size_t t = 0; t < tables.size(); ++t) out[t] = tables[t]->impl().run(norm, nullptr);
            return out;
        }
        std::vector<char> hit;
        literals->scan(norm, hit);
        std::array<std::vector<char>, 3> candidate;
        for (std::size_t t = 0; t < tables.size(); ++t)
            candidate[t].assign(tables[t]->impl().entries.size(), 0);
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

bool is_compact_cp(char32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || (cp >= 0x430 && cp <= 0x44F);
}

bool is_latin_cp(char32_t cp) {
    return cp >= 'a' && cp <= 'z';
}
bool is_cyrillic_cp(char32_t cp) {
    return cp >= 0x430 && cp <= 0x44F;
}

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
    std::size_t latin = 0;
    std::size_t letters = 0;
    for (char32_t cp : base::to_u32(norm)) {
        if (is_latin_cp(cp)) {
            ++latin;
            ++letters;
        } else if (is_cyrillic_cp(cp)) {
            ++letters;
        }
    }
    return letters == 0 ? 0.0 : static_cast<double>(latin) / static_cast<double>(letters);
}

std::size_t count_bait_emoji(std::string_view norm) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 3 < norm.size(); ++i) {
        if (static_cast<unsigned char>(norm[i]) != 0xF0) continue;
        const char32_t cp = base::to_u32(norm.substr(i, 4))[0];
        if (std::find(ADULT_BAIT_EMOJIS.begin(), ADULT_BAIT_EMOJIS.end(), cp) != ADULT_BAIT_EMOJIS.end()) ++n;
    }
    return n;
}

const Regex& auto_username_regex() {
    static const Regex r(R"([a-z]{7,}\d{2,}$)");
    return r;
}

const Regex& bait_username_regex() {
    static const Regex r(R"((?:personal|private|night|kiss|hot|sexy|love|girl|dating|xxx|nude))");
    return r;
}

std::vector<std::string> suspicious_username_normalized(std::string_view norm) {
    const std::string u = strip_leading(std::string(norm), '@');
    std::vector<std::string> signals;
    if (u.empty()) return signals;
    if (auto_username_regex().search(u)) signals.emplace_back("username похож на автосозданный аккаунт");
    if (bait_username_regex().search(u)) signals.emplace_back("username содержит adult/bait-маркер");
    return signals;
}

// The adult filter over texts already normalised; `full` is the normalised
// join of title, username, description and posts.
AdultVerdict adult_filter(std::string_view norm_title, std::string_view norm_username, std::string_view full,
                          const std::vector<std::string>& hard, const std::vector<std::string>& soft,
                          bool strong) {
    if (!hard.empty()) return {"reject", {"явный 18+ / adult-маркер: " + join(hard, ", ", 6)}};
    int score = 3 * static_cast<int>(soft.size());
    std::vector<std::string> reasons;

    const std::size_t title_emoji = count_bait_emoji(norm_title);
    if (title_emoji > 0) {
        score += 3 * static_cast<int>(title_emoji);
        reasons.push_back("adult/bait emoji в названии: " + std::to_string(title_emoji));
    } else if (count_bait_emoji(full) >= 2) {
        score += 2;
        reasons.emplace_back("несколько adult/bait emoji в тексте");
    }

    std::set<std::string> runs;
    {
        std::string run;
        for (char ch : norm_title) {
            if (ch >= 'a' && ch <= 'z') {
                run.push_back(ch);
                continue;
            }
            if (run.size() >= 3) runs.insert(run);
            run.clear();
        }
        if (run.size() >= 3) runs.insert(run);
    }
    std::size_t bait_words = 0;
    for (const auto& w : runs)
        if (std::find(ADULT_BAIT_TITLE_WORDS.begin(), ADULT_BAIT_TITLE_WORDS.end(), w) !=
            ADULT_BAIT_TITLE_WORDS.end())
            ++bait_words;
    const double latin = latin_ratio_normalized(norm_title);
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

    if (score >= 7 && !strong) {
        if (reasons.empty()) reasons.emplace_back("подозрительный adult/bait-профиль");
        return {"reject", std::move(reasons)};
    }
    if (score >= 10) return {"suspicious", std::move(reasons)};
    if (score >= 5 && !strong) return {"suspicious", std::move(reasons)};
    return {"clean", {}};
}

std::vector<std::string> find_terms_normalized(std::string_view norm, std::string_view compact,
                                               const FilterTerms& terms);

}  // namespace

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

struct FilterTerms::Matcher {
    std::unique_ptr<LiteralSet> normal;   // literal i = normalised term i
    std::unique_ptr<LiteralSet> compact;  // literal k = compact form of term compact_term[k]
    std::vector<std::size_t> compact_term;
    std::set<std::string> allowed_topics;  // stop topics these terms allow
};

FilterTerms::FilterTerms() : FilterTerms(std::vector<std::string>{}) {}

FilterTerms::FilterTerms(std::vector<std::string> terms)
    : terms_(std::make_shared<const std::vector<std::string>>(std::move(terms))) {
    auto m = std::make_shared<Matcher>();
    std::vector<std::string> normal;
    std::vector<std::string> compact;
    for (std::size_t i = 0; i < terms_->size(); ++i) {
        normal.push_back(fast_normalize((*terms_)[i]));
        std::string c = compact_normalized(normal.back());
        if (base::length(c) >= 4) {
            compact.push_back(std::move(c));
            m->compact_term.push_back(i);
        }
    }
    m->normal = std::make_unique<LiteralSet>(normal);
    m->compact = std::make_unique<LiteralSet>(compact);
    m->allowed_topics = allowed_stop_topics(*terms_);
    matcher_ = std::move(m);
}

namespace {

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
        if (run.size() >= 4) add(base::to_utf8(run));
        run.clear();
    }
    if (run.size() >= 4) add(base::to_utf8(run));
    return variants;
}

FilterTerms build_filter_terms(const std::vector<std::vector<std::string>>& groups) {
    std::set<std::string> all;
    for (const auto& group : groups)
        for (const auto& item : group) all.merge(term_variants(item));
    std::vector<std::pair<std::size_t, std::string>> keyed;
    keyed.reserve(all.size());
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

std::set<std::string> allowed_stop_topics(const std::vector<std::string>& terms) {
    if (terms.empty()) return {};
    const auto labels = regex_matches(join(terms, " "), context_allowed_stop_patterns());
    return {labels.begin(), labels.end()};
}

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

AdultVerdict evaluate_adult_filter(std::string_view title, std::string_view username,
                                   std::string_view description, const std::vector<std::string>& posts,
                                   bool has_strong_target_match) {
    const std::string t = fast_normalize(title);
    const std::string u = fast_normalize(username);
    const std::string d = fast_normalize(description);
    std::vector<std::string> p;
    for (std::size_t i = 0; i < posts.size() && i < 8; ++i) p.push_back(fast_normalize(posts[i]));
    std::vector<const std::string*> parts{&t, &u, &d};
    for (const auto& x : p) parts.push_back(&x);
    const std::string full = join_normalized(parts);
    const auto labels = combined_prefilter().match(full);
    return adult_filter(t, u, full, labels[0], labels[1], has_strong_target_match);
}

SourceDecision classify_source(const SourceInput& source, const FilterTerms& terms) {
    static const std::vector<std::string> no_posts;
    const std::vector<std::string>& posts = source.posts ? *source.posts : no_posts;

    const std::string title = fast_normalize(source.title);
    const std::string username = fast_normalize(source.username);
    const std::string description = fast_normalize(source.description);
    std::vector<std::string> post_norm;
    for (std::size_t i = 0; i < posts.size() && i < 8; ++i) post_norm.push_back(fast_normalize(posts[i]));
    std::vector<const std::string*> post_parts;
    for (const auto& p : post_norm) post_parts.push_back(&p);
    const std::string posts_text = join_normalized(post_parts);

    SourceDecision d;
    d.title_matches = find_terms_normalized(title, compact_normalized(title), terms);
    d.username_matches = find_terms_normalized(username, compact_normalized(username), terms);
    d.description_matches = find_terms_normalized(description, compact_normalized(description), terms);
    d.post_matches = find_terms_normalized(posts_text, compact_normalized(posts_text), terms);
    const bool strong =
        !d.title_matches.empty() || !d.username_matches.empty() || !d.description_matches.empty();

    const std::array<const std::string*, 4> parts{&title, &username, &description, &posts_text};
    const std::string full = join_normalized(parts);
    const auto labels = combined_prefilter().match(full);
    AdultVerdict adult = adult_filter(title, username, full, labels[0], labels[1], strong);
    d.adult_level = adult.level;
    d.adult_reasons = std::move(adult.reasons);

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
