#include "base/file_lock.h"

#include <system_error>

#include "base/paths.h"

#include <windows.h>

namespace base {
namespace {

// Windows locks are mandatory for the bytes they cover: the lock sits on one
// byte far past any content, so the note stays readable and writable.
constexpr DWORD LOCK_OFFSET_HIGH = 0x7FFFFFFF;

}  // namespace

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& file) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), path_text(file));
    OVERLAPPED o{};
    o.OffsetHigh = LOCK_OFFSET_HIGH;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o)) {
        const DWORD err = GetLastError();
        CloseHandle(h);
        if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::nullopt;
        throw std::system_error(static_cast<int>(err), std::system_category(), path_text(file));
    }
    return FileLock(reinterpret_cast<std::intptr_t>(h));
}

FileLock::~FileLock() {
    if (handle_ != NONE) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // closing drops the lock
}

void FileLock::write_note(std::string_view text) noexcept {
    if (handle_ == NONE) return;
    HANDLE h = reinterpret_cast<HANDLE>(handle_);
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return;
    DWORD written = 0;
    WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace base
