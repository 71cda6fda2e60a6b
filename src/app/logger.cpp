/*
 * Chooses the log folder, falling back to a relative one, and passes it to the base log set-up.
 */
#include "app/logger.h"

#include "app/app_paths.h"
#include "base/log.h"

#include <system_error>

namespace app {

std::filesystem::path setup_logger(const std::optional<std::filesystem::path>& log_dir) {
    std::filesystem::path dir;
    if (log_dir) {
        dir = *log_dir;
    } else {
        try {
            dir = user_data_dir() / "logs";
            std::error_code ec;
            // The error_code form reports failure without throwing; the catch below covers an
            // exception from user_data_dir().
            std::filesystem::create_directories(dir, ec);
            if (ec) dir = "logs";
        } catch (const std::exception&) {
            dir = "logs";
        }
    }
    base::setup_log_targets(dir);
    return dir;
}

}  // namespace app
