#include "scoring/ai_env.h"

#include "app/environment.h"

#include <cstdlib>

namespace scoring {

std::map<std::string, std::string> read_env_values() {
    return app::_env_values();
}

void write_env_value(const std::string& key, const std::string& value) {
    app::write_env_values(app::_env_path(), {{key, value}});
    // The next resolution reads the process environment over the files, so
    // the process copy must change too or the save would not be seen.
#ifdef _WIN32
    _putenv_s(key.c_str(), value.c_str());
#else
    ::setenv(key.c_str(), value.c_str(), 1);
#endif
}

}  // namespace scoring
