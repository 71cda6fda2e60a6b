// Where the Telegram session files live and what can be told about them
// without touching the network.
//
// A session file is the client's SQLite store; the one fact relied on here is
// a `sessions` table whose `user_id` is non-null once an account signed in.
// Thread-safety: every function may be called from any thread.
#pragma once

#include "app/environment.h"

#include <filesystem>
#include <string>
#include <vector>

namespace telegram {

// Searched in this order: the data directory, the working directory, the
// application root (duplicates dropped).
std::vector<std::filesystem::path> session_roots(
    const app::EnvLocations& where = app::current_env_locations());

// The first `{name}.session` that exists in the roots; when none does, the
// path in the data directory.
std::filesystem::path session_file_path(const std::string& session_name,
                                        const app::EnvLocations& where = app::current_env_locations());

// True when `{name}.session` exists in any root.
bool session_file_exists(const std::string& session_name,
                         const app::EnvLocations& where = app::current_env_locations());

// Offline and read-only: the file holds a signed-in user. Never creates,
// locks for writing or changes the file; every problem reads as false.
bool probe_session_file(const std::filesystem::path& file);

bool is_session_valid(const std::string& session_name,
                      const app::EnvLocations& where = app::current_env_locations());

// Deletes the session file and its journal, -shm and -wal companions in every
// root; a deletion that fails is ignored.
void _remove_session_files(const std::string& session_name,
                           const app::EnvLocations& where = app::current_env_locations());

}  // namespace telegram
