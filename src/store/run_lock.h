// One run per database: whatever collects, scores or resets the leads of a
// database file (a search run of the window or of demo-search, a korvana
// command) holds its run lock, an OS file lock beside it ("{db}.run.lock").
// A second taker, in this process or another, is refused at once.
//
// The lock is also the live marker of a run: the OS drops it when its holder
// dies, so whoever gets the lock knows that every run still recorded
// "running" in that database has lost its process (close_interrupted_runs).
//
// Thread-safety: a RunLock may be taken and released on any thread.
#pragma once

#include "base/file_lock.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace store {

class RunLock {
  public:
    // The lock of `db_path` for `holder` (who takes it, in Russian words:
    // "окно Zentrik", "korvana --parse-now"), or nothing when someone holds it.
    // Throws StoreError when the lock file cannot be created at all.
    static std::optional<RunLock> try_acquire(const std::filesystem::path& db_path, std::string_view holder);

    const std::filesystem::path& path() const { return path_; }

  private:
    RunLock(base::FileLock lock, std::filesystem::path path)
        : lock_(std::move(lock)), path_(std::move(path)) {}
    base::FileLock lock_;
    std::filesystem::path path_;
};

std::filesystem::path run_lock_path(const std::filesystem::path& db_path);

// The refusal of a second run on `db_path`, naming the holder when its note
// says who it is.
std::string run_lock_refusal(const std::filesystem::path& db_path);

}  // namespace store
