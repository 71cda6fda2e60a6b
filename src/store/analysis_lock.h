// The advisory lock that lets one qualification pass at a time work on a
// database file: the lock file sits beside the database ("{db}.lock") and is
// held by whoever scores its leads (korvana --analyze-now, a desktop run).
//
// Between processes it is an OS file lock, released by the OS when the holder
// dies, so a killed pass never leaves the database locked. Within one process
// the lock is shared: a run that holds it may call code that takes it again.
// Thread-safe.
#pragma once

#include <filesystem>
#include <optional>

namespace store {

class AnalysisLock {
  public:
    // The lock for `db_path`, or nothing when another process holds it.
    // Throws StoreError when the lock file cannot be created at all.
    static std::optional<AnalysisLock> try_acquire(const std::filesystem::path& db_path);

    AnalysisLock(AnalysisLock&& other) noexcept;
    AnalysisLock& operator=(AnalysisLock&& other) noexcept;
    AnalysisLock(const AnalysisLock&) = delete;
    AnalysisLock& operator=(const AnalysisLock&) = delete;
    ~AnalysisLock();

  private:
    explicit AnalysisLock(std::filesystem::path key) : key_(std::move(key)) {}
    std::filesystem::path key_;  // empty once moved from
};

// The lock file of `db_path`.
std::filesystem::path analysis_lock_path(const std::filesystem::path& db_path);

}  // namespace store
