// The stages of a search run's process events: the one list of them, the
// Russian name each event carries and the share of the progress bar the
// search page shows while a run is at that stage.
#pragma once

#include <optional>
#include <string_view>

namespace app {

enum class Stage {
    System,   // known to the progress bar only; nothing emits it
    Control,  // stop requests and the stopping of a run
    Connect,  // the Telegram reader session
    Search,   // the run's start, discovery rounds, the whole source discovery
    Collect,  // the collection target and plan, batches, comments and descriptions over a batch
    Channel,  // one channel's comments or description
    Check,    // the start of AI qualification
    Done,     // the run completed
    Error,    // the run's process stopped on an unexpected failure
};

// "Управление", "Подключение", …: the text the events carry.
std::string_view stage_label(Stage stage);
// The stage named `label`; none for any other text.
std::optional<Stage> stage_from_label(std::string_view label);

// Percent of the bar while a run is in progress and its latest event is at
// `stage`; DEFAULT_STAGE_PERCENT for stages without a share of their own.
inline constexpr int DEFAULT_STAGE_PERCENT = 15;
int stage_progress_percent(Stage stage);

}  // namespace app
