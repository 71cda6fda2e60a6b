// An exclusive lock on a file, held while the object lives and dropped by the
// operating system when the holding process dies, so a killed holder never
// leaves the file locked. Two FileLock objects on one file conflict even in
// one process.
//
// The lock covers no byte of the file's content: the holder may write a short
// note into it (who holds it) that others read while it is held.
//
// The calls are the platform's (file_lock_posix.cpp, file_lock_win.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class FileLock {
  public:
    // The lock of `file` (created when missing, owner-only), or nothing when
    // someone else holds it. Throws std::system_error when the file cannot be
    // opened or locked for another reason.
    static std::optional<FileLock> try_lock(const std::filesystem::path& file);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Replaces the file's content with `text`; a failure is ignored (the note
    // only helps a refusal message).
    void write_note(std::string_view text) noexcept;

  private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    static constexpr std::intptr_t NONE = -1;
    std::intptr_t handle_ = NONE;
};

// The note of a lock file, empty when there is none or it cannot be read.
std::string read_lock_note(const std::filesystem::path& file);

}  // namespace base
