#include "base/file_lock.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace base {

// flock: the lock belongs to the open file description, so a second open of
// the same file in this process conflicts too, and it ends with the process.
std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return std::nullopt;
        throw std::system_error(err, std::generic_category(), file.string());
    }
    return FileLock(fd);
}

FileLock::~FileLock() {
    if (handle_ != NONE) ::close(static_cast<int>(handle_));  // closing drops the flock
}

void FileLock::write_note(std::string_view text) noexcept {
    const int fd = static_cast<int>(handle_);
    if (handle_ == NONE || ::ftruncate(fd, 0) != 0) return;
    const char* p = text.data();
    auto left = text.size();
    off_t at = 0;
    while (left > 0) {
        const auto n = ::pwrite(fd, p, left, at);
        if (n <= 0) return;
        p += n;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace base
