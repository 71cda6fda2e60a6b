// What lets a run outlive its process: the repair of runs whose process died,
// the state a run keeps so that it can be continued, and the channels it has
// already collected.
//
// A run's state (search_runs.run_state, a JSON object) holds its options
// (max_sources, include_comments, include_admins) and where it is: the
// phase ("collect" or "qualify"), the round, whether the round's discovery is
// done and how many channels were taken before the round, and whether the
// user finished it early. Its channels are collected when their comment
// record is "done" and their description was checked (run_description_checks).
//
// The state is read and written as one more JSON column (records.h).
//
// Each operation opens its own unit of work; failures roll back, log their
// "Ошибка при …" line and throw StoreError.
#pragma once

#include "store/models.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

namespace store {

inline constexpr const char* RUN_INTERRUPTED_MESSAGE =
    "Запуск прервался: программа закрылась во время поиска. Собранные контакты сохранены, запуск можно "
    "продолжить из истории.";

// The note a run finished early carries (in error_message: the one free text
// of a run record) beside its status "completed".
inline constexpr const char* RUN_ENDED_EARLY_NOTE =
    "Завершен досрочно по просьбе пользователя: собранные контакты проверены, остальные источники не "
    "просмотрены.";

// Closes every run still recorded "running" as "interrupted": its collection
// records still "running" become "stopped", its counters are recounted from
// its leads, its leads stay. Only for a caller holding the database's
// RunLock, when no run of this process is in progress. Answers the run ids.
std::vector<std::int64_t> close_interrupted_runs();

// At start-up: closes the interrupted runs of the database at `db_path`
// unless another process holds its run lock (its run is alive then). Never
// throws: a failure is logged and answers nothing.
std::vector<std::int64_t> repair_interrupted_runs(const std::filesystem::path& db_path);

// Whether the history may offer to continue the run: interrupted, or failed
// or stopped with something collected still there.
bool run_continuable(const SearchRun& run);

// Puts a continuable run back to "running" (no finish time, no error) and
// drops its collection records that are not "done", since their channels are
// collected again. Answers the run, or nothing when it does not exist.
std::optional<SearchRun> reopen_search_run(std::int64_t run_id);

// Channels whose comments the run has collected (a "done" record).
std::set<std::int64_t> comment_collected_channels(std::int64_t run_id);
// Channels whose description the run has checked.
std::set<std::int64_t> description_checked_channels(std::int64_t run_id);
void mark_description_checked(std::int64_t run_id, std::int64_t chat_id);

}  // namespace store
