#include "scoring/lead_scoring.h"

#include "base/json.h"
#include "base/text.h"
#include "store/records.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace scoring {

// Values must be lower case here, because normalise_key lowers the model's word before comparing.
// A new signal also needs a look at the caps in apply_score_guardrails, where one not named gets
// the 89 cap.
const std::vector<std::string> SIGNAL_KEYS = {"direct_request", "personal_pain", "question", "personal_story",
                                              "weak_interest",  "promo",         "none"};
const std::vector<std::string> REQUEST_TARGET_KEYS = {"open_market", "channel_author", "unknown",
                                                      "not_applicable"};

namespace {

const char* const ADMIN_NOTE = "контакт из описания канала не считается конечным клиентом";
const char* const AUTHOR_NOTE = "запрос адресован автору канала";
const char* const NO_QUOTE_NOTE = "нет точной цитаты из комментария";

// Longer phrases first only matters for readability: each phrase is tried and
// the remainder must consist of the allowed tail characters.
const std::vector<std::string> REACTION_PHRASES = {
    "спасибо",  "благодарю",       "класс",         "супер",        "интересно",     "согласна",
    "согласен", "очень интересно", "очень полезно", "откликнулось", "благодарю вас", "спасибо вам"};

// What may follow a phrase in a bare reaction: spaces, punctuation and a few emoji. An emoji can
// be several code points, so U+FE0F (the variation selector after a heart) and the skin tones in
// the default branch have to pass as well.
bool reaction_tail_char(char32_t c) {
    if (base::is_space(c)) return true;
    switch (c) {
        case U'.':
        case U'!':
        case U'?':
        case U'\u2026':
        case U',':
        case U':':
        case U';':
        case U'\u2764':
        case U'\uFE0F':
        case U'\U0001F64F':
        case U'\U0001F525':
        case U'\U0001F44D':
        case U'\U0001F60A':
        case U'\u263A':
            return true;
        default:
            return c >= U'\U0001F3FB' && c <= U'\U0001F3FF';
    }
}

// Text of a JSON value as the model or the context gave it: strings as they
// are, other scalars in their JSON form, null and absence as "".
std::string text_of(const base::Json& j, const char* key) {
    if (!j.is_object()) return "";
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (it->is_string()) return base::valid_utf8(it->get_ref<const std::string&>());
    // A list or object where text was expected counts as absent and does not reach the prompt or
    // the record as raw JSON.
    if (it->is_structured()) return "";
    return it->dump();
}

// Reads ids and scores in the forms a model may use: 85, 85.7 (cut to 85) and " 85 " all give 85.
// A string such as "85.7" or "8/10" gives none, as do booleans and null.
std::optional<long long> whole_number(const base::Json& v) {
    if (v.is_number_integer()) {
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            // Values beyond the signed range stop at its maximum; a plain cast would turn them
            // negative.
            return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<long long>(u);
        }
        return v.get<long long>();
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d)) return std::nullopt;
        // Converting a double outside the range of long long is undefined behaviour, so it is
        // clamped first; 9.0e18 lies just below the limit of about 9.22e18.
        const double t = std::trunc(std::clamp(d, -9.0e18, 9.0e18));
        return static_cast<long long>(t);
    }
    if (v.is_string()) {
        const std::string s = base::trim(v.get_ref<const std::string&>());
        if (s.empty()) return std::nullopt;
        std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
        if (i == s.size()) return std::nullopt;
        for (std::size_t k = i; k < s.size(); ++k)
            if (s[k] < '0' || s[k] > '9') return std::nullopt;
        // The string is known to be digits with an optional sign, so overflow is the one failure
        // left. It ends at the nearest limit, and a score written as thirty nines later becomes
        // 100.
        try {
            return std::stoll(s);
        } catch (const std::out_of_range&) {
            return s[0] == '-' ? INT64_MIN : INT64_MAX;
        }
    }
    return std::nullopt;
}

std::string normalise_key(const base::Json& raw, const char* key, const std::vector<std::string>& allowed,
                          const char* fallback) {
    const std::string v = base::to_lower(base::trim(text_of(raw, key)));
    return std::find(allowed.begin(), allowed.end(), v) != allowed.end() ? v : fallback;
}

// The normal form in which quote and comment are compared.
std::string normalise_for_quote(std::string_view text) {
    // «Ищу  Психолога!» and "ищу психолога" come out equal. Punctuation inside the text is kept,
    // so a quote that drops a comma from the middle of a phrase does not match.
    const std::u32string lower = base::to_u32(base::to_lower(text));
    std::u32string out;
    bool in_space = false;
    for (char32_t c : lower) {
        // Skipping leaves in_space as it was, so a quotation mark standing between two spaces does
        // not produce a double space.
        if (c == U'«' || c == U'»' || c == U'"' || c == U'\'' || c == U'`') continue;
        if (c == U'ё') c = U'е';
        if (base::is_space(c)) {
            if (!in_space) out.push_back(U' ');
            in_space = true;
            continue;
        }
        in_space = false;
        out.push_back(c);
    }
    // Only the ends are stripped, so a full stop or dots added after a quoted fragment do not
    // spoil the match.
    const std::u32string edge = U" .,!?:;()[]{}";
    std::size_t b = 0, e = out.size();
    while (b < e && edge.find(out[b]) != std::u32string::npos) ++b;
    while (e > b && edge.find(out[e - 1]) != std::u32string::npos) --e;
    return base::to_utf8(std::u32string_view(out).substr(b, e - b));
}

// Blank, malformed or non-object context becomes an empty object; the candidate then goes out with
// empty channel and post fields and the batch carries on.
base::Json context_of(const ScoringLead& lead) {
    if (base::trim(lead.message_context).empty()) return base::Json::object();
    base::Json j = base::parse_json(base::valid_utf8(lead.message_context));
    return (!j.is_discarded() && j.is_object()) ? j : base::Json::object();
}

// Uses the keys expected from the model, so local and substitute results can take the same path.
// There is no id, which makes apply_score_guardrails use the lead's own.
base::Json raw_result(int score, const char* qualification, const char* signal, const char* target,
                      std::string quote, const char* reason) {
    return base::Json{{"score", score},           {"qualification", qualification},     {"signal", signal},
                      {"request_target", target}, {"evidence_quote", std::move(quote)}, {"reason", reason}};
}

}  // namespace

// Lower bounds are inclusive: 80 is hot, 79 is warm. The caps in apply_score_guardrails sit right
// below these bounds (44, 64, 79), so moving a bound means moving its cap.
std::pair<std::string, std::string> qualification_from_score(int score) {
    if (score >= 80) return {"hot", "Горячий"};
    if (score >= 65) return {"warm", "Теплый"};
    if (score >= 45) return {"cool", "Прохладный"};
    return {"not_lead", "Не лид"};
}

// The limit does not count the dots, so a shortened text can be three characters longer than
// `limit`. Spaces left at the cut are removed to keep the dots attached to the last word.
std::string compact_text(std::string_view text, std::size_t limit) {
    std::string t = base::collapse_whitespace(base::valid_utf8(text));
    if (base::length(t) <= limit) return t;
    std::u32string cut = base::to_u32(base::cut(t, limit));
    while (!cut.empty() && base::is_space(cut.back())) cut.pop_back();
    return base::to_utf8(cut) + "...";
}

bool is_bare_reaction(std::string_view text) {
    const std::u32string folded = base::to_u32(base::case_fold(text));
    std::size_t start = 0;
    while (start < folded.size() && base::is_space(folded[start])) ++start;
    const std::u32string_view rest = std::u32string_view(folded).substr(start);
    // A phrase whose tail fails does not end the search: "спасибо вам!" fails on "спасибо",
    // because letters follow, and passes on the longer phrase. "Спасибо, а сколько стоит?" passes
    // on none and goes to the model. Phrases are lower case to match the folded text.
    for (const auto& phrase : REACTION_PHRASES) {
        const std::u32string p = base::to_u32(phrase);
        if (rest.substr(0, p.size()) != p) continue;
        const std::u32string_view tail = rest.substr(p.size());
        if (std::all_of(tail.begin(), tail.end(), reaction_tail_char)) return true;
    }
    return false;
}

// No value means the model has to decide. A result here is still in raw form and becomes a
// ScoredResult only through apply_score_guardrails.
std::optional<base::Json> local_decision(const ScoringLead& lead) {
    const std::string text = base::collapse_whitespace(base::valid_utf8(lead.message_text));
    if (text.empty())
        return raw_result(0, "not_lead", "none", "not_applicable", "", "Комментарий пустой или недоступен.");
    // The comment serves as its own quote, so the quote check passes and the score of 20 is kept
    // without a note.
    if (base::length(text) <= 40 && is_bare_reaction(text))
        return raw_result(20, "not_lead", "weak_interest", "not_applicable", base::cut(text, 80),
                          "Только короткая реакция без личного запроса или боли.");
    return std::nullopt;
}

// The length limits bound the prompt for each lead. The id goes along because parse_scoring_answer
// finds the reply by it.
base::Json candidate_record(const ScoringLead& lead) {
    const base::Json ctx = context_of(lead);
    return base::Json{{"id", lead.id},
                      {"source", base::valid_utf8(lead.source)},
                      {"username", base::valid_utf8(lead.username)},
                      {"name", base::valid_utf8(lead.full_name)},
                      {"channel", compact_text(text_of(ctx, "channel"), 90)},
                      {"post_excerpt", compact_text(text_of(ctx, "post_text"), 280)},
                      {"post_note", compact_text(text_of(ctx, "post_context_note"), 80)},
                      {"comment", compact_text(lead.message_text, 700)}};
}

std::string scoring_user_message(const std::vector<ScoringLead>& leads) {
    base::Json candidates = base::Json::array();
    for (const auto& l : leads) candidates.push_back(candidate_record(l));
    return "Оцени кандидатов. Каждый id должен быть в ответе ровно один раз.\n"
           "Комментарий человека важнее темы канала и текста поста.\n"
           "Если точной цитаты из комментария нет, ставь низкий score.\n"
           "\n"
           "КАНДИДАТЫ:\n" +
           base::dump_json_pretty(candidates);
}

// The floor is applied last and so wins over the ceiling of 2000. With the setting 1000, 8 leads
// need 180 + 720 = 900 and keep 1000, 12 leads raise it to 1260, and 30 leads to 2880. A negative
// setting also ends at the floor.
int reply_budget(long long max_tokens_setting, std::size_t leads) {
    long long budget = max_tokens_setting == 0 ? 1000 : max_tokens_setting;
    budget = std::min<long long>(budget, 2000);
    budget = std::max<long long>(budget, 180 + 90 * static_cast<long long>(leads));
    return static_cast<int>(budget);
}

bool quote_found(std::string_view quote, std::string_view comment) {
    const std::string q = normalise_for_quote(quote);
    // An empty string is found in every text, so without this minimum a missing quote would count
    // as proof.
    if (base::length(q) < 3) return false;
    return normalise_for_quote(comment).find(q) != std::string::npos;
}

ScoredResult apply_score_guardrails(const base::Json& raw, const ScoringLead& lead) {
    ScoredResult r;
    // An absent, boolean or unreadable score counts as 0. The clamp is done in long long, before
    // the value is narrowed to int.
    long long score = 0;
    if (raw.is_object() && raw.contains("score") && !raw["score"].is_boolean())
        score = whole_number(raw["score"]).value_or(0);
    score = std::clamp<long long>(score, 0, 100);

    r.signal = normalise_key(raw, "signal", SIGNAL_KEYS, "none");
    r.request_target = normalise_key(raw, "request_target", REQUEST_TARGET_KEYS, "unknown");
    // A quote over 180 characters gets dots at its end; normalise_for_quote strips them, so the
    // shortened quote can still be found in the comment.
    r.evidence_quote = compact_text(text_of(raw, "evidence_quote"), 180);
    std::string reason = compact_text(text_of(raw, "reason"), 260);

    // Caps are collected and the lowest wins. A question scored 95 without a matching quote gets
    // 89, 79 and 64, ends at 64 and is "cool". Only a direct_request to open_market, with a quote
    // found and a source other than channel_admin, has no cap and can reach 90 or more.
    std::vector<long long> caps;
    std::vector<std::string> notes;
    if (lead.source == "channel_admin") {
        caps.push_back(44);
        notes.emplace_back(ADMIN_NOTE);
    }
    const std::string& s = r.signal;
    const std::string& t = r.request_target;
    if (s != "direct_request") caps.push_back(89);
    if (s == "question" || s == "personal_story") caps.push_back(79);
    if (s == "weak_interest") caps.push_back(64);
    if (s == "none" || s == "promo") caps.push_back(44);
    if (s == "direct_request" && t == "channel_author") {
        caps.push_back(89);
        notes.emplace_back(AUTHOR_NOTE);
    }
    if (s == "direct_request" && (t == "unknown" || t == "not_applicable")) caps.push_back(89);
    // Compared with the full comment, not the shortened one sent to the model. Words taken from
    // the post or the channel do not count unless the comment has them too.
    if (!quote_found(r.evidence_quote, lead.message_text)) {
        caps.push_back(64);
        notes.emplace_back(NO_QUOTE_NOTE);
    }
    for (long long c : caps) score = std::min(score, c);
    r.score = static_cast<int>(score);
    // Must follow the caps, so that the label agrees with the lowered score and not with the
    // model's number.
    std::tie(r.qualification, r.qualification_label) = qualification_from_score(r.score);

    // Notes go in front of the model's reason, joined by "; ", so the stored text starts with why
    // the score was limited.
    if (!notes.empty()) {
        std::string prefix;
        for (std::size_t i = 0; i < notes.size(); ++i) prefix += (i ? "; " : "") + notes[i];
        reason = reason.empty() ? prefix : prefix + ". " + reason;
    }
    r.reason = reason.empty() ? "ИИ не нашел явный клиентский сигнал." : reason;

    std::optional<long long> id;
    if (raw.is_object() && raw.contains("id") && !raw["id"].is_null() && !raw["id"].is_boolean())
        id = whole_number(raw["id"]);
    r.id = id.value_or(lead.id);
    return r;
}

std::vector<ScoredResult> parse_scoring_answer(std::string_view answer,
                                               const std::vector<ScoringLead>& leads) {
    std::string text = base::trim(base::valid_utf8(answer));
    // The longer fence is tested first; the other way round, the word "json" would stay in front
    // of the data and break parsing.
    if (base::starts_with(text, "```json")) text.erase(0, 7);
    if (base::starts_with(text, "```")) text.erase(0, 3);
    if (base::ends_with(text, "```")) text.erase(text.size() - 3);
    text = base::trim(text);

    base::Json data = base::parse_json(text);
    if (data.is_discarded()) {
        // Second attempt for an object wrapped in prose: the part from the first '{' to the last
        // '}' is parsed alone. Requiring close > open keeps the length from wrapping around.
        const auto open = text.find('{');
        const auto close = text.rfind('}');
        if (open != std::string::npos && close != std::string::npos && close > open)
            data = base::parse_json(std::string_view(text).substr(open, close - open + 1));
        if (data.is_discarded())
            throw ScoringAnswerError("ИИ вернул ответ, который не удалось разобрать как JSON");
    }
    base::Json results;
    if (data.is_array()) {
        results = std::move(data);
    } else if (data.is_object()) {
        const auto it = data.find("results");
        // An object without "results" is treated as an empty list: the leads get the substitute
        // result below and no exception is thrown.
        results = it == data.end() ? base::Json::array() : *it;
    } else {
        throw ScoringAnswerError("ИИ вернул JSON не в виде объекта");
    }
    if (!results.is_array()) throw ScoringAnswerError("Поле results должно быть списком");

    // The pointers refer to elements of `results`, which must not change while the map is in use.
    // If an id comes twice the later entry wins, and ids that belong to no lead are never looked
    // up.
    std::map<long long, const base::Json*> by_id;
    for (const auto& el : results) {
        if (!el.is_object()) continue;
        const auto it = el.find("id");
        if (it == el.end() || it->is_null() || it->is_boolean()) continue;
        if (auto id = whole_number(*it)) by_id[*id] = &el;
    }
    const base::Json missing =
        raw_result(0, "not_lead", "none", "not_applicable", "", "ИИ не вернул оценку для этого контакта.");
    std::vector<ScoredResult> out;
    out.reserve(leads.size());
    // Walks the leads and not the answer, so the output has one result per lead in the order
    // given, whatever the model left out or reordered. The substitute has no quote, so its reason
    // also gets the no-quote note.
    for (const auto& lead : leads) {
        const auto it = by_id.find(lead.id);
        out.push_back(apply_score_guardrails(it == by_id.end() ? missing : *it->second, lead));
    }
    return out;
}

// The status depends on min_score alone, not on the qualification: with min_score 65 a score of 50
// is "cool" yet "skipped". A score equal to min_score is "queued".
base::Json analysis_fields(const ScoredResult& r, int min_score) {
    base::Json pain = base::Json::array();
    if (!r.reason.empty()) pain.push_back(r.reason);
    if (!r.signal.empty()) pain.push_back("Сигнал: " + r.signal);
    if (!r.request_target.empty()) pain.push_back("Кому адресован запрос: " + r.request_target);
    if (!r.evidence_quote.empty()) pain.push_back("Цитата: " + r.evidence_quote);

    std::vector<std::string> parts;
    if (!r.reason.empty()) parts.push_back(r.reason);
    // Signal and target are written here even when empty, with a default word, whereas the list
    // above leaves empty ones out.
    parts.push_back("Сигнал: " + (r.signal.empty() ? std::string("none") : r.signal));
    parts.push_back("Цель запроса: " +
                    (r.request_target.empty() ? std::string("unknown") : r.request_target));
    if (!r.evidence_quote.empty()) parts.push_back("Цитата: " + r.evidence_quote);
    std::string reasoning;
    for (std::size_t i = 0; i < parts.size(); ++i) reasoning += (i ? " | " : "") + parts[i];

    // pain_points is a string holding a JSON list, not a nested list, and niche carries the
    // qualification key such as "hot", not the Russian label.
    return base::Json{{"score", r.score},
                      {"pain_points", base::dump_json(pain)},
                      {"niche", r.qualification},
                      {"is_business_owner", false},
                      {"ai_reasoning", reasoning},
                      {"analysis_version", SCORING_VERSION},
                      {"status", r.score >= min_score ? "queued" : "skipped"}};
}

std::optional<ScoredResult> local_result(const ScoringLead& lead) {
    if (auto raw = local_decision(lead)) return apply_score_guardrails(*raw, lead);
    return std::nullopt;
}

LeadUpdate analysis_update(const ScoredResult& r, int min_score) {
    base::Json fields = analysis_fields(r, min_score);
    LeadUpdate u;
    u.reasoning = fields["ai_reasoning"].get<std::string>();
    u.status = fields["status"].get<std::string>();
    u.fields = std::move(fields);
    return u;
}

base::JsonValue analysis_error_fields(const std::string& message) {
    return base::Json{{"status", "analysis_error"}, {"ai_reasoning", message}};
}

base::JsonValue reused_analysis_fields(const store::ReusableAnalysis& earlier, const std::string& status) {
    return base::Json{
        {"score", earlier.score ? base::Json(*earlier.score) : base::Json(nullptr)},
        {"pain_points", earlier.pain_points ? base::Json(*earlier.pain_points) : base::Json(nullptr)},
        {"niche", earlier.niche ? base::Json(*earlier.niche) : base::Json(nullptr)},
        {"is_business_owner",
         earlier.is_business_owner ? base::Json(*earlier.is_business_owner) : base::Json(nullptr)},
        {"ai_reasoning", earlier.ai_reasoning ? base::Json(*earlier.ai_reasoning) : base::Json(nullptr)},
        {"analysis_version", SCORING_VERSION},
        {"status", status}};
}

}  // namespace scoring
