// What a run asks of Telegram, measured as it goes, and its plan and
// measurement kept with its record. Best effort: a failure to plan or to
// measure is logged and never ends the run.
#pragma once

#include "base/ai_usage.h"
#include "run/run_plan.h"
#include "run/stage_operations.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace run {

// The calls the reader client has sent and the pauses of the process, at one
// moment.
struct TelegramSnapshot {
    std::map<std::string, std::int64_t> calls;
    double paused_seconds = 0;
};
TelegramSnapshot telegram_snapshot(const ReaderClient& client);
// Adds what happened between `from` and `to` to `stage`.
void add_between(StageMeasure& stage, const TelegramSnapshot& from, const TelegramSnapshot& to);

// The plan of a new run, computed and stored with it.
void store_run_plan(std::int64_t run_id, const std::vector<std::string>& keywords,
                    std::optional<std::int64_t> max_sources, bool include_comments, bool include_admins);
// The completed run's measurement (its counts read from the store), stored
// beside its plan.
void store_run_measure(std::int64_t run_id, const StageMeasure& discovery, const StageMeasure& collection,
                       std::int64_t rounds, const base::AiUsage& ai);

}  // namespace run
