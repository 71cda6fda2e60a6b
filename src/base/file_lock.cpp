#include "base/file_lock.h"

#include <fstream>
#include <iterator>

namespace base {

FileLock::FileLock(FileLock&& other) noexcept : handle_(other.handle_) {
    other.handle_ = NONE;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        FileLock dropped(std::move(*this));
        handle_ = other.handle_;
        other.handle_ = NONE;
    }
    return *this;
}

std::string read_lock_note(const std::filesystem::path& file) {
    // A note is a line or two; anything longer is not one of ours.
    constexpr std::size_t NOTE_LIMIT = 1024;
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    std::string text(NOTE_LIMIT, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

}  // namespace base
