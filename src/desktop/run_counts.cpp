#include "desktop/run_counts.h"

#include "store/db.h"

#include <cstdio>

namespace desktop {

std::optional<RunCounts> current_run_counts(std::optional<std::int64_t> run_id) {
    if (!run_id) return std::nullopt;
    const auto db = store::current_db_path();
    if (!db) return std::nullopt;
    return current_run_counts(*db, run_id);
}

std::optional<RunCounts> current_run_counts(const std::filesystem::path& db,
                                            std::optional<std::int64_t> run_id) {
    if (!run_id) return std::nullopt;
    return store::read_run_progress_counts(db, *run_id);
}

// 3725 seconds give "01:02:05". Hours are not wrapped into days: 360000 give "100:00:00".
std::string format_elapsed(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    char text[48];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    return text;
}

std::string format_elapsed(std::optional<std::int64_t> seconds) {
    return format_elapsed(seconds.value_or(0));
}

}  // namespace desktop
