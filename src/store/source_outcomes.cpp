#include "store/source_outcomes.h"

#include "base/json.h"
#include "base/log.h"
#include "base/temp_file.h"
#include "base/time.h"
#include "store/db.h"
#include "store/export.h"
#include "store/models.h"
#include "store/sql.h"

#include <array>
#include <fstream>
#include <map>
#include <system_error>

namespace store {
namespace {

struct ReasonName {
    SourceReason reason;
    std::string_view code;
    std::string_view text;
    std::string_view group_text;  // of a public group, where it differs
};

constexpr std::array<ReasonName, 13> REASONS{{
    {SourceReason::Read, "read", "прочитан", "прочитана"},
    {SourceReason::CommentsOff, "comments_off", "комментарии отключены", ""},
    {SourceReason::DiscussionClosed, "discussion_closed", "группа обсуждения закрыта или недоступна",
     "темы форума закрыты или недоступны"},
    {SourceReason::NoPosts, "no_posts", "нет постов за выбранные дни", "нет сообщений за выбранные дни"},
    {SourceReason::OnlyNoise, "only_noise", "только боты или комментарии без смысла",
     "только боты или сообщения без смысла"},
    {SourceReason::FloodWait, "flood_wait", "остановлен: Telegram попросил подождать",
     "остановлена: Telegram попросил подождать"},
    {SourceReason::TimedOut, "timed_out", "остановлен: истекло время", "остановлена: истекло время"},
    {SourceReason::Dropped, "dropped", "отброшен при отборе", "отброшена при отборе"},
    {SourceReason::TargetMet, "target_met", "не дошли: кандидатов уже достаточно", ""},
    {SourceReason::Unavailable, "unavailable", "канал недоступен или приватный",
     "группа недоступна или закрыта"},
    {SourceReason::Stopped, "stopped", "остановлен до конца чтения", "остановлена до конца чтения"},
    {SourceReason::Failed, "failed", "ошибка при чтении", ""},
    {SourceReason::DescriptionOnly, "description_only", "прочитано только описание", ""},
}};

const ReasonName& name_of(SourceReason r) {
    for (const auto& n : REASONS)
        if (n.reason == r) return n;
    return REASONS.back();
}

std::string row_title(const Statement& st, int title, int username, int telegram_id) {
    if (auto t = st.text(title); !t.empty()) return t;
    if (auto u = st.text(username); !u.empty()) return "@" + u;
    return "Канал " + std::to_string(st.int64(telegram_id));
}

void insert(Connection& c, const SourceOutcomeRecord& r) {
    // A candidate dropped by a later discovery round of the run keeps the
    // outcome of its reading.
    if (r.reason == SourceReason::Dropped || r.only_if_new) {
        c.execute(
            "INSERT INTO run_sources (run_id, chat_id, telegram_id, title, username, reason, detail, posts,"
            " comments, people, leads, recorded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
            " ON CONFLICT (run_id, telegram_id) DO NOTHING",
            r.run_id, r.chat_id, r.telegram_id, r.title, r.username, source_reason_code(r.reason), r.detail,
            r.posts, r.comments, r.people, r.leads, base::now_local());
        return;
    }
    c.execute(
        "INSERT INTO run_sources (run_id, chat_id, telegram_id, title, username, reason, detail, posts,"
        " comments, people, leads, recorded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
        " ON CONFLICT (run_id, telegram_id) DO UPDATE SET chat_id = excluded.chat_id,"
        " title = excluded.title, username = excluded.username, reason = excluded.reason,"
        " detail = excluded.detail, posts = excluded.posts, comments = excluded.comments,"
        " people = excluded.people, leads = excluded.leads, recorded_at = excluded.recorded_at",
        r.run_id, r.chat_id, r.telegram_id, r.title, r.username, source_reason_code(r.reason), r.detail,
        r.posts, r.comments, r.people, r.leads, base::now_local());
}

}  // namespace

std::string_view source_reason_code(SourceReason r) {
    return name_of(r).code;
}

std::optional<SourceReason> source_reason_from_code(std::string_view code) {
    for (const auto& n : REASONS)
        if (n.code == code) return n.reason;
    return std::nullopt;
}

std::string source_reason_text(SourceReason r, std::string_view detail, bool group) {
    const auto& name = name_of(r);
    std::string out(group && !name.group_text.empty() ? name.group_text : name.text);
    if (!detail.empty()) out += ": " + std::string(detail);
    return out;
}

SourceOutcomeRecord source_outcome_of(std::int64_t run_id, const Chat& channel, SourceReason reason) {
    SourceOutcomeRecord r;
    r.run_id = run_id;
    r.chat_id = channel.id;
    r.telegram_id = channel.telegram_id;
    r.title = channel.title.value_or("");
    r.username = channel.username.value_or("");
    r.reason = reason;
    return r;
}

void record_source_outcome(const SourceOutcomeRecord& r) {
    record_source_outcomes({r});
}

void record_source_outcomes(const std::vector<SourceOutcomeRecord>& records) {
    if (records.empty()) return;
    try {
        auto s = get_session();
        for (const auto& r : records) insert(s.conn(), r);
        s.commit();
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при записи итогов источников: {}", e.what());
        throw;
    }
}

std::vector<SourceRow> list_run_sources(const std::filesystem::path& db, std::int64_t run_id) {
    Connection c = Connection::open_view(db);
    std::map<std::int64_t, std::int64_t> qualified;
    {
        auto st = c.prepare(
            "SELECT chat_id, COUNT(*) FROM leads WHERE run_id = ? AND score >= ? AND chat_id IS NOT NULL"
            " GROUP BY chat_id");
        st.bind_all(run_id, QUALIFIED_SCORE);
        while (st.step()) qualified[st.int64(0)] = st.int64(1);
    }
    auto st = c.prepare(
        "SELECT COALESCE(NULLIF(s.title, ''), ch.title), COALESCE(NULLIF(s.username, ''), ch.username),"
        " s.telegram_id, s.reason, s.detail, s.posts, s.comments, s.people, s.leads, s.chat_id,"
        " ch.chat_type FROM run_sources s LEFT JOIN chats ch ON ch.id = s.chat_id WHERE s.run_id = ?"
        " ORDER BY s.leads DESC, s.comments DESC, s.id");
    st.bind(1, run_id);
    std::vector<SourceRow> out;
    while (st.step()) {
        SourceRow r;
        r.title = row_title(st, 0, 1, 2);
        r.username = st.text(1);
        r.reason_code = st.text(3);
        r.group = st.text(10) == CHAT_SUPERGROUP;
        const auto reason = source_reason_from_code(r.reason_code).value_or(SourceReason::Failed);
        r.reason = source_reason_text(reason, st.text(4), r.group);
        r.posts = st.int64(5);
        r.comments = st.int64(6);
        r.people = st.int64(7);
        r.leads = st.int64(8);
        if (auto chat = st.opt_int64(9)) {
            if (auto it = qualified.find(*chat); it != qualified.end()) r.qualified = it->second;
        }
        out.push_back(std::move(r));
    }
    return out;
}

void record_search_units(std::int64_t run_id, const std::vector<SearchUnitRecord>& units) {
    if (units.empty()) return;
    try {
        auto s = get_session();
        for (const auto& u : units) {
            s->execute(
                "INSERT INTO run_search_units (run_id, unit, kind, found, kept, dropped) VALUES (?, ?, ?, ?, "
                "?, ?)"
                " ON CONFLICT (run_id, unit) DO UPDATE SET found = found + excluded.found,"
                " kept = kept + excluded.kept, dropped = dropped + excluded.dropped",
                run_id, u.unit, u.kind, u.found, u.kept, u.dropped);
        }
        s.commit();
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при записи итогов поиска: {}", e.what());
        throw;
    }
}

std::vector<SearchUnitRecord> list_search_units(const std::filesystem::path& db, std::int64_t run_id) {
    Connection c = Connection::open_view(db);
    auto st = c.prepare(
        "SELECT unit, kind, found, kept, dropped FROM run_search_units WHERE run_id = ?"
        " ORDER BY kept DESC, found DESC, id");
    st.bind(1, run_id);
    std::vector<SearchUnitRecord> out;
    while (st.step()) out.push_back({st.text(0), st.text(1), st.int64(2), st.int64(3), st.int64(4)});
    return out;
}

namespace {

// The sources and, after an empty row, the search units, as the view shows them.
std::vector<std::vector<std::string>> sources_table(const std::filesystem::path& db, std::int64_t run_id) {
    std::vector<std::vector<std::string>> out;
    out.push_back({"Канал", "Username", "Итог", "Посты", "Комментарии", "Люди", "Лиды", "Квалифицированы"});
    for (const auto& r : list_run_sources(db, run_id))
        out.push_back({r.title, r.username.empty() ? "" : "@" + r.username, r.reason, std::to_string(r.posts),
                       std::to_string(r.comments), std::to_string(r.people), std::to_string(r.leads),
                       std::to_string(r.qualified)});
    const auto units = list_search_units(db, run_id);
    if (!units.empty()) {
        out.emplace_back();
        out.push_back({"Поисковый запрос", "Вид", "Найдено", "Оставлено", "Отброшено"});
        for (const auto& u : units)
            out.push_back({u.unit, u.kind == "hashtag" ? "хэштег" : "запрос", std::to_string(u.found),
                           std::to_string(u.kept), std::to_string(u.dropped)});
    }
    return out;
}

void write_atomically_or_throw(const std::filesystem::path& path, const std::string& bytes) {
    try {
        base::write_file_atomically(path, bytes, 0600);
    } catch (const std::exception& e) {
        throw ExportError(e.what());
    }
}

}  // namespace

void export_run_sources_csv(const std::filesystem::path& db, std::int64_t run_id,
                            const std::filesystem::path& path) {
    std::string out = "\xEF\xBB\xBF";
    for (const auto& fields : sources_table(db, run_id)) {
        bool first = true;
        for (const auto& f : fields) {
            if (!first) out.push_back(',');
            first = false;
            out += csv_field(f);
        }
        out += "\r\n";
    }
    write_atomically_or_throw(path, out);
}

void export_run_sources(const std::filesystem::path& db, std::int64_t run_id,
                        const std::filesystem::path& path, std::string_view file_format) {
    const std::string format = export_format(file_format);
    if (format == "xlsx") {
        write_table_xlsx(path, "Источники", sources_table(db, run_id));
        return;
    }
    if (format != "json") {
        export_run_sources_csv(db, run_id, path);
        return;
    }
    // Counts as numbers, the reason both as its stable code and in words.
    base::Json sources = base::Json::array();
    for (const auto& r : list_run_sources(db, run_id))
        sources.push_back(
            {{"channel", r.title},
             {"username", r.username.empty() ? base::Json(nullptr) : base::Json("@" + r.username)},
             {"reason_code", r.reason_code},
             {"reason", r.reason},
             {"posts", r.posts},
             {"comments", r.comments},
             {"people", r.people},
             {"leads", r.leads},
             {"qualified", r.qualified}});
    base::Json units = base::Json::array();
    for (const auto& u : list_search_units(db, run_id))
        units.push_back({{"unit", u.unit},
                         {"kind", u.kind},
                         {"found", u.found},
                         {"kept", u.kept},
                         {"dropped", u.dropped}});
    write_atomically_or_throw(
        path, base::dump_json_pretty(base::Json{{"sources", sources}, {"search_units", units}}));
}

}  // namespace store
