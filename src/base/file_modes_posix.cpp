#include "base/file_modes.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace base {

void make_owner_only(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path_text(file));
    // An existing file keeps its mode on open; the umask never widened ours.
    const int rc = ::fchmod(fd, 0600);
    const int err = errno;
    ::close(fd);
    if (rc != 0) throw std::system_error(err, std::generic_category(), path_text(file));
}

void restrict_new_files() {
    ::umask(077);
}

std::vector<std::filesystem::path> narrow_to_owner(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> failed;
    const auto narrow = [&failed](const std::filesystem::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
        const mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
        if ((st.st_mode & 077) == 0) return;
        if (::chmod(p.c_str(), want) != 0) failed.push_back(p);
    };
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return failed;
    narrow(path);
    if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, ec))) return failed;
    for (auto it = std::filesystem::recursive_directory_iterator(
             path, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        narrow(it->path());
    return failed;
}

bool is_owner_only(const std::filesystem::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && (st.st_mode & 077) == 0;
}

}  // namespace base
