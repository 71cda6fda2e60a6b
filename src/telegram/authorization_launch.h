// Opening the console sign-in helper in a window of its own.
#pragma once

#include "app/environment.h"

#include <filesystem>
#include <string>
#include <vector>

namespace telegram {

inline constexpr const char* AUTH_HELPER_NAME = "_auth_single";

struct LaunchResult {
    bool started = false;
    std::string message;
};

// Starts `program` with `args` in a new console window, in `cwd`, without
// waiting for it. On Linux the console is the first terminal emulator found
// on PATH; false with `error` set when none can be started.
bool start_in_new_console(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, std::string& error);

// Starts the helper of the application root with API ID, API hash, phone and
// the primary session name. Throws std::runtime_error with a Russian message
// when the credentials are incomplete or the helper is missing; a console
// that cannot be opened is answered with `started` false.
LaunchResult launch_telegram_authorization(const app::EnvLocations& where = app::current_env_locations());

}  // namespace telegram
