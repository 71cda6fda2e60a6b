// Where the program's own files and the user's data live.
//
// The application root holds the shipped defaults (config/config.yaml,
// config/chats.yaml, an optional .env). It is found from the running
// executable's own path (/proc/self/exe), never from the working directory:
// the executable's folder when it holds a config/ folder (the build tree copies
// config/ into build/<preset>/bin), else that folder's parent (an installed
// layout with bin/ beside config/), else share/zentrik beside that parent
// (a system package: /usr/bin and /usr/share/zentrik). When none holds
// config/, the executable's folder is used and seeding simply finds no
// defaults.
//
// Every function here may be called from any thread. Apart from the
// application root (computed once), every path is resolved afresh on each call.
#pragma once

#include <filesystem>
#include <vector>

namespace app {

std::filesystem::path bundled_root();
// The folder of the running executable; empty when it cannot be told.
std::filesystem::path program_dir();
// PROJECT_ROOT: bundled_root() computed on first use and then kept.
const std::filesystem::path& project_root();

// KORVANA_DATA_DIR when set and non-empty; else APPDATA/Korvana; else
// ~/.korvana. Creates nothing.
std::filesystem::path user_data_dir();

// Creates the data directory with logs/, exports/, config/ and seeds
// config/config.yaml and config/chats.yaml from the application root when they
// are missing there. Existing files are never overwritten. Throws
// std::runtime_error naming the folder and the reason in Russian when the
// folders cannot be created.
std::filesystem::path ensure_user_data();

// At start-up, before anything is written: everything the process creates
// from now on is owner-only, and the data directory with everything in it,
// plus `extra` (a database kept elsewhere, with its journal files), is
// narrowed to owner-only (base/file_modes.h). What cannot be narrowed is said
// on standard error, in Russian with its path; nothing throws.
void protect_user_data(const std::vector<std::filesystem::path>& extra = {});

std::filesystem::path db_path();      // korvana.db, after ensure_user_data()
std::filesystem::path config_path();  // config/config.yaml, after ensure_user_data()
std::filesystem::path chats_path();   // config/chats.yaml, after ensure_user_data()
std::filesystem::path exports_dir();  // exports/, created if missing

// Copies source to destination (keeping its times) when destination does not
// exist and source does; creates destination's folder first. Returns whether
// it copied.
bool _copy_if_missing(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace app
