#include "base/process_env.h"

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace base {

std::optional<std::string> get_process_env(const std::string& key) {
    const char* v = std::getenv(key.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::vector<std::pair<std::string, std::string>> process_env_pairs() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return out;
}

void set_process_env(const std::string& key, const std::string& value) {
    ::setenv(key.c_str(), value.c_str(), 1);
}

void set_process_env_default(const std::string& key, const std::string& value) {
    ::setenv(key.c_str(), value.c_str(), 0);
}

void unset_process_env(const std::string& key) {
    ::unsetenv(key.c_str());
}

}  // namespace base
