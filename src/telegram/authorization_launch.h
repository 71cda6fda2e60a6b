// Opening the console sign-in helper in a window of its own.
#pragma once

#include "app/environment.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace telegram {

inline constexpr const char* AUTH_HELPER_NAME = "_auth_single";

struct LaunchResult {
    bool started = false;
    std::string message;
};

// Where the helper finds the credentials when it is started with the session
// name alone: the environment of its own process, which (unlike the command
// line) other local users cannot read.
inline constexpr const char* AUTH_ENV_API_ID = "KORVANA_AUTH_API_ID";
inline constexpr const char* AUTH_ENV_API_HASH = "KORVANA_AUTH_API_HASH";
inline constexpr const char* AUTH_ENV_PHONE = "KORVANA_AUTH_PHONE";

// Starts the helper of the application root with the primary session name as
// its only argument and API ID, API hash and phone in its environment
// (AUTH_ENV_*). Throws std::runtime_error with a Russian message when the
// credentials are incomplete or the helper is missing; a console that cannot
// be opened is answered with `started` false.
LaunchResult launch_telegram_authorization(const app::EnvLocations& where = app::current_env_locations());

}  // namespace telegram
