#include "store/lead_views_detail.h"

#include "base/json_text.h"
#include "base/local_time.h"
#include "base/text.h"
#include "base/time.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <ctime>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace store {
namespace detail {

void put_int(std::string& out, std::int64_t v) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

bool digits(std::string_view s, std::size_t pos, std::size_t n) {
    // The bound is checked first, so a short string gives false instead of a read past its end.
    if (pos + n > s.size()) return false;
    for (std::size_t i = pos; i < pos + n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

// Relies on digits() having passed for the same range; nothing is checked here.
int to_int(std::string_view s, std::size_t pos, std::size_t n) {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// The calendar date of an ISO date or date-time, as the stored and event forms write it.
std::optional<std::chrono::year_month_day> iso_date(std::string_view s) {
    // Ten characters are tried as a bare date. Any other length must also pass parse_wall_time,
    // since the checks below look at the first ten characters alone.
    if (s.size() != 10 && !base::parse_wall_time(s)) return std::nullopt;
    if (s.size() < 10 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
        !digits(s, 8, 2))
        return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{to_int(s, 0, 4)},
                                          std::chrono::month{static_cast<unsigned>(to_int(s, 5, 2))},
                                          std::chrono::day{static_cast<unsigned>(to_int(s, 8, 2))}};
    // Rejects well-formed digits that name no real day, such as 2024-02-30.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

std::chrono::year_month_day local_today() {
    const std::time_t t = std::chrono::system_clock::to_time_t(base::now());
    const std::tm tm = base::local_tm(t);
    return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

// Two digits of `n` (0-99).
void put2(std::string& out, int n) {
    out.push_back(static_cast<char>('0' + n / 10));
    out.push_back(static_cast<char>('0' + n % 10));
}

// The stored form of a time ("YYYY-MM-DD HH:MM:SS" with up to six digits of
// the second's fraction), as nearly every stored time is, read in place:
// true when it is one that parse_wall_time takes.
bool stored_wall_time(std::string_view s, int& y, int& mo, int& d, int& h, int& mi) {
    if (s.size() != 19 && (s.size() < 21 || s.size() > 26 || s[19] != '.')) return false;
    if (s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' || s[16] != ':')
        return false;
    if (!digits(s, 0, 4) || !digits(s, 5, 2) || !digits(s, 8, 2) || !digits(s, 11, 2) || !digits(s, 14, 2) ||
        !digits(s, 17, 2) || (s.size() > 20 && !digits(s, 20, s.size() - 20)))
        return false;
    y = to_int(s, 0, 4);
    mo = to_int(s, 5, 2);
    d = to_int(s, 8, 2);
    h = to_int(s, 11, 2);
    mi = to_int(s, 14, 2);
    const int sec = to_int(s, 17, 2);
    const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                          std::chrono::day{static_cast<unsigned>(d)}};
    return ymd.ok() && h <= 23 && mi <= 59 && sec <= 60;
}

void absolute_time_to(std::string& out, std::string_view value) {
    out.clear();
    std::string_view v = value;
    if (!v.empty() && v.back() == 'Z') v.remove_suffix(1);
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    if (stored_wall_time(v, y, mo, d, h, mi)) {
        put2(out, d);
        out.push_back('.');
        put2(out, mo);
        out.push_back('.');
        put2(out, y / 100);
        put2(out, y % 100);
        out.push_back(' ');
        put2(out, h);
        out.push_back(':');
        put2(out, mi);
        return;
    }
    const auto date = iso_date(v);
    if (!date) {
        out = base::cut(value, 16);
        return;
    }
    int hours = 0, minutes = 0;
    if (v.size() >= 16 && (v[10] == ' ' || v[10] == 'T') && digits(v, 11, 2) && v[13] == ':' &&
        digits(v, 14, 2)) {
        hours = to_int(v, 11, 2);
        minutes = to_int(v, 14, 2);
    }
    fmt::format_to(std::back_inserter(out), "{:02}.{:02}.{:04} {:02}:{:02}",
                   static_cast<unsigned>(date->day()), static_cast<unsigned>(date->month()),
                   static_cast<int>(date->year()), hours, minutes);
}

std::string absolute_time(std::string_view value) {
    std::string out;
    absolute_time_to(out, value);
    return out;
}

void lead_link_to(std::string& out, std::optional<std::string_view> source,
                  std::optional<std::string_view> channel_username, std::optional<std::int64_t> post_id,
                  std::optional<std::int64_t> comment_id) {
    out.clear();
    if (!channel_username || channel_username->empty()) return;
    for (const char c : *channel_username) {
        const bool word =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word) return;
    }
    auto base = [&] {
        out += "https://t.me/";
        out.append(*channel_username);
    };
    if (source == "channel_comment") {
        if (!post_id || !comment_id || *post_id <= 0 || *comment_id <= 0) return;
        base();
        out.push_back('/');
        put_int(out, *post_id);
        out += "?comment=";
        put_int(out, *comment_id);
    } else if (source == "channel_admin") {
        base();
    } else if (source == "group_message") {
        if (!comment_id || *comment_id <= 0) return;
        base();
        out.push_back('/');
        put_int(out, *comment_id);
    }
}

std::string lead_link(std::optional<std::string_view> source,
                      std::optional<std::string_view> channel_username, std::optional<std::int64_t> post_id,
                      std::optional<std::int64_t> comment_id) {
    std::string out;
    lead_link_to(out, source, channel_username, post_id, comment_id);
    return out;
}

std::string ellipsize(const std::string& collapsed, std::size_t limit) {
    // The ellipsis takes one place of the limit. The guard keeps the unsigned subtraction from
    // wrapping round at 0.
    std::string cut = base::cut(collapsed, limit > 0 ? limit - 1 : 0);
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    return cut + "…";
}

// short_text of well-formed text into `out`, in one pass that copies runs of
// non-blank text whole and stops as soon as the text is known to overflow;
// false when the text is ill-formed (the caller then takes the slow road).
bool short_text_into(std::string& out, std::string_view value, std::size_t limit) {
    out.clear();
    const std::size_t keep = limit > 0 ? limit - 1 : 0;
    std::size_t count = 0;
    std::size_t keep_bytes = 0;
    bool pending_space = false;
    std::size_t seg = 0;  // start of the run of text not yet copied
    std::size_t i = 0;
    const std::size_t n = value.size();
    while (i < n) {
#if defined(__SSE2__)
        // Sixteen bytes of ordinary text at once: ASCII and two-byte letters
        // with single blanks between words, nothing to collapse, and the
        // cut not within them.
        if (count > 0 && !pending_space && i + 16 <= n) {
            const auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(value.data() + i));
            const unsigned high = mask(b);
            const unsigned blank = mask(_mm_cmpeq_epi8(b, _mm_set1_epi8(0x20)));
            const unsigned below = mask(_mm_cmplt_epi8(b, _mm_set1_epi8(0x21))) & ~high & ~blank;
            const unsigned cont =
                mask(_mm_cmpeq_epi8(_mm_and_si128(b, _mm_set1_epi8(static_cast<char>(0xC0))),
                                    _mm_set1_epi8(static_cast<char>(0x80))));
            const __m128i x = _mm_xor_si128(b, _mm_set1_epi8(static_cast<char>(0x80)));
            // Leads C3-DF: C2 starts the blanks U+0085 and U+00A0.
            const unsigned lead = mask(_mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x42)),
                                                     _mm_cmplt_epi8(x, _mm_set1_epi8(0x60))));
            // Characters are the bytes that are no continuation.
            const __m128i starts =
                _mm_andnot_si128(_mm_cmpeq_epi8(_mm_and_si128(b, _mm_set1_epi8(static_cast<char>(0xC0))),
                                                _mm_set1_epi8(static_cast<char>(0x80))),
                                 _mm_set1_epi8(1));
            const __m128i sums = _mm_sad_epu8(starts, _mm_setzero_si128());
            const auto chars = static_cast<std::size_t>(_mm_cvtsi128_si32(sums) +
                                                        _mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
            // All sixteen bytes, or the first fifteen when the last starts
            // a letter or is a blank (whose next byte decides it).
            std::size_t width = 0;
            std::size_t taken = 0;
            for (const std::size_t w : {std::size_t{16}, std::size_t{15}}) {
                const unsigned all = w == 16 ? 0xFFFFu : 0x7FFFu;
                const unsigned last = 1u << (w - 1);
                const std::size_t in = w == 16 ? chars : chars - ((cont & 0x8000) ? 0 : 1);
                if ((below & all) == 0 && ((lead | cont) & all) == (high & all) &&
                    ((lead << 1) & all) == (cont & all) && (lead & last) == 0 &&
                    (blank & (blank << 1) & all) == 0 && (blank & last) == 0 && count + in < keep) {
                    width = w;
                    taken = in;
                    break;
                }
            }
            if (width != 0) {
                count += taken;
                i += width;
                continue;
            }
        }
#endif
        const auto c = static_cast<unsigned char>(value[i]);
        std::size_t len = 1;
        bool space = false;
        if (c < 0x80) {
            space = ascii_space(c);
        } else if (c >= 0xC2 && c < 0xE0) {
            // Two bytes, as most letters of these texts (Cyrillic) are; of them
            // only U+0085 and U+00A0 are blanks.
            if (i + 1 >= n) return false;
            const auto c1 = static_cast<unsigned char>(value[i + 1]);
            if ((c1 & 0xC0) != 0x80) return false;
            len = 2;
            space = c == 0xC2 && (c1 == 0x85 || c1 == 0xA0);
        } else {
            char32_t cp = 0;
            len = utf8_sequence(value, i, cp);
            if (len == 0) return false;
            // Only these lead bytes start a blank among the longer sequences.
            space = c >= 0xE1 && c <= 0xE3 && base::is_space(cp);
        }
        if (space) {
            out.append(value.data() + seg, i - seg);
            pending_space = count > 0;
            i += len;
            seg = i;
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            ++count;
            if (count == keep) keep_bytes = out.size();
            pending_space = false;
        }
        ++count;
        if (count == keep) keep_bytes = out.size() + (i + len - seg);
        i += len;
        if (count > limit) break;
    }
    if (count == 0) {
        out = "—";
        return true;
    }
    if (count <= limit) {
        out.append(value.data() + seg, i - seg);
        return true;
    }
    // The cut falls in the run not yet copied or in what is already out.
    if (keep_bytes > out.size())
        out.append(value.data() + seg, keep_bytes - out.size());
    else
        out.resize(keep_bytes);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += "…";
    return true;
}

void short_text_to(std::string& out, std::string_view value, std::size_t limit) {
    // Each branch below replaces `out` as a whole, which also discards what a failed fast pass
    // left in it.
    if (short_text_into(out, value, limit)) return;
    const std::string s = base::collapse_whitespace(value);
    if (s.empty())
        out = "—";
    else if (base::length(s) <= limit)
        out = s;
    else
        out = ellipsize(s, limit);
}

// The first element of a pain-point array of plain strings (no escapes), the
// form the scoring stores, found without a JSON parser. Nothing for any other
// text, which the caller then parses in full.
std::optional<std::string_view> first_plain_string(std::string_view s) {
    std::size_t i = 0;
    auto ws = [&] {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    };
    // On success `i` stands just past the closing quote. Escapes are refused because the raw bytes
    // would differ from the decoded string, and control characters or ill-formed UTF-8 because
    // they are not valid JSON.
    auto plain_string = [&](std::string_view& out) {
        if (i >= s.size() || s[i] != '"') return false;
        const std::size_t from = ++i;
        while (i < s.size()) {
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                out = s.substr(from, i - from);
                ++i;
                return true;
            }
            if (c == '\\' || c < 0x20) return false;
            if (c < 0x80) {
                ++i;
                continue;
            }
            char32_t cp = 0;
            const std::size_t len = utf8_sequence(s, i, cp);
            if (len == 0) return false;
            i += len;
        }
        return false;
    };
    ws();
    if (i >= s.size() || s[i] != '[') return std::nullopt;
    ++i;
    ws();
    std::string_view first;
    // An empty array fails here too, and the full parser then deals with it.
    if (!plain_string(first)) return std::nullopt;
    // The later elements are checked although only the first is returned: text that breaks further
    // on, such as ["a", b], must not pass for a valid array, because the caller shows invalid JSON
    // as raw text.
    for (;;) {
        ws();
        if (i < s.size() && s[i] == ']') break;
        if (i >= s.size() || s[i] != ',') return std::nullopt;
        ++i;
        ws();
        std::string_view other;
        if (!plain_string(other)) return std::nullopt;
    }
    ++i;
    ws();
    if (i != s.size()) return std::nullopt;
    // A view into `s`, valid only as long as the caller's text.
    return first;
}

void primary_reason_to(std::string& out, std::optional<std::string_view> pain_points,
                       std::optional<std::string_view> ai_reasoning, bool has_score) {
    if (pain_points && !pain_points->empty()) {
        if (const auto first = first_plain_string(*pain_points))
            return short_text_to(out, *first, REASON_LIMIT);
        const auto list = base::read_json_list(*pain_points);
        if (!list.is_json) return short_text_to(out, *pain_points, REASON_LIMIT);
        if (!list.items.empty()) return short_text_to(out, list.items.front(), REASON_LIMIT);
    }
    if (ai_reasoning && !ai_reasoning->empty()) return short_text_to(out, *ai_reasoning, REASON_LIMIT);
    out = has_score ? "ИИ не нашёл явную причину" : "Причина пока не определена";
}

std::string status_label(std::string_view status) {
    if (status == "running") return "В процессе";
    if (status == "completed") return "Завершен";
    if (status == "stopped") return "Остановлен";
    if (status == "failed") return "Нужна проверка";
    if (status == "interrupted") return "Прерван";
    return "Неизвестно";
}

std::vector<std::string> parse_keywords(const std::optional<std::string>& raw) {
    std::vector<std::string> out;
    if (!raw) return out;
    auto list = base::read_json_list(*raw);
    for (std::size_t i = 0; i < list.items.size(); ++i)
        if (!list.nulls[i]) out.push_back(std::move(list.items[i]));
    return out;
}

const char* source_label_text(std::optional<std::string_view> source) {
    // An empty optional equals none of these strings, so a lead without a source gets the general
    // label.
    if (source == "channel_comment") return "из комментария";
    if (source == "channel_admin") return "из описания канала";
    if (source == "group_message") return "из чата";
    return "из Telegram";
}

StaticLabel state_of(std::optional<std::int64_t> score, std::string_view status) {
    // The failure statuses must be tested first: a failed lead without a score would otherwise
    // read as still being checked. Likewise, a lead with status "new" stays in checking even when
    // it has a score.
    if (status == "error" || status == "analysis_error") return {"failed", "Не удалось проверить", 0};
    if (!score || status == "new") return {"checking", "Еще проверяем", 1};
    if (*score >= QUALIFIED_SCORE) return {"qualified", "Лид", 3};
    return {"rejected", "Не лид", 2};
}

// The quality key and rank, with the label's text before the score.
StaticLabel quality_of(std::optional<std::int64_t> score) {
    // Tested from the top down, so each threshold is bounded by the one before: 79 misses the
    // first and is warm, 80 is hot.
    if (!score) return {"unverified", "Не проверен", 0};
    if (*score >= 80) return {"hot", "Горячий · ", 5};
    if (*score >= 65) return {"warm", "Теплый · ", 3};
    if (*score >= QUALIFIED_SCORE) return {"cool", "Прохладный · ", 2};
    return {"not_lead", "Не лид · ", 1};
}

void put_quality_label(std::string& out, std::optional<std::int64_t> score, const StaticLabel& q) {
    out.assign(q.label);
    if (score) put_int(out, *score);
}

void human_date_to(std::string& out, std::string_view value, std::chrono::year_month_day today) {
    out.clear();
    if (value.empty()) {
        out = "неизвестно";
        return;
    }
    std::string_view v = value;
    if (!v.empty() && v.back() == 'Z') v.remove_suffix(1);
    const auto date = iso_date(v);
    if (!date) {
        out = base::cut(value, 10);
        return;
    }
    const auto delta = (std::chrono::sys_days{today} - std::chrono::sys_days{*date}).count();
    if (delta == 0)
        out = "сегодня";
    else if (delta == 1)
        out = "вчера";
    else if (delta >= 2 && delta <= 6)
        fmt::format_to(std::back_inserter(out), "{} дня назад", delta);
    else
        fmt::format_to(std::back_inserter(out), "{:02}.{:02}.{:04}", static_cast<unsigned>(date->day()),
                       static_cast<unsigned>(date->month()), static_cast<int>(date->year()));
}

}  // namespace detail

using namespace detail;

// The status has no effect: quality follows from the score alone.
Label quality_from_score(std::optional<std::int64_t> score, std::string_view /*status*/) {
    const StaticLabel q = quality_of(score);
    Label out{q.key, {}, q.rank};
    put_quality_label(out.label, score, q);
    return out;
}

Label result_state_from_score(std::optional<std::int64_t> score, std::string_view status) {
    const StaticLabel s = state_of(score, status);
    return {s.key, s.label, s.rank};
}

std::string source_label(std::optional<std::string_view> source) {
    return source_label_text(source);
}

std::string short_text(std::string_view value, std::size_t limit) {
    std::string out;
    short_text_to(out, value, limit);
    return out;
}

std::string human_date(std::string_view value) {
    return human_date(value, local_today());
}

std::string human_date(std::string_view value, std::chrono::year_month_day today) {
    std::string out;
    human_date_to(out, value, today);
    return out;
}

std::string primary_reason(std::optional<std::string_view> pain_points,
                           std::optional<std::string_view> ai_reasoning, bool has_score) {
    std::string out;
    primary_reason_to(out, pain_points, ai_reasoning, has_score);
    return out;
}

// A name that is not blank wins. Otherwise blank keywords are removed before counting, and up to
// three are listed with the number of the rest: five keywords give "a, b, c +2".
std::string run_title(std::string_view name, const std::vector<std::string>& keywords) {
    std::string trimmed = base::trim(name);
    if (!trimmed.empty()) return trimmed;
    std::vector<std::string> kws;
    for (const auto& k : keywords) {
        std::string t = base::trim(k);
        if (!t.empty()) kws.push_back(std::move(t));
    }
    if (kws.empty()) return "Поиск без ключевых слов";
    std::string out;
    for (std::size_t i = 0; i < kws.size() && i < 3; ++i) {
        if (i) out += ", ";
        out += kws[i];
    }
    if (kws.size() > 3) out += fmt::format(" +{}", kws.size() - 3);
    return out;
}

std::string run_duration(std::optional<std::string_view> started_at,
                         std::optional<std::string_view> finished_at) {
    if (!started_at || !finished_at) return "—";
    const auto a = base::parse_wall_time(*started_at);
    const auto b = base::parse_wall_time(*finished_at);
    if (!a || !b) return "—";
    // The parsed times differ in microseconds, and a finish before the start counts as 0. The two
    // largest units are shown: 3725 seconds gives "1ч 2м", without the last 5 seconds, and 125
    // gives "2м 5с".
    const std::int64_t secs = std::max<std::int64_t>(0, (*b - *a) / 1000000);
    if (secs >= 3600) return fmt::format("{}ч {}м", secs / 3600, secs % 3600 / 60);
    if (secs >= 60) return fmt::format("{}м {}с", secs / 60, secs % 60);
    return fmt::format("{}с", secs);
}

}  // namespace store
