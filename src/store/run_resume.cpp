#include "store/run_resume.h"

#include "base/log.h"
#include "base/time.h"
#include "store/db.h"
#include "store/rows.h"
#include "store/run_lock.h"
#include "store/runs.h"

namespace store {
namespace {

std::set<std::int64_t> chat_ids(const char* sql, std::int64_t run_id) {
    auto s = get_session(TxMode::Read);
    std::set<std::int64_t> out;
    auto st = s->query(sql, run_id);
    while (st.step())
        if (!st.is_null(0)) out.insert(st.int64(0));
    return out;
}

}  // namespace

std::vector<std::int64_t> close_interrupted_runs() {
    try {
        auto s = get_session();
        std::vector<std::int64_t> ids;
        {
            auto st = s->query("SELECT id FROM search_runs WHERE status = ?", RUN_RUNNING);
            while (st.step()) ids.push_back(st.int64(0));
        }
        const auto now = base::now_local();
        for (const auto id : ids) {
            s->execute(
                "UPDATE parse_sessions SET status = ?, finished_at = COALESCE(finished_at, ?)"
                " WHERE run_id = ? AND status = ?",
                SESSION_STOPPED, now, id, SESSION_RUNNING);
            // The run ended with its last trace: its last lead or channel,
            // not the moment someone noticed.
            s->execute(
                "UPDATE search_runs SET status = ?2, error_message = ?3, finished_at = COALESCE("
                " (SELECT MAX(t) FROM (SELECT MAX(updated_at) AS t FROM leads WHERE run_id = ?1"
                "  UNION ALL SELECT MAX(COALESCE(finished_at, started_at)) FROM parse_sessions"
                "  WHERE run_id = ?1)), started_at, ?4) WHERE id = ?1",
                id, RUN_INTERRUPTED, RUN_INTERRUPTED_MESSAGE, now);
            refresh_run_counts(s.conn(), id);
        }
        s.commit();
        for (const auto id : ids) ZK_LOG_WARN("Запуск поиска {} прерван: его процесс завершился", id);
        return ids;
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при закрытии прерванных запусков: {}", e.what());
        throw;
    }
}

std::vector<std::int64_t> repair_interrupted_runs(const std::filesystem::path& db_path) {
    try {
        const auto lock = RunLock::try_acquire(db_path, "проверка прерванных запусков");
        if (!lock) return {};
        return close_interrupted_runs();
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Не удалось проверить прерванные запуски: {}", e.what());
        return {};
    }
}

bool run_continuable(const SearchRun& run) {
    const auto status = run.status.value_or("");
    if (status == RUN_INTERRUPTED) return true;
    if (status != RUN_FAILED && status != RUN_STOPPED) return false;
    auto s = get_session(TxMode::Read);
    return s->scalar_int(
               "SELECT EXISTS (SELECT 1 FROM leads WHERE run_id = ?1)"
               " OR EXISTS (SELECT 1 FROM parse_sessions WHERE run_id = ?1)",
               run.id) != 0;
}

std::optional<SearchRun> reopen_search_run(std::int64_t run_id) {
    try {
        auto s = get_session();
        if (s->scalar_int("SELECT COUNT(*) FROM search_runs WHERE id = ?", run_id) == 0) return std::nullopt;
        s->execute("DELETE FROM parse_sessions WHERE run_id = ? AND (status IS NULL OR status <> ?)", run_id,
                   SESSION_DONE);
        s->execute("UPDATE search_runs SET status = ?, finished_at = NULL, error_message = NULL WHERE id = ?",
                   RUN_RUNNING, run_id);
        auto st =
            s->query(std::string("SELECT ") + SEARCH_RUN_COLUMNS + " FROM search_runs WHERE id = ?", run_id);
        st.step();
        auto run = read_search_run(st);
        s.commit();
        ZK_LOG_INFO("Продолжаем запуск поиска: {}", run_id);
        return run;
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при продолжении запуска поиска {}: {}", run_id, e.what());
        throw;
    }
}

std::set<std::int64_t> comment_collected_channels(std::int64_t run_id) {
    return chat_ids("SELECT DISTINCT chat_id FROM parse_sessions WHERE run_id = ? AND status = 'done'",
                    run_id);
}

std::set<std::int64_t> description_checked_channels(std::int64_t run_id) {
    return chat_ids("SELECT chat_id FROM run_description_checks WHERE run_id = ?", run_id);
}

void mark_description_checked(std::int64_t run_id, std::int64_t chat_id) {
    try {
        auto s = get_session();
        s->execute(
            "INSERT OR IGNORE INTO run_description_checks (run_id, chat_id, checked_at) VALUES (?, ?, ?)",
            run_id, chat_id, base::now_local());
        s.commit();
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при отметке проверенного описания канала {}: {}", chat_id, e.what());
        throw;
    }
}

}  // namespace store
