#include "store/lead_views.h"

#include "base/text.h"
#include "base/time.h"
#include "store/db.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <iterator>
#include <limits>
#include <memory>

namespace store {
namespace {

constexpr std::size_t MESSAGE_LIMIT = 150;
constexpr std::size_t REASON_LIMIT = 90;
// From this page size on, a list keeps the rows it reads whole.
constexpr std::size_t WHOLE_PAGE_MIN = 1000;
// More rows than SQLite's row ids can number; keeps the page sums in range.
constexpr std::int64_t MAX_LIST_ROWS = std::int64_t{1} << 40;

std::optional<std::int64_t> json_int(const base::Json& j) {
    if (j.is_number_integer()) return j.get<std::int64_t>();
    return std::nullopt;
}

std::string json_item_text(const base::Json& j) {
    return j.is_string() ? j.get<std::string>() : base::dump_json(j);
}

bool digits(std::string_view s, std::size_t pos, std::size_t n) {
    if (pos + n > s.size()) return false;
    for (std::size_t i = pos; i < pos + n; ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

int to_int(std::string_view s, std::size_t pos, std::size_t n) {
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// The calendar date of an ISO date or date-time, as the stored and event forms write it.
std::optional<std::chrono::year_month_day> iso_date(std::string_view s) {
    if (s.size() != 10 && !base::parse_wall_time(s)) return std::nullopt;
    if (s.size() < 10 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
        !digits(s, 8, 2))
        return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{to_int(s, 0, 4)},
                                          std::chrono::month{static_cast<unsigned>(to_int(s, 5, 2))},
                                          std::chrono::day{static_cast<unsigned>(to_int(s, 8, 2))}};
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

std::chrono::year_month_day local_today() {
    const std::time_t t = std::chrono::system_clock::to_time_t(base::now());
    std::tm tm{};
    localtime_r(&t, &tm);
    return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

// Length (1 to 4) of the well-formed UTF-8 sequence at `i`, with its code
// point; 0 when the bytes there are ill-formed.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c0 = b(i);
    const std::size_t left = s.size() - i;
    auto cont = [&](std::size_t k) { return k < left && (b(i + k) & 0xC0) == 0x80; };
    if (c0 < 0x80) {
        cp = c0;
        return 1;
    }
    if (c0 < 0xC2) return 0;
    if (c0 < 0xE0) {
        if (!cont(1)) return 0;
        cp = (static_cast<char32_t>(c0 & 0x1F) << 6) | (b(i + 1) & 0x3F);
        return 2;
    }
    if (c0 < 0xF0) {
        if (!cont(1) || !cont(2)) return 0;
        const unsigned char c1 = b(i + 1);
        if ((c0 == 0xE0 && c1 < 0xA0) || (c0 == 0xED && c1 >= 0xA0)) return 0;
        cp = (static_cast<char32_t>(c0 & 0x0F) << 12) | (static_cast<char32_t>(c1 & 0x3F) << 6) |
             (b(i + 2) & 0x3F);
        return 3;
    }
    if (c0 < 0xF5) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        const unsigned char c1 = b(i + 1);
        if ((c0 == 0xF0 && c1 < 0x90) || (c0 == 0xF4 && c1 >= 0x90)) return 0;
        cp = (static_cast<char32_t>(c0 & 0x07) << 18) | (static_cast<char32_t>(c1 & 0x3F) << 12) |
             (static_cast<char32_t>(b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
        return 4;
    }
    return 0;
}

std::string ellipsize(const std::string& collapsed, std::size_t limit) {
    std::string cut = base::cut(collapsed, limit > 0 ? limit - 1 : 0);
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    return cut + "…";
}

bool ascii_space(unsigned char c) {
    return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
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
    if (!plain_string(first)) return std::nullopt;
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
    return first;
}

void primary_reason_to(std::string& out, std::optional<std::string_view> pain_points,
                       std::optional<std::string_view> ai_reasoning, bool has_score) {
    if (pain_points && !pain_points->empty()) {
        if (const auto first = first_plain_string(*pain_points))
            return short_text_to(out, *first, REASON_LIMIT);
        const base::Json j = base::parse_json(*pain_points);
        if (j.is_discarded()) return short_text_to(out, *pain_points, REASON_LIMIT);
        if (j.is_array() && !j.empty()) return short_text_to(out, json_item_text(j.front()), REASON_LIMIT);
    }
    if (ai_reasoning && !ai_reasoning->empty()) return short_text_to(out, *ai_reasoning, REASON_LIMIT);
    out = has_score ? "ИИ не нашёл явную причину" : "Причина пока не определена";
}

std::string status_label(std::string_view status) {
    if (status == "running") return "В процессе";
    if (status == "completed") return "Завершен";
    if (status == "stopped") return "Остановлен";
    if (status == "failed") return "Нужна проверка";
    return "Неизвестно";
}

std::vector<std::string> parse_keywords(const std::optional<std::string>& raw) {
    std::vector<std::string> out;
    if (!raw) return out;
    const base::Json j = base::parse_json(*raw);
    if (!j.is_array()) return out;
    for (const auto& item : j) {
        if (item.is_null()) continue;
        out.push_back(json_item_text(item));
    }
    return out;
}

// ---- runs -------------------------------------------------------------------

constexpr const char* RUN_COLUMNS =
    "id, name, status, started_at, finished_at, keywords_json, sources_found, leads_found, leads_checked, "
    "leads_qualified, error_message";

RunItem read_run(const Statement& st) {
    RunItem r;
    r.id = st.int64(0);
    r.name = st.text(1);
    r.status = st.text(2);
    r.statusLabel = status_label(r.status);
    r.startedAt = st.opt_text(3);
    r.finishedAt = st.opt_text(4);
    r.keywords = parse_keywords(st.opt_text(5));
    r.sourcesFound = st.opt_int64(6).value_or(0);
    r.found = st.opt_int64(7).value_or(0);
    r.checked = st.opt_int64(8).value_or(0);
    r.qualified = st.opt_int64(9).value_or(0);
    r.error = st.text(10);
    return r;
}

// Newest first by the parsed start time, ties by the larger id; a start time
// that does not parse sorts as the oldest.
std::vector<RunItem> runs_newest_first(Connection& db) {
    std::vector<RunItem> runs;
    if (!db.has_table("search_runs")) return runs;
    Statement st = db.prepare(std::string("SELECT ") + RUN_COLUMNS + " FROM search_runs");
    std::vector<std::pair<std::optional<std::int64_t>, std::size_t>> keys;
    while (st.step()) {
        runs.push_back(read_run(st));
        keys.emplace_back(
            runs.back().startedAt ? base::parse_wall_time(*runs.back().startedAt) : std::nullopt,
            runs.size() - 1);
    }
    std::sort(keys.begin(), keys.end(), [&runs](const auto& a, const auto& b) {
        if (a.first.has_value() != b.first.has_value()) return a.first.has_value();
        if (a.first && *a.first != *b.first) return *a.first > *b.first;
        return runs[a.second].id > runs[b.second].id;
    });
    std::vector<RunItem> sorted;
    sorted.reserve(runs.size());
    for (const auto& k : keys) sorted.push_back(std::move(runs[k.second]));
    return sorted;
}

std::optional<RunItem> latest_run(Connection& db) {
    auto runs = runs_newest_first(db);
    if (runs.empty()) return std::nullopt;
    return std::move(runs.front());
}

// The same choice as latest_run, reading only what the choice needs.
std::optional<std::int64_t> latest_run_id(Connection& db) {
    if (!db.has_table("search_runs")) return std::nullopt;
    Statement st = db.prepare("SELECT id, started_at FROM search_runs");
    std::optional<std::int64_t> best_id;
    std::optional<std::int64_t> best_time;
    while (st.step()) {
        const std::int64_t id = st.int64(0);
        const auto raw = st.opt_text(1);
        const auto t = raw ? base::parse_wall_time(*raw) : std::nullopt;
        bool better = !best_id;
        if (!better && t.has_value() != best_time.has_value())
            better = t.has_value();
        else if (!better && t && *t != *best_time)
            better = *t > *best_time;
        else if (!better)
            better = id > *best_id;
        if (better) {
            best_id = id;
            best_time = t;
        }
    }
    return best_id;
}

// ---- filters ----------------------------------------------------------------

struct Where {
    std::string sql;
    std::vector<std::int64_t> ints;   // bound in order, as ?1, ?2, ...
    std::vector<std::string> texts;   // bound after the ints: their parts follow every id part
    std::optional<std::int64_t> run;  // the one run the leads must belong to
    bool none = false;                // nothing can match
};

// NB: only fixed SQL fragments are chosen by the filter values; ids are bound.
Where build_where(Connection& db, const LeadFilters& f) {
    std::vector<std::string> parts;
    Where w;
    if (f.runId) {
        parts.push_back("run_id = ?");
        w.ints.push_back(*f.runId);
        w.run = f.runId;
    } else if (f.scope != "all") {
        const auto run = latest_run_id(db);
        if (run) {
            parts.push_back("run_id = ?");
            w.ints.push_back(*run);
            w.run = run;
        } else {
            parts.push_back("0");
            w.none = true;
        }
    }
    const std::string& q = f.quality;
    if (q == "best")
        parts.push_back("score >= 45");
    else if (q == "hot" || q == "high")
        parts.push_back("score >= 80 AND score <= 100");
    else if (q == "warm" || q == "medium")
        parts.push_back("score >= 65 AND score <= 79");
    else if (q == "cool" || q == "low")
        parts.push_back("score >= 45 AND score <= 64");
    else if (q == "not_lead" || q == "not_fit")
        parts.push_back("score < 45");
    else if (q == "unverified")
        parts.push_back("score IS NULL");

    if (f.source == "comments")
        parts.push_back("source = 'channel_comment'");
    else if (f.source == "admins")
        parts.push_back("source = 'channel_admin'");

    if (f.contact == "username") parts.push_back("username IS NOT NULL AND username <> ''");

    constexpr const char* changed = "COALESCE(NULLIF(updated_at, ''), created_at)";
    // Today's date and the cutoffs come from the one clock rather than the
    // engine's 'now'; the cutoff keeps the engine's UTC form.
    const auto days_ago = [](int days) {
        return base::format_utc_seconds(base::now() - std::chrono::hours(24 * days));
    };
    if (f.date == "today") {
        parts.push_back(fmt::format("date({}) = ?", changed));
        w.texts.push_back(base::format_local_seconds(base::now()).substr(0, 10));
    } else if (f.date == "7d") {
        parts.push_back(fmt::format("{} >= ?", changed));
        w.texts.push_back(days_ago(7));
    } else if (f.date == "30d") {
        parts.push_back(fmt::format("{} >= ?", changed));
        w.texts.push_back(days_ago(30));
    }

    for (std::size_t i = 0; i < parts.size(); ++i) {
        w.sql += i == 0 ? " WHERE " : " AND ";
        w.sql += "(" + parts[i] + ")";
    }
    return w;
}

// The columns the order needs, then the rest of a lead row; positions as the
// readers below use them.
constexpr const char* KEY_COLUMNS = "id, score, updated_at, created_at";
constexpr const char* LEAD_COLUMNS =
    "id, score, updated_at, created_at, full_name, username, status, pain_points, ai_reasoning, "
    "message_text, "
    "source, run_id";

// A text column of a row, in a call's buffer.
struct Piece {
    const char* data = nullptr;
    std::uint32_t len = 0;
    bool present = false;
};

// The texts of the rows of one call in blocks that never move: the rows of a
// big list cost no allocation per field and no copying as the buffer grows.
class TextBuffer {
  public:
    Piece put(std::optional<std::string_view> v) {
        if (!v) return {};
        if (v->size() > room_) {
            const std::size_t size = std::max(BLOCK, v->size());
            // Not value-initialised: every byte handed out is written first.
            blocks_.push_back(std::unique_ptr<char[]>(new char[size]));
            next_ = blocks_.back().get();
            room_ = size;
        }
        char* at = next_;
        if (!v->empty()) std::memcpy(at, v->data(), v->size());
        next_ += v->size();
        room_ -= v->size();
        return {at, static_cast<std::uint32_t>(v->size()), true};
    }
    static std::string_view view(Piece p) { return {p.data, p.len}; }
    static std::optional<std::string_view> opt(Piece p) {
        if (!p.present) return std::nullopt;
        return view(p);
    }
    void release() {
        blocks_.clear();
        next_ = nullptr;
        room_ = 0;
    }

  private:
    static constexpr std::size_t BLOCK = std::size_t{1} << 20;
    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t room_ = 0;
};

// What the order needs of a row, and where the row's display is.
struct SortKey {
    double score = 0;  // the order's COALESCE(score, 0)
    std::int64_t id = 0;
    // The last change time in its stored form ("YYYY-MM-DD HH:MM:SS.ffffff")
    // as two numbers whose order is the text's order; other forms compare
    // as text.
    std::int64_t stamp_high = 0;  // YYYYMMDDHHMMSS
    std::int32_t stamp_low = 0;   // ffffff
    bool stamped = false;
    Piece changed;  // the time as text, in the keys' buffer
    std::uint32_t row = 0;
};

bool stored_time_digits(std::string_view t, std::int64_t& high, std::int32_t& low) {
    constexpr std::string_view form = "0000-00-00 00:00:00.000000";
    if (t.size() != form.size()) return false;
    std::int64_t h = 0;
    std::int32_t l = 0;
    for (std::size_t i = 0; i < form.size(); ++i) {
        const char c = t[i];
        if (form[i] != '0') {
            if (c != form[i]) return false;
            continue;
        }
        if (c < '0' || c > '9') return false;
        if (i < 19)
            h = h * 10 + (c - '0');
        else
            l = l * 10 + (c - '0');
    }
    high = h;
    low = l;
    return true;
}

SortKey make_key(std::int64_t id, double score, std::optional<std::string_view> updated,
                 std::optional<std::string_view> created, TextBuffer& text, std::uint32_t row) {
    SortKey k;
    k.id = id;
    k.score = score;
    k.changed = text.put(updated && !updated->empty() ? updated : created);
    if (k.changed.present)
        k.stamped = stored_time_digits(TextBuffer::view(k.changed), k.stamp_high, k.stamp_low);
    k.row = row;
    return k;
}

// The key of the statement's current row of KEY_COLUMNS.
SortKey read_key(const Statement& st, TextBuffer& text, std::uint32_t row) {
    return make_key(st.int64(0), st.number(1).value, st.text_view(2), st.text_view(3), text, row);
}

// A name that is blank as trim sees it: nothing but white space.
bool all_blank(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (!ascii_space(c)) return false;
            ++i;
            continue;
        }
        char32_t cp = 0;
        const std::size_t len = utf8_sequence(s, i, cp);
        if (len == 0 || !base::is_space(cp)) return false;
        i += len;
    }
    return true;
}

const char* source_label_text(std::optional<std::string_view> source) {
    if (source == "channel_comment") return "из комментария";
    if (source == "channel_admin") return "из описания канала";
    if (source == "group_message") return "из чата";
    return "из Telegram";
}

struct StaticLabel {
    const char* key;
    const char* label;
    int rank;
};

StaticLabel state_of(std::optional<std::int64_t> score, std::string_view status) {
    if (status == "error" || status == "analysis_error") return {"failed", "Не удалось проверить", 0};
    if (!score || status == "new") return {"checking", "Еще проверяем", 1};
    if (*score >= QUALIFIED_SCORE) return {"qualified", "Лид", 3};
    return {"rejected", "Не лид", 2};
}

// The quality key and rank, with the label's text before the score.
StaticLabel quality_of(std::optional<std::int64_t> score) {
    if (!score) return {"unverified", "Не проверен", 0};
    if (*score >= 80) return {"hot", "Горячий · ", 5};
    if (*score >= 65) return {"warm", "Теплый · ", 3};
    if (*score >= QUALIFIED_SCORE) return {"cool", "Прохладный · ", 2};
    return {"not_lead", "Не лид · ", 1};
}

void put_quality_label(std::string& out, std::optional<std::int64_t> score, const StaticLabel& q) {
    out.assign(q.label);
    if (score) fmt::format_to(std::back_inserter(out), "{}", *score);
}

// A row as the list shows it; its texts sit in a buffer or in literals.
struct Shown {
    std::int64_t id = 0;
    std::optional<std::int64_t> score;
    std::optional<std::int64_t> run_id;
    StaticLabel state{};
    StaticLabel quality{};
    Piece name, username, reason, message, source, found_at;
};

Piece literal(std::string_view s) {
    return {s.data(), static_cast<std::uint32_t>(s.size()), true};
}

// The columns of one lead row as read, before any display work.
struct RowView {
    std::int64_t id = 0;
    std::optional<std::int64_t> score;  // whole numbers only
    bool has_score = false;
    double score_value = 0;  // as the order compares it
    std::optional<std::int64_t> run_id;
    std::optional<std::string_view> updated, created, full_name, username, status, pains, reasoning, message,
        source;
};

// The statement's current row, in place (valid until the next step).
RowView row_view(const Statement& st) {
    RowView r;
    r.id = st.int64(0);
    const auto score = st.number(1);
    r.score = score.whole;
    r.has_score = !score.null;
    r.score_value = score.value;
    r.updated = st.text_view(2);
    r.created = st.text_view(3);
    r.full_name = st.text_view(4);
    r.username = st.text_view(5);
    r.status = st.text_view(6);
    r.pains = st.text_view(7);
    r.reasoning = st.text_view(8);
    r.message = st.text_view(9);
    r.source = st.text_view(10);
    r.run_id = st.opt_int64(11);
    return r;
}

// The display work of one row; only the shortened texts are kept.
Shown show(const RowView& r, TextBuffer& out, std::string& scratch, std::chrono::year_month_day today) {
    Shown s;
    s.id = r.id;
    s.score = r.score;
    s.run_id = r.run_id;
    s.state = state_of(r.score, r.status.value_or(""));
    s.quality = quality_of(r.score);
    const std::string_view full_name = r.full_name.value_or("");
    s.name = all_blank(full_name) ? literal("Без имени") : out.put(full_name);
    s.username = out.put(r.username);
    primary_reason_to(scratch, r.pains, r.reasoning, r.has_score);
    s.reason = out.put(scratch);
    short_text_to(scratch, r.message.value_or(""), MESSAGE_LIMIT);
    s.message = out.put(scratch);
    s.source = out.put(r.source);
    const std::string_view updated = r.updated.value_or("");
    s.found_at = out.put(human_date(updated.empty() ? r.created.value_or("") : updated, today));
    return s;
}

// Fills a (possibly reused) item; its strings keep their buffers between rows.
void fill_item(LeadItem& it, const Shown& s) {
    it.id = s.id;
    it.name.assign(TextBuffer::view(s.name));
    const std::string_view username = TextBuffer::view(s.username);
    if (username.empty()) {
        it.username.assign("—");
    } else {
        it.username.assign("@");
        it.username.append(username);
    }
    it.state.assign(s.state.key);
    it.stateLabel.assign(s.state.label);
    it.quality.assign(s.quality.key);
    put_quality_label(it.qualityLabel, s.score, s.quality);
    it.score = s.score;
    it.reason.assign(TextBuffer::view(s.reason));
    it.message.assign(TextBuffer::view(s.message));
    const auto source = TextBuffer::opt(s.source);
    it.source.assign(source.value_or(""));
    it.sourceLabel.assign(source_label_text(source));
    it.foundAt.assign(TextBuffer::view(s.found_at));
    it.runId = s.run_id;
}

// The list order: score (none as 0) descending, then the last change time
// latest first (none last), then the larger id; as an SQL ORDER BY of
// COALESCE(score, 0) DESC, COALESCE(NULLIF(updated_at, ''), created_at) DESC,
// id DESC has it.
bool before(const SortKey& a, const SortKey& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.changed.present != b.changed.present) return a.changed.present;
    if (a.stamped && b.stamped) {
        if (a.stamp_high != b.stamp_high) return a.stamp_high > b.stamp_high;
        if (a.stamp_low != b.stamp_low) return a.stamp_low > b.stamp_low;
    } else if (a.changed.present) {
        const int c = TextBuffer::view(a.changed).compare(TextBuffer::view(b.changed));
        if (c != 0) return c > 0;
    }
    return a.id > b.id;
}

void bind_all(Statement& st, const Where& w) {
    int i = 1;
    for (const auto v : w.ints) st.bind(i++, v);
    for (const auto& t : w.texts) st.bind(i++, std::string_view(t));
}

LeadCounts count_summary(Connection& db, std::optional<std::int64_t> run_id) {
    std::string sql = fmt::format("SELECT COUNT(*), COUNT(score), COALESCE(SUM(score >= {}), 0) FROM leads",
                                  QUALIFIED_SCORE);
    if (run_id) sql += " WHERE run_id = ?";
    Statement st = db.prepare(sql);
    if (run_id) st.bind(1, *run_id);
    LeadCounts c;
    if (st.step()) {
        c.found = st.int64(0);
        c.checked = st.int64(1);
        c.qualified = st.int64(2);
    }
    return c;
}

std::int64_t count_matching(Connection& db, const LeadFilters& f) {
    const Where w = build_where(db, f);
    Statement st = db.prepare("SELECT COUNT(*) FROM leads" + w.sql);
    bind_all(st, w);
    return st.step() ? st.int64(0) : 0;
}

base::Json opt_json(const std::optional<std::int64_t>& v) {
    return v ? base::Json(*v) : base::Json(nullptr);
}
base::Json opt_json(const std::optional<std::string>& v) {
    return v ? base::Json(*v) : base::Json(nullptr);
}

void put_lead_keys(base::Json& j, const LeadItem& it) {
    j["id"] = it.id;
    j["name"] = it.name;
    j["username"] = it.username;
    j["state"] = it.state;
    j["stateLabel"] = it.stateLabel;
    j["quality"] = it.quality;
    j["qualityLabel"] = it.qualityLabel;
    j["score"] = opt_json(it.score);
    j["reason"] = it.reason;
    j["message"] = it.message;
    j["source"] = it.source;
    j["sourceLabel"] = it.sourceLabel;
    j["foundAt"] = it.foundAt;
    j["runId"] = opt_json(it.runId);
}

void put_run_keys(base::Json& j, const RunItem& r) {
    j["id"] = r.id;
    j["name"] = r.name;
    j["status"] = r.status;
    j["statusLabel"] = r.statusLabel;
    j["startedAt"] = opt_json(r.startedAt);
    j["finishedAt"] = opt_json(r.finishedAt);
    j["keywords"] = r.keywords;
    j["sourcesFound"] = r.sourcesFound;
    j["found"] = r.found;
    j["checked"] = r.checked;
    j["qualified"] = r.qualified;
    j["error"] = r.error;
}

}  // namespace

// ---- labels -----------------------------------------------------------------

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
    if (value.empty()) return "неизвестно";
    std::string_view v = value;
    if (!v.empty() && v.back() == 'Z') v.remove_suffix(1);
    const auto date = iso_date(v);
    if (!date) return base::cut(value, 10);
    const auto delta = (std::chrono::sys_days{today} - std::chrono::sys_days{*date}).count();
    if (delta == 0) return "сегодня";
    if (delta == 1) return "вчера";
    if (delta >= 2 && delta <= 6) return fmt::format("{} дня назад", delta);
    return fmt::format("{:02}.{:02}.{:04}", static_cast<unsigned>(date->day()),
                       static_cast<unsigned>(date->month()), static_cast<int>(date->year()));
}

std::string primary_reason(std::optional<std::string_view> pain_points,
                           std::optional<std::string_view> ai_reasoning, bool has_score) {
    std::string out;
    primary_reason_to(out, pain_points, ai_reasoning, has_score);
    return out;
}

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
    const std::int64_t secs = std::max<std::int64_t>(0, (*b - *a) / 1000000);
    if (secs >= 3600) return fmt::format("{}ч {}м", secs / 3600, secs % 3600 / 60);
    if (secs >= 60) return fmt::format("{}м {}с", secs / 60, secs % 60);
    return fmt::format("{}с", secs);
}

// ---- records ----------------------------------------------------------------

LeadFilters LeadFilters::from_json(const base::Json& j) {
    LeadFilters f;
    if (!j.is_object()) return f;
    auto text = [&](const char* key, std::string& out) {
        const auto it = j.find(key);
        if (it != j.end() && it->is_string()) out = it->get<std::string>();
    };
    if (const auto it = j.find("runId"); it != j.end()) f.runId = json_int(*it);
    text("scope", f.scope);
    text("quality", f.quality);
    text("source", f.source);
    text("contact", f.contact);
    text("date", f.date);
    return f;
}

base::Json LeadItem::to_json() const {
    base::Json j = base::Json::object();
    put_lead_keys(j, *this);
    return j;
}

base::Json LeadCard::to_json() const {
    base::Json j = base::Json::object();
    put_lead_keys(j, *this);
    j["fullMessage"] = fullMessage;
    j["aiReasoning"] = aiReasoning;
    j["context"] = context;
    return j;
}

base::Json LeadPage::to_json() const {
    base::Json items_json = base::Json::array();
    for (const auto& it : items) items_json.push_back(it.to_json());
    return base::Json{{"total", total}, {"items", std::move(items_json)}};
}

base::Json RunItem::to_json() const {
    base::Json j = base::Json::object();
    put_run_keys(j, *this);
    return j;
}

base::Json HistoryRunItem::to_json() const {
    base::Json j = base::Json::object();
    put_run_keys(j, *this);
    j["shown"] = shown;
    j["duration"] = duration;
    j["title"] = title;
    return j;
}

base::Json Summary::to_json() const {
    base::Json j = base::Json::object();
    j["found"] = found;
    j["checked"] = checked;
    j["qualified"] = qualified;
    j["shown"] = shown;
    j["all"] = base::Json{{"found", all.found}, {"checked", all.checked}, {"qualified", all.qualified}};
    j["lastRun"] = lastRun ? lastRun->to_json() : base::Json(nullptr);
    return j;
}

// ---- queries ----------------------------------------------------------------

std::filesystem::path views_db_path() {
    auto p = current_db_path();
    if (!p) throw ViewError("База данных не инициализирована. Вызовите init_db()");
    return *p;
}

namespace {

// The matching rows of one stretch of ids, read and shown on a connection
// of their own.
struct Stretch {
    std::vector<SortKey> keys;  // rows numbered within the stretch
    TextBuffer key_text;
    std::vector<Shown> shown;  // parallel to keys unless the page gave up keeping rows
    TextBuffer shown_text;
};

// Stretches read at once for a big page: SQLite reads on one thread per
// connection, and reading and showing 100,000 rows is most of an export.
constexpr unsigned MAX_STRETCHES = 4;
// Below this many ids a big page is read on one connection.
constexpr std::int64_t STRETCH_IDS_MIN = 8192;

// The shown rows of one page, in order, with nothing left to read.
class Collected {
  public:
    std::int64_t total() const { return static_cast<std::int64_t>(keys.size()); }
    std::size_t size() const { return last - first; }
    const Shown& at(std::size_t k) const { return whole ? *by_row[keys[first + k].row] : page_rows[k]; }

    std::vector<SortKey> keys;  // rows numbered over all stretches
    bool whole = false;
    std::vector<std::unique_ptr<Stretch>> stretches;
    std::vector<const Shown*> by_row;  // while whole
    std::vector<Shown> page_rows;      // when not whole: the page's rows in order
    TextBuffer page_text;
    std::size_t first = 0;
    std::size_t last = 0;
};

// Ids from `low` to `high`; the matches of a run are mostly one stretch of
// ids, since a run stores its leads together. Nothing when unknown.
std::optional<std::pair<std::int64_t, std::int64_t>> id_span(Connection& db, const Where& w) {
    Statement st =
        db.prepare(std::string("SELECT MIN(id), MAX(id) FROM leads") + (w.run ? " WHERE run_id = ?" : ""));
    if (w.run) st.bind(1, *w.run);
    if (!st.step() || st.is_null(0) || st.is_null(1)) return std::nullopt;
    return std::make_pair(st.int64(0), st.int64(1));
}

Collected collect(const std::filesystem::path& file, const LeadFilters& filters, std::int64_t limit,
                  std::int64_t offset) {
    const auto today = local_today();
    const auto from = static_cast<std::size_t>(std::clamp<std::int64_t>(offset, 0, MAX_LIST_ROWS));
    const auto want = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, MAX_LIST_ROWS));
    // A big page (an export) keeps and shows every row it reads, while the
    // rows are not many more than the page, reading stretches of ids on a
    // few connections at once. A small page (a run's results) reads only the
    // order's keys and then its own rows by id: showing every matching row
    // would cost more than those few lookups.
    const std::size_t page_end = from + want;
    const std::size_t whole_limit = page_end >= WHOLE_PAGE_MIN ? 2 * page_end : 0;
    Collected c;
    c.whole = whole_limit > 0;
    Connection db = Connection::open_view(file);
    const Where w = build_where(db, filters);
    if (!c.whole) {
        Statement st = db.prepare(std::string("SELECT ") + KEY_COLUMNS + " FROM leads" + w.sql);
        bind_all(st, w);
        auto& s = *c.stretches.emplace_back(std::make_unique<Stretch>());
        while (st.step())
            c.keys.push_back(read_key(st, s.key_text, static_cast<std::uint32_t>(c.keys.size())));
    } else {
        // Each stretch runs its own read transaction; as with any two queries
        // of a view, they may see the database a moment apart. A row is in
        // exactly one stretch, so none is read twice.
        std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
        const auto span = w.none ? std::nullopt : id_span(db, w);
        if (span && span->first >= 0 && span->second - span->first >= STRETCH_IDS_MIN) {
            const std::int64_t width = (span->second - span->first) / MAX_STRETCHES + 1;
            for (std::int64_t lo = span->first; lo <= span->second; lo += width)
                ranges.emplace_back(lo, std::min(span->second, lo + width - 1));
        } else {
            ranges.emplace_back(std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max());
        }
        std::atomic<std::size_t> seen{0};
        std::atomic<bool> gave_up{false};
        auto read_stretch = [&](Stretch& s, std::int64_t lo, std::int64_t hi) {
            Connection own = Connection::open_view(file, ranges.size() == 1);
            Statement st = own.prepare(std::string("SELECT ") + LEAD_COLUMNS + " FROM leads" + w.sql +
                                       (w.sql.empty() ? " WHERE" : " AND") + " id BETWEEN ? AND ?");
            bind_all(st, w);
            const int bound = static_cast<int>(w.ints.size() + w.texts.size());
            st.bind(bound + 1, lo);
            st.bind(bound + 2, hi);
            std::string scratch;
            while (st.step()) {
                const RowView v = row_view(st);
                s.keys.push_back(make_key(v.id, v.score_value, v.updated, v.created, s.key_text,
                                          static_cast<std::uint32_t>(s.keys.size())));
                if (seen.fetch_add(1) + 1 > whole_limit) gave_up = true;
                if (gave_up) {
                    if (!s.shown.empty()) {
                        std::vector<Shown>().swap(s.shown);
                        s.shown_text.release();
                    }
                    continue;
                }
                s.shown.push_back(show(v, s.shown_text, scratch, today));
            }
        };
        for (std::size_t i = 0; i < ranges.size(); ++i) c.stretches.push_back(std::make_unique<Stretch>());
        {
            std::vector<std::future<void>> helpers;  // joined before the stretches go
            for (std::size_t i = 1; i < ranges.size(); ++i)
                helpers.push_back(std::async(std::launch::async, read_stretch, std::ref(*c.stretches[i]),
                                             ranges[i].first, ranges[i].second));
            std::exception_ptr error;
            try {
                read_stretch(*c.stretches[0], ranges[0].first, ranges[0].second);
            } catch (...) {
                error = std::current_exception();
            }
            for (auto& h : helpers) {
                try {
                    h.get();
                } catch (...) {
                    if (!error) error = std::current_exception();
                }
            }
            if (error) std::rethrow_exception(error);
        }
        c.whole = !gave_up;
        std::size_t n = 0;
        for (const auto& s : c.stretches) n += s->keys.size();
        c.keys.reserve(n);
        if (c.whole) c.by_row.reserve(n);
        for (const auto& s : c.stretches) {
            for (std::size_t i = 0; i < s->keys.size(); ++i) {
                SortKey k = s->keys[i];
                k.row = static_cast<std::uint32_t>(c.keys.size());
                c.keys.push_back(k);
                if (c.whole) c.by_row.push_back(&s->shown[i]);
            }
            std::vector<SortKey>().swap(s->keys);
        }
    }
    c.first = std::min(from, c.keys.size());
    c.last = std::min(c.first + want, c.keys.size());
    if (c.last == c.keys.size())
        std::sort(c.keys.begin(), c.keys.end(), before);
    else
        std::partial_sort(c.keys.begin(), c.keys.begin() + static_cast<std::ptrdiff_t>(c.last), c.keys.end(),
                          before);
    if (!c.whole) {
        std::string scratch;
        Statement row = db.prepare(std::string("SELECT ") + LEAD_COLUMNS + " FROM leads WHERE id = ?");
        for (std::size_t i = c.first; i < c.last; ++i) {
            row.reset();
            row.bind(1, c.keys[i].id);
            // Read in this call's snapshot; a row deleted meanwhile is left out.
            if (row.step()) c.page_rows.push_back(show(row_view(row), c.page_text, scratch, today));
        }
    }
    return c;
}

// Parts of a page formatted at once on helper threads, and their size.
constexpr std::size_t FORMAT_PART_ROWS = 4096;
constexpr std::size_t MAX_PARTS_IN_FLIGHT = 4;

}  // namespace

std::int64_t visit_leads(const std::filesystem::path& file, const LeadFilters& filters, std::int64_t limit,
                         std::int64_t offset, const std::function<void(const LeadItem&)>& visit) {
    const Collected c = collect(file, filters, limit, offset);
    LeadItem item;
    for (std::size_t k = 0; k < c.size(); ++k) {
        fill_item(item, c.at(k));
        visit(item);
    }
    return c.total();
}

std::int64_t format_leads(const std::filesystem::path& file, const LeadFilters& filters, std::int64_t limit,
                          std::int64_t offset, const LeadFormatter& format,
                          const std::function<void(std::string_view)>& write) {
    const Collected c = collect(file, filters, limit, offset);
    auto part = [&c, &format](std::size_t from, std::size_t to) {
        std::string out;
        LeadItem item;
        for (std::size_t k = from; k < to; ++k) {
            fill_item(item, c.at(k));
            format(out, item, k);
        }
        return out;
    };
    const std::size_t n = c.size();
    if (n <= FORMAT_PART_ROWS) {
        write(part(0, n));
        return c.total();
    }
    std::deque<std::future<std::string>> running;  // after c: finished before it goes
    for (std::size_t from = 0; from < n; from += FORMAT_PART_ROWS) {
        if (running.size() >= MAX_PARTS_IN_FLIGHT) {
            auto f = std::move(running.front());
            running.pop_front();
            write(f.get());
        }
        running.push_back(std::async(std::launch::async, part, from, std::min(from + FORMAT_PART_ROWS, n)));
    }
    while (!running.empty()) {
        auto f = std::move(running.front());
        running.pop_front();
        write(f.get());
    }
    return c.total();
}

LeadPage list_leads(const std::filesystem::path& file, const LeadFilters& filters, std::int64_t limit,
                    std::int64_t offset) {
    LeadPage page;
    page.total =
        visit_leads(file, filters, limit, offset, [&page](const LeadItem& it) { page.items.push_back(it); });
    return page;
}

std::optional<LeadCard> lead_detail(const std::filesystem::path& file, std::int64_t lead_id) {
    Connection db = Connection::open_view(file);
    Statement st =
        db.prepare(std::string("SELECT ") + LEAD_COLUMNS + ", message_context FROM leads WHERE id = ?");
    st.bind(1, lead_id);
    if (!st.step()) return std::nullopt;
    const RowView row = row_view(st);
    TextBuffer text;
    std::string scratch;
    LeadCard card;
    fill_item(card, show(row, text, scratch, local_today()));
    card.fullMessage.assign(row.message.value_or(""));
    card.aiReasoning.assign(row.reasoning.value_or(""));
    card.context.assign(st.text_view(12).value_or(""));
    return card;
}

std::vector<HistoryRunItem> list_search_runs(const std::filesystem::path& file, std::int64_t limit) {
    Connection db = Connection::open_view(file);
    auto runs = runs_newest_first(db);
    if (limit >= 0 && runs.size() > static_cast<std::size_t>(limit))
        runs.resize(static_cast<std::size_t>(limit));
    std::vector<HistoryRunItem> out;
    out.reserve(runs.size());
    Statement st =
        db.prepare(fmt::format("SELECT COUNT(*), COUNT(score), COALESCE(SUM(score >= {0}), 0),"
                               " COALESCE(SUM(score >= {0} AND username IS NOT NULL AND username <> ''), 0)"
                               " FROM leads WHERE run_id = ?",
                               QUALIFIED_SCORE));
    for (auto& r : runs) {
        HistoryRunItem h;
        static_cast<RunItem&>(h) = std::move(r);
        st.reset();
        st.bind(1, h.id);
        if (st.step()) {
            h.found = st.int64(0);
            h.checked = st.int64(1);
            h.qualified = st.int64(2);
            h.shown = st.int64(3);
        }
        h.duration = run_duration(h.startedAt, h.finishedAt);
        h.title = run_title(h.name, h.keywords);
        out.push_back(std::move(h));
    }
    return out;
}

Summary stats(const std::filesystem::path& file, std::string_view scope) {
    Connection db = Connection::open_view(file);
    Summary s;
    const auto last = latest_run(db);
    LeadCounts selected;
    if (scope == "all")
        selected = count_summary(db, std::nullopt);
    else if (last)
        selected = count_summary(db, last->id);
    s.found = selected.found;
    s.checked = selected.checked;
    s.qualified = selected.qualified;
    s.all = count_summary(db, std::nullopt);
    LeadFilters shown;
    shown.scope = std::string(scope);
    s.shown = count_matching(db, shown);
    s.lastRun = last;
    return s;
}

}  // namespace store
