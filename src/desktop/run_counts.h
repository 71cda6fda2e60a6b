// A few counts of the current run for the poll and the live view, read with
// three aggregate queries on one short read-only connection, and the elapsed
// time as the status bar shows it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace desktop {

struct RunCounts {
    std::int64_t raw_contacts = 0;            // leads of the run
    std::int64_t channels_total = 0;          // collection records (channels taken into work)
    std::int64_t channels_done = 0;           // of those, finished
    std::int64_t comments = 0;                // messages parsed over them
    std::int64_t contacts_from_sessions = 0;  // leads found over them
    std::int64_t sources_found = 0;           // of the run record
};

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
