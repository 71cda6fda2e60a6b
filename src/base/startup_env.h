// The environment the process was started with, captured before main() and so
// before any .env file is loaded into the process environment. Settings that
// must not come from a credentials file (where the Telegram client connects,
// the demo's speed) are read here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// nullopt when the variable was not set at start.
std::optional<std::string> startup_env(std::string_view name);

}  // namespace base
