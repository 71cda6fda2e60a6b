// A few counts of the current run for the poll and the live view (read by the
// store), and the elapsed time as the status bar shows it.
#pragma once

#include "store/runs.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace desktop {

using RunCounts = store::RunProgressCounts;

// Empty without a run id, and on any database failure (a missing table, an
// unreadable or locked file): the callers then fall back to the event stream.
std::optional<RunCounts> current_run_counts(std::optional<std::int64_t> run_id);
std::optional<RunCounts> current_run_counts(const std::filesystem::path& db,
                                            std::optional<std::int64_t> run_id);

// Hours, minutes and seconds, each at least two digits (hours may have more);
// negative counts as 0.
std::string format_elapsed(std::int64_t seconds);
std::string format_elapsed(std::optional<std::int64_t> seconds);

}  // namespace desktop
