#include "base/paths.h"

#include <cerrno>

namespace base {

std::FILE* open_file(const std::filesystem::path& p, const char* mode) {
    return std::fopen(p.c_str(), mode);
}

std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return {};
    return {errno, std::generic_category()};
}

}  // namespace base
