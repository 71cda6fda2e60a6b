// The one status record the search page draws on every refresh: what the run
// driver is doing (or what the latest stored run ended with), the leads
// found, a progress estimate, the step text, the elapsed time and whether
// the start button is enabled.
//
// Thread-safety: called from the window thread while a run works on its own
// thread. Takes the driver's state as a copy, copies the event history
// under its lock and reads the database through short read-only connections,
// so one answer may mix a just-finished run with the previous event; the
// next refresh corrects it. A database without the search_runs table has no
// latest run; other database failures (StoreError) reach the caller.
#pragma once

#include "app/environment.h"
#include "run/run_status.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace run {

struct Progress {
    std::string status;  // running, completed, stopped, interrupted, error, ready, setup_required
    std::string statusLabel;
    std::int64_t foundLeads = 0;
    int percent = 0;
    std::string stepLabel;
    std::int64_t elapsedSeconds = 0;
    bool canStart = false;
};

// `run` is the driver's status (SearchDriver::status()); none: nothing runs.
Progress parsing_progress(const RunStatus& run,
                          const app::EnvLocations& where = app::current_env_locations());
Progress parsing_progress(const app::EnvLocations& where = app::current_env_locations());

// Percent of the bar while a run is in progress, by the latest event's stage.
int stage_percent(std::string_view stage);

// White space collapsed and trimmed, then the known failure texts (a lost
// session, Telegram's own errors, a crash trace, a flood wait) replaced by a
// fixed Russian explanation.
std::string friendly_text(std::string_view text);

}  // namespace run
