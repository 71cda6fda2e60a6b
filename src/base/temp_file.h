// Files written whole or not at all: the content goes to a temporary file
// beside the target, which takes the target's name in one step only when it
// is complete. The calls are the platform's (temp_file_posix.cpp,
// temp_file_win.cpp).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace base {

// Writes `content` in the place of `path`. On POSIX the file gets `mode`,
// narrowed by an existing file's mode; on Windows a `mode` without group or
// other bits makes it owner-only (file_modes.h). Throws std::runtime_error.
void write_file_atomically(const std::filesystem::path& path, const std::string& content, unsigned mode);

// The temporary file of one export. Where the system has them (Linux) it is
// unnamed and vanishes with the process whatever kills it; elsewhere it is
// the named sibling `named`, which the caller's clean-up removes after a
// crash. Throws std::system_error.
class TempOutput {
  public:
    TempOutput(std::filesystem::path target, std::filesystem::path named);
    ~TempOutput();
    TempOutput(const TempOutput&) = delete;
    TempOutput& operator=(const TempOutput&) = delete;

    // A stream on the file, owned by the caller (who closes it before commit).
    std::FILE* open_stream();
    // Puts the complete file in the target's place.
    void commit();

  private:
    std::filesystem::path target_;
    std::filesystem::path named_;
    int fd_ = -1;
    bool created_named_ = false;
};

}  // namespace base
