// Files that only their owner may read: the environment file with
// credentials, the Telegram session files, and everything else the product
// writes in its data directory (other people's names and words). On POSIX that is mode 0600; on
// Windows a protected access list granting the current user alone, since the
// mode bits there mean nothing. The calls are the platform's
// (file_modes_posix.cpp, file_modes_win.cpp).
#pragma once

#include <filesystem>
#include <vector>

namespace base {

// Creates `file` when missing, owner-only from its first moment (no window in
// which another user could open it), and narrows an existing one to
// owner-only. Throws std::system_error.
void make_owner_only(const std::filesystem::path& file);

// Whether nobody but the owner can read `file` (for the checks and tests).
bool is_owner_only(const std::filesystem::path& file);

// Everything this process creates from now on is its owner's alone: the
// database, its journal, the log, exports (wherever the user saves them).
// POSIX: the process umask becomes 077. Windows: nothing to do, a new file
// takes the access list of its folder. Call once at start-up.
void restrict_new_files();

// Narrows `path` to owner-only when it exists (0700 for a folder, 0600 for
// a file) and, for a folder, everything below it; symbolic links are left
// alone. For data written by an earlier version with wider modes. Never
// throws: a file that cannot be narrowed is named in the answer.
std::vector<std::filesystem::path> narrow_to_owner(const std::filesystem::path& path);

}  // namespace base
