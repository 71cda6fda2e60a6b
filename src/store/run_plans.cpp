#include "store/run_plans.h"

#include "base/log.h"
#include "store/db.h"
#include "store/models.h"
#include "store/sql.h"

namespace store {

void save_run_plan(std::int64_t run_id, const std::string& keywords_key, const std::string& plan_json) {
    try {
        auto s = get_session();
        s->execute(
            "INSERT INTO run_plans (run_id, keywords_key, plan_json) VALUES (?, ?, ?)"
            " ON CONFLICT (run_id) DO UPDATE SET keywords_key = excluded.keywords_key,"
            " plan_json = excluded.plan_json",
            run_id, keywords_key, plan_json);
        s.commit();
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при записи плана запуска {}: {}", run_id, e.what());
        throw;
    }
}

void save_run_actual(std::int64_t run_id, const std::string& actual_json) {
    try {
        auto s = get_session();
        s->execute(
            "INSERT INTO run_plans (run_id, actual_json) VALUES (?, ?)"
            " ON CONFLICT (run_id) DO UPDATE SET actual_json = excluded.actual_json",
            run_id, actual_json);
        s.commit();
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при записи итогов запуска {}: {}", run_id, e.what());
        throw;
    }
}

std::optional<StoredPlan> read_run_plan(const std::filesystem::path& db, std::int64_t run_id) {
    Connection c = Connection::open_view(db);
    auto st = c.prepare("SELECT plan_json, actual_json, keywords_key FROM run_plans WHERE run_id = ?");
    st.bind(1, run_id);
    if (!st.step()) return std::nullopt;
    return StoredPlan{st.opt_text(0), st.opt_text(1), st.text(2)};
}

std::optional<LatestMeasure> latest_measure(const std::filesystem::path& db,
                                            const std::string& keywords_key) {
    Connection c = Connection::open_view(db);
    auto st = c.prepare(
        "SELECT p.actual_json, COALESCE(p.keywords_key = ?, 0) AS same FROM run_plans p"
        " JOIN search_runs r ON r.id = p.run_id"
        " WHERE p.actual_json IS NOT NULL AND r.status = ? ORDER BY same DESC, p.run_id DESC LIMIT 1");
    st.bind_all(keywords_key, std::string(RUN_COMPLETED));
    if (!st.step()) return std::nullopt;
    return LatestMeasure{st.text(0), st.int64(1) != 0};
}

}  // namespace store
