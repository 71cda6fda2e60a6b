// Search run records and the target arithmetic of a run.
//
// Each record operation opens and closes its own unit of work; on failure it
// rolls back, logs its "Ошибка при …" line and rethrows StoreError.
#pragma once

#include "base/json_fwd.h"
#include "store/models.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

class Connection;

inline constexpr int CHANNEL_BATCH_SIZE = 50;
inline constexpr int CONTACT_POOL_TARGET_MULTIPLIER = 5;
inline constexpr int CONTACT_POOL_MIN_MULTIPLIER = 2;
inline constexpr int CONTACT_POOL_MAX_TARGET = 2500;
inline constexpr int SOURCE_DISCOVERY_STEP = 100;
inline constexpr int SOURCE_DISCOVERY_MAX = 500;
inline constexpr int SOURCE_DISCOVERY_ROUNDS = 5;
inline constexpr std::size_t RUN_ERROR_MAX_CHARS = 1000;

// Logs "Создан запуск поиска: {id}".
SearchRun create_search_run(const std::optional<std::vector<std::string>>& keywords = std::nullopt,
                            const std::optional<std::string>& name = std::nullopt);

// Does nothing for an unknown run. Logs "Запуск поиска {run_id} завершен: {status}".
void finish_search_run(std::int64_t run_id, const std::string& status = RUN_COMPLETED,
                       const std::optional<std::string>& error_message = std::nullopt,
                       std::optional<std::int64_t> sources_found = std::nullopt);

struct PurgeResult {
    bool ok = false;
    std::int64_t leads = 0;
    std::int64_t parse_sessions = 0;
};
PurgeResult purge_search_run_results(std::int64_t run_id);

struct DeleteRunResult {
    bool ok = false;
    std::int64_t leads = 0;
    std::int64_t parse_sessions = 0;
    std::int64_t search_runs = 0;
};
DeleteRunResult delete_search_run(std::int64_t run_id);

// The run with the latest start, by the one order of runs below.
std::optional<SearchRun> get_latest_search_run();

// The order of runs everywhere (the latest run, the history): the later start
// first, compared as times, so that both stored forms (with and without the
// fraction, a blank or a "T") agree; a start that does not parse counts as
// the oldest; equal starts put the larger id first.
struct RunStart {
    std::optional<std::int64_t> time;  // microseconds on a naive calendar line
    std::int64_t id = 0;
};
RunStart run_start(std::optional<std::string_view> started_at, std::int64_t id);
bool started_later(const RunStart& a, const RunStart& b);
std::optional<SearchRun> get_search_run(std::int64_t run_id);

// Recounts leads_found, leads_checked (score present) and leads_qualified
// (score >= 45) of one run on the given connection.
void refresh_run_counts(Connection& conn, std::int64_t run_id);
// The name the run records use for it.
inline void _refresh_run_counts(Connection& conn, std::int64_t run_id) {
    refresh_run_counts(conn, run_id);
}

// Leads of the run, counted on a separate read-only connection; any failure
// or no run id counts as 0.
std::int64_t count_run_contacts(std::optional<std::int64_t> run_id);
// What a running search has done so far, for the window's poll: its leads,
// its collection records (channels taken into work, finished, the comments
// read and leads found over them) and the sources found of its record.
struct RunProgressCounts {
    std::int64_t raw_contacts = 0;
    std::int64_t channels_total = 0;
    std::int64_t channels_done = 0;
    std::int64_t comments = 0;
    std::int64_t contacts_from_sessions = 0;
    std::int64_t sources_found = 0;
};
// Three aggregate queries on one short read-only connection to `db`; empty on
// any database failure (a missing table, an unreadable or locked file).
std::optional<RunProgressCounts> read_run_progress_counts(const std::filesystem::path& db,
                                                          std::int64_t run_id);

// Leads and collection records of the run together, on a read-only
// connection: what a purge would remove. Failures reach the caller.
std::int64_t count_run_results(std::int64_t run_id);
// How qualification left the run's leads: those it failed on, those still
// queued, all it decided (any status but "new"), and the reason written on
// the newest failed one. On a read-only connection; failures reach the caller.
struct RunQualification {
    std::int64_t errors = 0;
    std::int64_t queued = 0;
    std::int64_t decided = 0;
    std::string last_error_reason;
};
RunQualification read_run_qualification(std::int64_t run_id);

// Leads of the run that qualification has already decided (any status but
// "new"), on a read-only connection. Failures reach the caller.
std::int64_t count_run_decided_leads(std::int64_t run_id);

// Beyond this a limit is a typo, and the collection target made of it would
// overflow; it is what the analysis itself holds a limit to.
inline constexpr std::int64_t MAX_QUALIFICATION_LIMIT = 1'000'000'000;

// scoring.ai_batch_limit of a parsed config.yaml; missing, empty, zero or not
// a number gives 0; a value above MAX_QUALIFICATION_LIMIT gives that.
std::int64_t qualification_limit(const base::Json& config);
// 0 when q <= 0; otherwise max(q*2, min(2500, q*5)), q held to
// MAX_QUALIFICATION_LIMIT.
std::int64_t collection_target(std::int64_t qualification_limit);
// max_sources (missing or <= 0 gives 100) raised to at least 100, plus
// (round-1)*100, capped at 500. Rounds count from 1.
std::int64_t round_source_limit(std::optional<std::int64_t> max_sources, int round);

template <class T>
struct Batch {
    std::size_t offset = 0;  // position of the first item in the whole list
    std::vector<T> items;
};

template <class T>
std::vector<Batch<T>> make_batches(const std::vector<T>& items, std::size_t size = CHANNEL_BATCH_SIZE) {
    std::vector<Batch<T>> out;
    if (size == 0) size = 1;
    for (std::size_t i = 0; i < items.size(); i += size) {
        const auto end = std::min(items.size(), i + size);
        out.push_back({i, std::vector<T>(items.begin() + static_cast<std::ptrdiff_t>(i),
                                         items.begin() + static_cast<std::ptrdiff_t>(end))});
    }
    return out;
}

}  // namespace store
