// The process-wide log set-up, called once at start by the desktop application
// and the command-line runner.
#pragma once

#include <filesystem>
#include <optional>

namespace app {

// The log folder is the given one; when none is given, logs/ in the data
// directory; when the data directory cannot be resolved or created, logs/
// relative to the working directory. Never throws. Returns the folder used.
std::filesystem::path setup_logger(const std::optional<std::filesystem::path>& log_dir = std::nullopt);

}  // namespace app
