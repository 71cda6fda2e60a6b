#include "base/paths.h"

#include <cerrno>
#include <cstring>

namespace base {

std::FILE* open_file(const std::filesystem::path& p, const char* mode) {
    return std::fopen(p.c_str(), mode);
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    error = std::strerror(errno);
    return false;
}

}  // namespace base
