/*
 * Keeps one OS lock per database file for the whole process and counts the AnalysisLock objects
 * sharing it. try_acquire turns the path into a key, locks the file only when g_held has no entry
 * for that key, and raises the count. Each destructor that still has a key lowers it, and the last
 * one closes the handle. g_mutex guards the map and its counts.
 */
#include "store/analysis_lock.h"

#include "store/sql.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace store {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
using Handle = HANDLE;
#else
using Handle = int;
#endif

struct Held {
    Handle handle;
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

[[noreturn]] void fail(const fs::path& lock, const std::string& why) {
    throw StoreError("Не удалось создать файл блокировки " + lock.string() + ": " + why);
}

// The OS lock, or nothing when another process has it.
std::optional<Handle> lock_file(const fs::path& lock) {
#ifdef _WIN32
    HANDLE h = CreateFileW(lock.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        fail(lock, std::system_category().message(static_cast<int>(GetLastError())));
    OVERLAPPED o{};
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o)) {
        CloseHandle(h);
        return std::nullopt;
    }
    return h;
#else
    // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and holding the
    // flock after this process closes its own.
    const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail(lock, std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::nullopt;
        fail(lock, std::strerror(err));
    }
    return fd;
#endif
}

void unlock_file(Handle h) {
#ifdef _WIN32
    CloseHandle(h);
#else
    ::close(h);  // closing the descriptor drops the flock
#endif
}

}  // namespace

fs::path analysis_lock_path(const fs::path& db_path) {
    fs::path p = db_path;
    p += ".lock";
    return p;
}

std::optional<AnalysisLock> AnalysisLock::try_acquire(const fs::path& db_path) {
    const fs::path key = key_of(db_path);
    // Held across lookup and locking, so two threads cannot both miss the entry and compete for
    // the file.
    std::lock_guard lock(g_mutex);
    auto it = g_held.find(key);
    if (it == g_held.end()) {
        const auto handle = lock_file(key);
        if (!handle) return std::nullopt;
        it = g_held.emplace(key, Held{*handle, 0}).first;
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
    // The temporary that try_acquire moves into its optional dies while g_mutex is still held; its
    // cleared key returns here, before the mutex would be locked a second time.
    if (key_.empty()) return;
    std::lock_guard lock(g_mutex);
    const auto it = g_held.find(key_);
    if (it == g_held.end()) return;
    if (--it->second.count == 0) {
        unlock_file(it->second.handle);
        g_held.erase(it);
    }
}

}  // namespace store
