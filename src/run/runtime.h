// The search run driver: one run at a time, on a background thread of its
// own with its own asynchronous loop, from the user's keywords to qualified
// leads, with a record of the run in the history.
//
// Thread-safety: every function may be called from any thread (the window
// calls them from its own). Only the acceptance of a run is serialised; the
// getters read plain atomic values, so a reader may briefly see a mix of an
// ending run's values.
// Stopping: request_stop() sets a flag that the run checks between steps and
// cancels the run's task at its next wait; either way the run's leads and
// collection records are purged and the run is recorded as "stopped".
// Qualification, which runs on a worker thread, is told to stop too; the run
// thread waits for it before it ends, so its late writes never meet a later run.
#pragma once

#include "run/stage_operations.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace run {

// Starts a run unless one is in progress (then emits "Поиск уже запущен" and
// answers false). max_sources is the first round's source limit (later rounds
// raise it); run_name is stored trimmed.
bool run_full_search_background(std::optional<std::int64_t> max_sources = std::nullopt,
                                std::optional<std::string> run_name = std::nullopt,
                                bool include_comments = true, bool include_admins = true);

void request_stop();

bool is_running();
// When the running search was accepted; none when idle.
std::optional<std::chrono::system_clock::time_point> current_started_at();
// Id of the running search's record once it exists.
std::optional<std::int64_t> current_run_id();

// Blocks until no run is in progress or `limit` passes; answers whether idle.
// For callers that must not leave a run behind (tests, an orderly exit).
bool wait_until_idle(std::chrono::milliseconds limit);

// The stage operations the next accepted run uses; the real ones by default.
// Tests install fakes and restore the defaults afterwards.
void set_stage_operations(StageOperations operations);
void reset_stage_operations();

}  // namespace run
