/*
 * Forwards AI settings reads and writes to the app environment functions and keeps no state.
 */
#include "scoring/ai_env.h"

#include "app/environment.h"

namespace scoring {

std::map<std::string, std::string> read_env_values() {
    return app::settings_env_values();
}

void write_env_value(const std::string& key, const std::string& value) {
    app::save_settings_env({{key, value}});
}

}  // namespace scoring
