/*
 * Reads the counters of one run from the database and formats elapsed seconds. The overload
 * without a path looks up the current database and hands over to the one that opens it. Each call
 * opens its own connection and keeps nothing between calls.
 */
#include "desktop/run_counts.h"

#include "store/db.h"
#include "store/sql.h"

#include <cstdio>
#include <exception>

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
    try {
        auto conn = store::Connection::open(db, store::Connection::Mode::ReadOnly);
        RunCounts counts;
        counts.raw_contacts = conn.scalar_int("SELECT COUNT(*) FROM leads WHERE run_id = ?", *run_id);
        // COUNT(finished_at) skips NULLs, so three sessions with one still open give total 3 and
        // done 2. SUM over no rows is NULL, hence the COALESCE to 0.
        auto sessions = conn.query(
            "SELECT COUNT(*), COUNT(finished_at), COALESCE(SUM(messages_parsed), 0), "
            "COALESCE(SUM(leads_found), 0) FROM parse_sessions WHERE run_id = ?",
            *run_id);
        if (sessions.step()) {
            counts.channels_total = sessions.int64(0);
            counts.channels_done = sessions.int64(1);
            counts.comments = sessions.int64(2);
            counts.contacts_from_sessions = sessions.int64(3);
        }
        counts.sources_found =
            conn.scalar_int("SELECT COALESCE(sources_found, 0) FROM search_runs WHERE id = ?", *run_id);
        return counts;
    } catch (const std::exception&) {
        // Counts already read are dropped too, so callers never get a half-filled record.
        return std::nullopt;
    }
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
