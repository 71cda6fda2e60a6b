// The search run driver: one run at a time, on a thread of its own with its
// own asynchronous loop, from the user's keywords to qualified leads, with a
// record of the run in the history.
//
// Ownership: a SearchDriver owns its run's thread, loop and tasks and the one
// cancellation of the run; whoever starts runs (the window, demo-search, a
// test) owns one driver. Destroying it stops a run in progress and waits for
// its thread, so no run outlives its driver.
//
// State: idle -> running (accepted, thread started) -> stopping (a stop was
// asked for) -> idle (the thread's clean-up is done), guarded by one lock.
// Every member may be called from any thread; the getters take the lock only
// to copy, so the window never waits on the run.
//
// Stopping: request_stop() sets the run's stop flag, which the run checks
// between steps and qualification checks between its batches, and cancels
// the run's task at its next wait. Either way the run's leads and collection
// records are purged and the run is recorded as "stopped". The thread waits
// for qualification's worker before it ends, so late writes never meet a
// later run.
#pragma once

#include "run/run_status.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace run {

struct StageOperations;

class SearchDriver {
  public:
    // The real stages.
    SearchDriver();
    // The given stages (tests play a world of their own through them).
    explicit SearchDriver(StageOperations operations);
    ~SearchDriver();
    SearchDriver(const SearchDriver&) = delete;
    SearchDriver& operator=(const SearchDriver&) = delete;

    // Starts a run unless one is in progress (then emits "Поиск уже запущен" and
    // answers false). max_sources is the first round's source limit (later
    // rounds raise it); run_name is stored trimmed.
    bool run_full_search_background(std::optional<std::int64_t> max_sources = std::nullopt,
                                    std::optional<std::string> run_name = std::nullopt,
                                    bool include_comments = true, bool include_admins = true);
    // Takes an interrupted run up again (or a stopped or failed one whose
    // collection is still there): the same record, keywords and options; the
    // channels it collected are skipped, the rest collected, then qualification
    // as usual. Refused, with a "Поиск" warning, like a start, and for a run
    // that does not exist or cannot be continued.
    bool continue_search_background(std::int64_t run_id);
    // Finishing early: collection ends after the channels being read,
    // discovery is cut short, and what was collected is qualified; the run is
    // recorded "completed" with a note that it ended early. Emits
    // "Управление" once; nothing while idle or stopping.
    void request_finish_early();
    // Emits "Останавливаем поиск сейчас"; a run in progress is stopped as above.
    // While idle nothing else happens: the next run starts clean.
    void request_stop();

    RunState state() const;
    bool is_running() const;  // running or stopping
    // When the running search was accepted; none when idle.
    std::optional<std::chrono::system_clock::time_point> current_started_at() const;
    // Id of the running search's record once it exists.
    std::optional<std::int64_t> current_run_id() const;
    // All three at once, consistent with each other.
    RunStatus status() const;

    // Blocks until no run is in progress or `limit` passes; answers whether
    // idle. For callers that must not leave a run behind (tests, an orderly exit).
    bool wait_until_idle(std::chrono::milliseconds limit) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace run
