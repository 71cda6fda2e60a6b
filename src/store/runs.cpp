#include "store/runs.h"

#include "app/config_files.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "store/db.h"
#include "store/rows.h"

#include <algorithm>
#include <charconv>

namespace store {

namespace {

// Works on the caller's connection, so create_search_run can read its row back before the commit.
std::optional<SearchRun> load_run(Connection& c, std::int64_t run_id) {
    auto st = c.query(std::string("SELECT ") + SEARCH_RUN_COLUMNS + " FROM search_runs WHERE id = ?", run_id);
    if (!st.step()) return std::nullopt;
    return read_search_run(st);
}

// Lets the writers leave early for an unknown id; purge and delete then return ok = false, unlike
// a known run that had nothing to delete.
bool run_exists(Connection& c, std::int64_t run_id) {
    return c.scalar_int("SELECT COUNT(*) FROM search_runs WHERE id = ?", run_id) > 0;
}

}  // namespace

SearchRun create_search_run(const std::optional<std::vector<std::string>>& keywords,
                            const std::optional<std::string>& name) {
    try {
        auto s = get_session();
        std::optional<std::string> stored_name;
        if (name) {
            auto n = base::cut(base::trim(*name), 255);
            if (!n.empty()) stored_name = std::move(n);
        }
        s->execute(
            "INSERT INTO search_runs (name, started_at, finished_at, status, keywords_json, sources_found,"
            " leads_found, leads_checked, leads_qualified, error_message)"
            " VALUES (?, ?, NULL, ?, ?, 0, 0, 0, 0, NULL)",
            stored_name, base::now_local(), RUN_RUNNING,
            base::json_string_array(keywords.value_or(std::vector<std::string>{})));
        const auto id = s->last_insert_rowid();
        auto run = load_run(s.conn(), id);
        s.commit();
        ZK_LOG_INFO("Создан запуск поиска: {}", id);
        return *run;
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при создании запуска поиска: {}", e.what());
        throw;
    }
}

void finish_search_run(std::int64_t run_id, const std::string& status,
                       const std::optional<std::string>& error_message,
                       std::optional<std::int64_t> sources_found) {
    try {
        auto s = get_session();
        if (!run_exists(s.conn(), run_id)) return;
        s->execute("UPDATE search_runs SET finished_at = ?, status = ? WHERE id = ?", base::now_local(),
                   status, run_id);
        // A missing or empty message leaves the stored one as it is instead of clearing it.
        if (error_message && !error_message->empty())
            s->execute("UPDATE search_runs SET error_message = ? WHERE id = ?",
                       base::cut(*error_message, RUN_ERROR_MAX_CHARS), run_id);
        // A given 0 is written; only a missing value leaves the column alone.
        if (sources_found)
            s->execute("UPDATE search_runs SET sources_found = ? WHERE id = ?", *sources_found, run_id);
        // Recounted before the commit, so the final status and the counts become visible together.
        _refresh_run_counts(s.conn(), run_id);
        s.commit();
        ZK_LOG_INFO("Запуск поиска {} завершен: {}", run_id, status);
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при завершении запуска поиска: {}", e.what());
        throw;
    }
}

PurgeResult purge_search_run_results(std::int64_t run_id) {
    try {
        auto s = get_session();
        PurgeResult r;
        if (!run_exists(s.conn(), run_id)) return r;
        r.leads = s->execute("DELETE FROM leads WHERE run_id = ?", run_id);
        r.parse_sessions = s->execute("DELETE FROM parse_sessions WHERE run_id = ?", run_id);
        s->execute("DELETE FROM run_description_checks WHERE run_id = ?", run_id);
        s->execute("DELETE FROM run_sources WHERE run_id = ?", run_id);
        s->execute(
            "UPDATE search_runs SET leads_found = 0, leads_checked = 0, leads_qualified = 0 WHERE id = ?",
            run_id);
        s.commit();
        r.ok = true;
        return r;
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при очистке результатов запуска {}: {}", run_id, e.what());
        throw;
    }
}

DeleteRunResult delete_search_run(std::int64_t run_id) {
    try {
        auto s = get_session();
        DeleteRunResult r;
        if (!run_exists(s.conn(), run_id)) return r;
        r.leads = s->execute("DELETE FROM leads WHERE run_id = ?", run_id);
        r.parse_sessions = s->execute("DELETE FROM parse_sessions WHERE run_id = ?", run_id);
        s->execute("DELETE FROM run_description_checks WHERE run_id = ?", run_id);
        for (const char* table : {"run_sources", "run_search_units", "run_plans"})
            s->execute(std::string("DELETE FROM ") + table + " WHERE run_id = ?", run_id);
        r.search_runs = s->execute("DELETE FROM search_runs WHERE id = ?", run_id);
        s.commit();
        r.ok = true;
        return r;
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при удалении запуска поиска {}: {}", run_id, e.what());
        throw;
    }
}

RunStart run_start(std::optional<std::string_view> started_at, std::int64_t id) {
    return RunStart{started_at ? base::parse_wall_time(*started_at) : std::nullopt, id};
}

// A strict order, fit for sorting: two starts equal in time and id give false both ways. {time 5,
// id 9} is later than {time 5, id 2}, and {no time, id 9} is not later than {time 5, id 2}.
bool started_later(const RunStart& a, const RunStart& b) {
    if (a.time.has_value() != b.time.has_value()) return a.time.has_value();
    if (a.time && *a.time != *b.time) return *a.time > *b.time;
    return a.id > b.id;
}

std::optional<SearchRun> get_latest_search_run() {
    auto s = get_session(TxMode::Read);
    std::optional<RunStart> best;
    {
        // Scans all runs because the stored text forms do not sort as times in SQL. The block
        // hands the statement back before load_run uses the connection.
        auto st = s->prepare("SELECT id, started_at FROM search_runs");
        while (st.step()) {
            const RunStart r = run_start(st.opt_text(1), st.int64(0));
            if (!best || started_later(r, *best)) best = r;
        }
    }
    if (!best) return std::nullopt;
    return load_run(s.conn(), best->id);
}

std::optional<SearchRun> get_search_run(std::int64_t run_id) {
    auto s = get_session(TxMode::Read);
    return load_run(s.conn(), run_id);
}

void refresh_run_counts(Connection& conn, std::int64_t run_id) {
    // COUNT(score) skips NULL scores, and COALESCE covers a run without leads, where SUM gives
    // NULL. With a threshold of 45, scores NULL, 30 and 60 give 3 found, 2 checked, 1 qualified.
    auto st = conn.query(
        "SELECT COUNT(*), COUNT(score), COALESCE(SUM(CASE WHEN score >= ? THEN 1 ELSE 0 END), 0)"
        " FROM leads WHERE run_id = ?",
        QUALIFIED_SCORE, run_id);
    // An aggregate without GROUP BY yields one row even for no leads, so the result needs no
    // check.
    st.step();
    const auto found = st.int64(0), checked = st.int64(1), qualified = st.int64(2);
    conn.execute(
        "UPDATE search_runs SET leads_found = ?, leads_checked = ?, leads_qualified = ? WHERE id = ?", found,
        checked, qualified, run_id);
}

std::int64_t count_run_contacts(std::optional<std::int64_t> run_id) {
    if (!run_id) return 0;
    try {
        auto c = open_read_only();
        return c.scalar_int("SELECT COUNT(*) FROM leads WHERE run_id = ?", *run_id);
    } catch (const std::exception&) {
        return 0;
    }
}

std::optional<RunProgressCounts> read_run_progress_counts(const std::filesystem::path& db,
                                                          std::int64_t run_id) {
    try {
        auto conn = Connection::open(db, Connection::Mode::ReadOnly);
        RunProgressCounts counts;
        counts.raw_contacts = conn.scalar_int("SELECT COUNT(*) FROM leads WHERE run_id = ?", run_id);
        auto sessions = conn.query(
            "SELECT COUNT(*), COUNT(finished_at), COALESCE(SUM(messages_parsed), 0), "
            "COALESCE(SUM(leads_found), 0) FROM parse_sessions WHERE run_id = ?",
            run_id);
        if (sessions.step()) {
            counts.channels_total = sessions.int64(0);
            counts.channels_done = sessions.int64(1);
            counts.comments = sessions.int64(2);
            counts.contacts_from_sessions = sessions.int64(3);
        }
        counts.sources_found =
            conn.scalar_int("SELECT COALESCE(sources_found, 0) FROM search_runs WHERE id = ?", run_id);
        return counts;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::int64_t count_run_results(std::int64_t run_id) {
    auto c = open_read_only();
    return c.scalar_int("SELECT COUNT(*) FROM leads WHERE run_id = ?", run_id) +
           c.scalar_int("SELECT COUNT(*) FROM parse_sessions WHERE run_id = ?", run_id);
}

RunQualification read_run_qualification(std::int64_t run_id) {
    auto c = open_read_only();
    RunQualification q;
    q.errors = c.scalar_int("SELECT COUNT(*) FROM leads WHERE run_id = ? AND status = ?", run_id,
                            LEAD_ANALYSIS_ERROR);
    q.queued =
        c.scalar_int("SELECT COUNT(*) FROM leads WHERE run_id = ? AND status = ?", run_id, LEAD_QUEUED);
    q.decided = c.scalar_int("SELECT COUNT(*) FROM leads WHERE run_id = ? AND status <> ?", run_id, LEAD_NEW);
    auto st = c.query(
        "SELECT ai_reasoning FROM leads WHERE run_id = ? AND status = ? AND ai_reasoning IS NOT NULL "
        "ORDER BY id DESC LIMIT 1",
        run_id, LEAD_ANALYSIS_ERROR);
    if (st.step()) q.last_error_reason = st.text(0);
    return q;
}

std::int64_t count_run_decided_leads(std::int64_t run_id) {
    auto c = open_read_only();
    return c.scalar_int("SELECT COUNT(*) FROM leads WHERE run_id = ? AND status IS NOT NULL AND status <> ?",
                        run_id, LEAD_NEW);
}

namespace {

std::int64_t held(std::int64_t q) {
    return std::min(q, MAX_QUALIFICATION_LIMIT);
}

}  // namespace

std::int64_t qualification_limit(const base::Json& config) {
    using Kind = app::ConfigScalar::Kind;
    const auto v = app::config_scalar(config, "scoring.ai_batch_limit");
    if (v.kind == Kind::Integer && v.is_unsigned)
        return static_cast<std::int64_t>(
            std::min(v.unsigned_integer, static_cast<std::uint64_t>(MAX_QUALIFICATION_LIMIT)));
    if (v.kind == Kind::Integer) return held(v.integer);
    if (v.kind == Kind::Float) {
        // A double beyond the integer range cannot be converted at all.
        const double d = v.number;
        if (!(d > 0)) return 0;
        return d >= static_cast<double>(MAX_QUALIFICATION_LIMIT) ? MAX_QUALIFICATION_LIMIT
                                                                 : static_cast<std::int64_t>(d);
    }
    if (v.kind == Kind::Text) {
        const auto t = base::trim(v.text);
        std::int64_t out = 0;
        const char* b = t.data();
        const char* e = t.data() + t.size();
        if (b != e && *b == '+') ++b;
        const auto [p, ec] = std::from_chars(b, e, out);
        if (ec == std::errc() && p == e && b != e) return held(out);
        // All digits but too many for the integer range: as large as allowed.
        if (ec == std::errc::result_out_of_range && p == e && *b != '-') return MAX_QUALIFICATION_LIMIT;
    }
    return 0;
}

std::int64_t collection_target(std::int64_t q) {
    if (q <= 0) return 0;
    q = held(q);
    return std::max(q * CONTACT_POOL_MIN_MULTIPLIER,
                    std::min<std::int64_t>(CONTACT_POOL_MAX_TARGET, q * CONTACT_POOL_TARGET_MULTIPLIER));
}

std::int64_t round_source_limit(std::optional<std::int64_t> max_sources, int round) {
    std::int64_t m = max_sources.value_or(0);
    if (m == 0) m = SOURCE_DISCOVERY_STEP;
    m = std::max<std::int64_t>(m, SOURCE_DISCOVERY_STEP);
    // A round below 1 counts as the first. A limit of 250 in round 2 gives 350; a missing limit in
    // round 3 gives 300.
    m += static_cast<std::int64_t>(std::max(round, 1) - 1) * SOURCE_DISCOVERY_STEP;
    return std::min<std::int64_t>(m, SOURCE_DISCOVERY_MAX);
}

}  // namespace store
