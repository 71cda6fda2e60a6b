#include "store/analysis_lock.h"

#include "base/file_lock.h"
#include "store/sql.h"

#include <map>
#include <mutex>
#include <system_error>

namespace store {
namespace {

namespace fs = std::filesystem;

struct Held {
    base::FileLock lock;
    int count = 0;
};

std::mutex g_mutex;
std::map<fs::path, Held> g_held;  // per lock file: the OS lock and its holders here

// Different spellings of one path should meet in one key: a second entry would flock the file
// through another descriptor, which conflicts even within one process.
fs::path key_of(const fs::path& db_path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(db_path, ec), ec);
    if (p.empty()) p = fs::absolute(db_path, ec);
    return analysis_lock_path(p);
}

}  // namespace

fs::path analysis_lock_path(const fs::path& db_path) {
    fs::path p = db_path;
    p += ".lock";
    return p;
}

std::optional<AnalysisLock> AnalysisLock::try_acquire(const fs::path& db_path) {
    const fs::path key = key_of(db_path);
    std::lock_guard lock(g_mutex);
    auto it = g_held.find(key);
    if (it == g_held.end()) {
        std::optional<base::FileLock> file;
        try {
            file = base::FileLock::try_lock(key);
        } catch (const std::system_error& e) {
            throw StoreError("Не удалось создать файл блокировки " + key.string() + ": " +
                             e.code().message());
        }
        if (!file) return std::nullopt;
        it = g_held.emplace(key, Held{std::move(*file), 0}).first;
    }
    ++it->second.count;
    return AnalysisLock(key);
}

AnalysisLock::AnalysisLock(AnalysisLock&& other) noexcept : key_(std::move(other.key_)) {
    other.key_.clear();
}

AnalysisLock& AnalysisLock::operator=(AnalysisLock&& other) noexcept {
    if (this != &other) {
        // Takes the old key along and releases it when this block ends.
        AnalysisLock dropped(std::move(*this));
        key_ = std::move(other.key_);
        other.key_.clear();
    }
    return *this;
}

AnalysisLock::~AnalysisLock() {
    if (key_.empty()) return;
    std::lock_guard lock(g_mutex);
    const auto it = g_held.find(key_);
    if (it == g_held.end()) return;
    if (--it->second.count == 0) g_held.erase(it);
}

}  // namespace store
