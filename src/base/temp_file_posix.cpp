#include "base/temp_file.h"

#include "base/paths.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {
namespace {

[[noreturn]] void fail_errno(const std::filesystem::path& target, int err) {
    throw std::system_error(err, std::generic_category(), path_text(target));
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, const std::string& content, unsigned mode) {
    namespace fs = std::filesystem;
    static std::atomic<unsigned> counter{0};
    const auto dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto fail = [&](const std::string& what) -> std::runtime_error {
        return std::runtime_error("Не удалось записать файл " + path_text(path) + ": " + what);
    };
    unsigned final_mode = mode & 07777u;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) final_mode &= static_cast<unsigned>(st.st_mode) & 07777u;
    const auto tmp = dir / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                            std::to_string(counter.fetch_add(1)));
    const int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(final_mode));
    if (fd < 0) throw fail(fs_failure_reason(errno));
    ::fchmod(fd, static_cast<mode_t>(final_mode));  // the umask must not loosen nor tighten what we chose
    std::size_t written = 0;
    while (written < content.size()) {
        const auto r = ::write(fd, content.data() + written, content.size() - written);
        if (r < 0) {
            if (errno == EINTR) continue;
            const std::string err = fs_failure_reason(errno);
            ::close(fd);
            ::unlink(tmp.c_str());
            throw fail(err);
        }
        written += static_cast<std::size_t>(r);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const std::string err = fs_failure_reason(errno);
        ::unlink(tmp.c_str());
        throw fail(err);
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string err = fs_failure_reason(errno);
        ::unlink(tmp.c_str());
        throw fail(err);
    }
}

TempOutput::TempOutput(std::filesystem::path target, std::filesystem::path named)
    : target_(std::move(target)), named_(std::move(named)) {
#ifdef O_TMPFILE
    const std::filesystem::path folder =
        target_.parent_path().empty() ? std::filesystem::path(".") : target_.parent_path();
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
#endif
}

TempOutput::~TempOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (created_named_) ::unlink(named_.c_str());
}

std::FILE* TempOutput::open_stream() {
    if (fd_ >= 0) {
        const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        std::FILE* f = dup >= 0 ? ::fdopen(dup, "wb") : nullptr;
        if (!f) {
            const int err = errno;
            if (dup >= 0) ::close(dup);
            fail_errno(target_, err);
        }
        return f;
    }
    std::FILE* f = std::fopen(named_.c_str(), "wb");
    if (!f) fail_errno(target_, errno);
    created_named_ = true;
    return f;
}

void TempOutput::commit() {
    if (fd_ >= 0) {
        // An unnamed file gets its name through /proc (linkat with
        // AT_EMPTY_PATH would need a privilege); the rename then replaces
        // the target in one step, as for a named file.
        const std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, named_.c_str(), AT_SYMLINK_FOLLOW) != 0)
            fail_errno(target_, errno);
        created_named_ = true;
    }
    if (::rename(named_.c_str(), target_.c_str()) != 0) fail_errno(target_, errno);
    created_named_ = false;
}

}  // namespace base
