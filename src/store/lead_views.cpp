#include "store/lead_views.h"

#include "base/text.h"
#include "store/db.h"
#include "store/lead_views_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <ctime>

namespace store {
namespace {


constexpr std::size_t MESSAGE_LIMIT = 150;
constexpr std::size_t REASON_LIMIT = 90;

bool blank(std::string_view s) { return base::trim(s).empty(); }

std::optional<std::int64_t> json_int(const base::Json& j) {
    if (j.is_number_integer()) return j.get<std::int64_t>();
    return std::nullopt;
}

std::string json_item_text(const base::Json& j) { return j.is_string() ? j.get<std::string>() : base::dump_json(j); }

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
    if (s.size() != 10 && !views::parse_wall_time(s)) return std::nullopt;
    if (s.size() < 10 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
        return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{to_int(s, 0, 4)},
                                          std::chrono::month{static_cast<unsigned>(to_int(s, 5, 2))},
                                          std::chrono::day{static_cast<unsigned>(to_int(s, 8, 2))}};
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

std::chrono::year_month_day local_today() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return std::chrono::year_month_day{std::chrono::year{tm.tm_year + 1900},
                                       std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
}

// Length (1 to 4) of the well-formed UTF-8 sequence at `i`, with its code
// point; 0 when the bytes there are ill-formed.
std::size_t utf8_sequence(std::string_view s, std::size_t i, char32_t& cp) {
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
        cp = (static_cast<char32_t>(c0 & 0x0F) << 12) | (static_cast<char32_t>(c1 & 0x3F) << 6) | (b(i + 2) & 0x3F);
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

// short_text on well-formed text in one pass that stops as soon as the text
// is known to overflow; nothing when the text is ill-formed.
std::optional<std::string> short_text_fast(std::string_view value, std::size_t limit) {
    std::string out;
    out.reserve(std::min(value.size(), limit * 4 + 4));
    const std::size_t keep = limit > 0 ? limit - 1 : 0;
    std::size_t count = 0;
    std::size_t keep_bytes = 0;
    bool pending_space = false;
    auto counted = [&] {
        ++count;
        if (count == keep) keep_bytes = out.size();
    };
    for (std::size_t i = 0; i < value.size();) {
        char32_t cp = 0;
        const std::size_t n = utf8_sequence(value, i, cp);
        if (n == 0) return std::nullopt;
        if (base::is_space(cp)) {
            pending_space = count > 0;
            i += n;
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            counted();
            pending_space = false;
        }
        out.append(value.substr(i, n));
        counted();
        i += n;
        if (count > limit) break;
    }
    if (count == 0) return std::string("—");
    if (count <= limit) return out;
    out.resize(keep_bytes);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "…";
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

RunItem read_run(const views::Statement& st) {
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
std::vector<RunItem> runs_newest_first(views::ReadOnlyDb& db) {
    std::vector<RunItem> runs;
    if (!db.has_table("search_runs")) return runs;
    views::Statement st = db.prepare(std::string("SELECT ") + RUN_COLUMNS + " FROM search_runs");
    std::vector<std::pair<std::optional<std::int64_t>, std::size_t>> keys;
    while (st.step()) {
        runs.push_back(read_run(st));
        keys.emplace_back(runs.back().startedAt ? views::parse_wall_time(*runs.back().startedAt) : std::nullopt,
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

std::optional<RunItem> latest_run(views::ReadOnlyDb& db) {
    auto runs = runs_newest_first(db);
    if (runs.empty()) return std::nullopt;
    return std::move(runs.front());
}

// The same choice as latest_run, reading only what the choice needs.
std::optional<std::int64_t> latest_run_id(views::ReadOnlyDb& db) {
    if (!db.has_table("search_runs")) return std::nullopt;
    views::Statement st = db.prepare("SELECT id, started_at FROM search_runs");
    std::optional<std::int64_t> best_id;
    std::optional<std::int64_t> best_time;
    while (st.step()) {
        const std::int64_t id = st.int64(0);
        const auto raw = st.opt_text(1);
        const auto t = raw ? views::parse_wall_time(*raw) : std::nullopt;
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
    std::vector<std::int64_t> ints;  // bound in order, as ?1, ?2, ...
};

// NB: only fixed SQL fragments are chosen by the filter values; ids are bound.
Where build_where(views::ReadOnlyDb& db, const LeadFilters& f) {
    std::vector<std::string> parts;
    Where w;
    if (f.runId) {
        parts.push_back("run_id = ?");
        w.ints.push_back(*f.runId);
    } else if (f.scope != "all") {
        const auto run = latest_run_id(db);
        if (run) {
            parts.push_back("run_id = ?");
            w.ints.push_back(*run);
        } else {
            parts.push_back("0");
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
    if (f.date == "today")
        parts.push_back(fmt::format("date({}) = date('now', 'localtime')", changed));
    else if (f.date == "7d")
        parts.push_back(fmt::format("{} >= datetime('now', '-7 days')", changed));
    else if (f.date == "30d")
        parts.push_back(fmt::format("{} >= datetime('now', '-30 days')", changed));

    for (std::size_t i = 0; i < parts.size(); ++i) {
        w.sql += i == 0 ? " WHERE " : " AND ";
        w.sql += "(" + parts[i] + ")";
    }
    return w;
}

constexpr const char* LEAD_COLUMNS =
    "id, full_name, username, score, status, pain_points, ai_reasoning, message_text, source, updated_at, "
    "created_at, run_id, message_context";

// One stored lead as read, before any display work.
struct RawLead {
    std::int64_t id = 0;
    std::optional<std::int64_t> score;  // whole numbers only
    bool has_score = false;
    double score_key = 0;  // the order's COALESCE(score, 0)
    std::string full_name, username, status, message, updated, created;
    std::optional<std::string> pains, reasoning, source, changed, context;
    std::optional<std::int64_t> run_id;
};

RawLead read_raw(const views::Statement& st) {
    RawLead r;
    r.id = st.int64(0);
    r.full_name = st.text(1);
    r.username = st.text(2);
    r.score = st.whole_number(3);
    r.has_score = !st.is_null(3);
    r.score_key = st.real(3);
    r.status = st.text(4);
    r.pains = st.opt_text(5);
    r.reasoning = st.opt_text(6);
    r.message = st.text(7);
    r.source = st.opt_text(8);
    r.updated = st.text(9);
    r.created = st.text(10);
    r.run_id = st.opt_int64(11);
    r.context = st.opt_text(12);
    if (!r.updated.empty())
        r.changed = r.updated;
    else
        r.changed = st.opt_text(10);
    return r;
}

LeadItem read_lead(const RawLead& r, std::chrono::year_month_day today) {
    LeadItem it;
    it.id = r.id;
    it.name = blank(r.full_name) ? "Без имени" : r.full_name;
    it.username = r.username.empty() ? "—" : "@" + r.username;
    const Label state = result_state_from_score(r.score, r.status);
    it.state = state.key;
    it.stateLabel = state.label;
    const Label quality = quality_from_score(r.score, r.status);
    it.quality = quality.key;
    it.qualityLabel = quality.label;
    it.score = r.score;
    it.reason = primary_reason(r.pains, r.reasoning, r.has_score);
    it.message = short_text(r.message, MESSAGE_LIMIT);
    it.source = r.source.value_or("");
    it.sourceLabel = source_label(r.source);
    it.foundAt = human_date(r.updated.empty() ? r.created : r.updated, today);
    it.runId = r.run_id;
    return it;
}

// The list order: score (none as 0) descending, then the last change time
// latest first (none last), then the larger id; as the SQL ORDER BY has it.
bool before(const RawLead& a, const RawLead& b) {
    if (a.score_key != b.score_key) return a.score_key > b.score_key;
    if (a.changed.has_value() != b.changed.has_value()) return a.changed.has_value();
    if (a.changed && *a.changed != *b.changed) return *a.changed > *b.changed;
    return a.id > b.id;
}

void bind_all(views::Statement& st, const Where& w) {
    int i = 1;
    for (const auto v : w.ints) st.bind(i++, v);
}

LeadCounts count_summary(views::ReadOnlyDb& db, std::optional<std::int64_t> run_id) {
    std::string sql = "SELECT COUNT(*), COUNT(score), COALESCE(SUM(score >= 45), 0) FROM leads";
    if (run_id) sql += " WHERE run_id = ?";
    views::Statement st = db.prepare(sql);
    if (run_id) st.bind(1, *run_id);
    LeadCounts c;
    if (st.step()) {
        c.found = st.int64(0);
        c.checked = st.int64(1);
        c.qualified = st.int64(2);
    }
    return c;
}

std::int64_t count_matching(views::ReadOnlyDb& db, const LeadFilters& f) {
    const Where w = build_where(db, f);
    views::Statement st = db.prepare("SELECT COUNT(*) FROM leads" + w.sql);
    bind_all(st, w);
    return st.step() ? st.int64(0) : 0;
}

base::Json opt_json(const std::optional<std::int64_t>& v) { return v ? base::Json(*v) : base::Json(nullptr); }
base::Json opt_json(const std::optional<std::string>& v) { return v ? base::Json(*v) : base::Json(nullptr); }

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
    if (!score) return {"unverified", "Не проверен", 0};
    const std::int64_t s = *score;
    if (s >= 80) return {"hot", fmt::format("Горячий · {}", s), 5};
    if (s >= 65) return {"warm", fmt::format("Теплый · {}", s), 3};
    if (s >= QUALIFIED_SCORE) return {"cool", fmt::format("Прохладный · {}", s), 2};
    return {"not_lead", fmt::format("Не лид · {}", s), 1};
}

Label result_state_from_score(std::optional<std::int64_t> score, std::string_view status) {
    if (status == "error" || status == "analysis_error") return {"failed", "Не удалось проверить", 0};
    if (!score || status == "new") return {"checking", "Еще проверяем", 1};
    if (*score >= QUALIFIED_SCORE) return {"qualified", "Лид", 3};
    return {"rejected", "Не лид", 2};
}

std::string source_label(std::optional<std::string_view> source) {
    if (source == "channel_comment") return "из комментария";
    if (source == "channel_admin") return "из описания канала";
    if (source == "group_message") return "из чата";
    return "из Telegram";
}

std::string short_text(std::string_view value, std::size_t limit) {
    if (auto fast = short_text_fast(value, limit)) return *std::move(fast);
    const std::string s = base::collapse_whitespace(value);
    if (s.empty()) return "—";
    if (base::length(s) <= limit) return s;
    return ellipsize(s, limit);
}

std::string human_date(std::string_view value) { return human_date(value, local_today()); }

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
    return fmt::format("{:02}.{:02}.{:04}", static_cast<unsigned>(date->day()), static_cast<unsigned>(date->month()),
                       static_cast<int>(date->year()));
}

std::string primary_reason(std::optional<std::string_view> pain_points, std::optional<std::string_view> ai_reasoning,
                           bool has_score) {
    if (pain_points && !pain_points->empty()) {
        const base::Json j = base::parse_json(*pain_points);
        if (j.is_discarded()) return short_text(*pain_points, REASON_LIMIT);
        if (j.is_array() && !j.empty()) return short_text(json_item_text(j.front()), REASON_LIMIT);
    }
    if (ai_reasoning && !ai_reasoning->empty()) return short_text(*ai_reasoning, REASON_LIMIT);
    if (!has_score) return "Причина пока не определена";
    return "ИИ не нашёл явную причину";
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

std::string run_duration(std::optional<std::string_view> started_at, std::optional<std::string_view> finished_at) {
    if (!started_at || !finished_at) return "—";
    const auto a = views::parse_wall_time(*started_at);
    const auto b = views::parse_wall_time(*finished_at);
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

LeadPage list_leads(const std::filesystem::path& file, const LeadFilters& filters, std::int64_t limit,
                    std::int64_t offset) {
    views::ReadOnlyDb db(file);
    const Where w = build_where(db, filters);
    LeadPage page;
    {
        views::Statement st = db.prepare("SELECT COUNT(*) FROM leads" + w.sql);
        bind_all(st, w);
        if (st.step()) page.total = st.int64(0);
    }
    const std::int64_t from = std::max<std::int64_t>(offset, 0);
    const std::int64_t take = std::clamp<std::int64_t>(std::min(std::max<std::int64_t>(limit, 0), page.total - from),
                                                       0, page.total);
    if (take == 0) return page;
    const auto today = local_today();
    page.items.reserve(static_cast<std::size_t>(take));
    if (take * 2 >= page.total) {
        // The page is most of the matches (an export): one plain read of
        // them and a sort here beat SQLite's sort of whole rows.
        std::vector<RawLead> rows;
        rows.reserve(static_cast<std::size_t>(page.total));
        views::Statement st = db.prepare(std::string("SELECT ") + LEAD_COLUMNS + " FROM leads" + w.sql);
        bind_all(st, w);
        while (st.step()) rows.push_back(read_raw(st));
        // Sorting positions rather than the rows keeps a sort step to one word.
        std::vector<std::uint32_t> order(rows.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&rows](std::uint32_t a, std::uint32_t b) { return before(rows[a], rows[b]); });
        const std::size_t first = std::min<std::size_t>(static_cast<std::size_t>(from), order.size());
        const std::size_t last = std::min<std::size_t>(first + static_cast<std::size_t>(take), order.size());
        for (std::size_t i = first; i < last; ++i) page.items.push_back(read_lead(rows[order[i]], today));
        return page;
    }
    // A small page of many matches (a run's results): the order is decided on
    // ids alone, so the sort carries small records; the rows are read by id.
    std::vector<std::int64_t> ids;
    {
        views::Statement st = db.prepare("SELECT id FROM leads" + w.sql +
                                         " ORDER BY COALESCE(score, 0) DESC,"
                                         " COALESCE(NULLIF(updated_at, ''), created_at) DESC, id DESC LIMIT ? OFFSET ?");
        bind_all(st, w);
        const int n = static_cast<int>(w.ints.size());
        st.bind(n + 1, take);
        st.bind(n + 2, from);
        while (st.step()) ids.push_back(st.int64(0));
    }
    views::Statement row = db.prepare(std::string("SELECT ") + LEAD_COLUMNS + " FROM leads WHERE id = ?");
    for (const auto id : ids) {
        row.reset();
        row.bind(1, id);
        if (row.step()) page.items.push_back(read_lead(read_raw(row), today));
    }
    return page;
}

std::optional<LeadCard> lead_detail(const std::filesystem::path& file, std::int64_t lead_id) {
    views::ReadOnlyDb db(file);
    views::Statement st = db.prepare(std::string("SELECT ") + LEAD_COLUMNS + " FROM leads WHERE id = ?");
    st.bind(1, lead_id);
    if (!st.step()) return std::nullopt;
    const RawLead raw = read_raw(st);
    LeadCard card;
    static_cast<LeadItem&>(card) = read_lead(raw, local_today());
    card.fullMessage = raw.message;
    card.aiReasoning = raw.reasoning.value_or("");
    card.context = raw.context.value_or("");
    return card;
}

std::vector<HistoryRunItem> list_search_runs(const std::filesystem::path& file, std::int64_t limit) {
    views::ReadOnlyDb db(file);
    auto runs = runs_newest_first(db);
    if (limit >= 0 && runs.size() > static_cast<std::size_t>(limit)) runs.resize(static_cast<std::size_t>(limit));
    std::vector<HistoryRunItem> out;
    out.reserve(runs.size());
    views::Statement st = db.prepare(
        "SELECT COUNT(*), COUNT(score), COALESCE(SUM(score >= 45), 0),"
        " COALESCE(SUM(score >= 45 AND username IS NOT NULL AND username <> ''), 0)"
        " FROM leads WHERE run_id = ?");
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
    views::ReadOnlyDb db(file);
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
