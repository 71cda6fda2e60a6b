// Files that only their owner may read: the environment file with
// credentials and the Telegram session files. On POSIX that is mode 0600; on
// Windows a protected access list granting the current user alone, since the
// mode bits there mean nothing. The calls are the platform's
// (file_modes_posix.cpp, file_modes_win.cpp).
#pragma once

#include <filesystem>

namespace base {

// Creates `file` when missing, owner-only from its first moment (no window in
// which another user could open it), and narrows an existing one to
// owner-only. Throws std::system_error.
void make_owner_only(const std::filesystem::path& file);

// Whether nobody but the owner can read `file` (for the checks and tests).
bool is_owner_only(const std::filesystem::path& file);

}  // namespace base
