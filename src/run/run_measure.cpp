#include "run/run_measure.h"

#include "app/app_paths.h"
#include "base/async.h"
#include "base/log.h"
#include "mtproto/client.h"
#include "store/run_plans.h"
#include "store/runs.h"
#include "store/sql.h"

namespace run {

TelegramSnapshot telegram_snapshot(const ReaderClient& client) {
    TelegramSnapshot s;
    if (client) s.calls = client->calls_sent();
    s.paused_seconds = base::paused_total().count();
    return s;
}

void add_between(StageMeasure& stage, const TelegramSnapshot& from, const TelegramSnapshot& to) {
    for (const auto& [method, n] : to.calls) {
        const auto it = from.calls.find(method);
        const std::int64_t before = it == from.calls.end() ? 0 : it->second;
        if (n > before) stage.calls[method] += n - before;
    }
    stage.pause_seconds += std::max(0.0, to.paused_seconds - from.paused_seconds);
}

void store_run_plan(std::int64_t run_id, const std::vector<std::string>& keywords,
                    std::optional<std::int64_t> max_sources, bool include_comments, bool include_admins) {
    try {
        const auto in = plan_inputs(keywords, max_sources.value_or(300), include_comments, include_admins);
        const auto plan = plan_run(in);
        store::save_run_plan(run_id, keywords_key(keywords), plan.to_text());
    } catch (const std::exception& e) {
        ZK_LOG_WARN("План запуска {} не записан: {}", run_id, e.what());
    }
}

void store_run_measure(std::int64_t run_id, const StageMeasure& discovery, const StageMeasure& collection,
                       std::int64_t rounds, const base::AiUsage& ai) {
    try {
        RunMeasure m;
        m.ai_requests = ai.requests;
        m.ai_input_tokens = ai.prompt_tokens;
        m.ai_output_tokens = ai.completion_tokens;
        m.discovery = discovery;
        m.collection = collection;
        m.rounds = rounds;
        store::Connection c = store::Connection::open_view(app::db_path());
        m.queries =
            c.scalar_int("SELECT COUNT(*) FROM run_search_units WHERE run_id = ? AND kind = 'query'", run_id);
        m.hashtags = c.scalar_int(
            "SELECT COUNT(*) FROM run_search_units WHERE run_id = ? AND kind = 'hashtag'", run_id);
        m.candidates =
            c.scalar_int("SELECT COALESCE(SUM(found), 0) FROM run_search_units WHERE run_id = ?", run_id);
        m.channels_read =
            c.scalar_int("SELECT COUNT(*) FROM parse_sessions WHERE run_id = ? AND status = 'done'", run_id);
        m.posts_read =
            c.scalar_int("SELECT COALESCE(SUM(posts_read), 0) FROM parse_sessions WHERE run_id = ?", run_id);
        m.descriptions = c.scalar_int("SELECT COUNT(*) FROM run_description_checks WHERE run_id = ?", run_id);
        m.leads = c.scalar_int("SELECT COUNT(*) FROM leads WHERE run_id = ?", run_id);
        m.scored = c.scalar_int("SELECT COUNT(score) FROM leads WHERE run_id = ?", run_id);
        store::save_run_actual(run_id, m.to_text());
    } catch (const std::exception& e) {
        ZK_LOG_WARN("Итоги запуска {} для следующего плана не записаны: {}", run_id, e.what());
    }
}

}  // namespace run
