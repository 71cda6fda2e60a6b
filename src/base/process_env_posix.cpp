#include "base/process_env.h"

#include <cstdlib>
#include <mutex>
#include <string_view>

extern char** environ;

namespace base {
namespace {

// setenv may move the environment while another thread reads it (the run
// thread loads the .env files while the window's poll reads the accounts):
// every read and write here takes this one lock.
std::mutex& env_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::optional<std::string> get_process_env(const std::string& key) {
    std::lock_guard lock(env_mutex());
    const char* v = std::getenv(key.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::vector<std::pair<std::string, std::string>> process_env_pairs() {
    std::vector<std::pair<std::string, std::string>> out;
    std::lock_guard lock(env_mutex());
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        const auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        out.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return out;
}

void set_process_env(const std::string& key, const std::string& value) {
    std::lock_guard lock(env_mutex());
    ::setenv(key.c_str(), value.c_str(), 1);
}

void set_process_env_default(const std::string& key, const std::string& value) {
    std::lock_guard lock(env_mutex());
    ::setenv(key.c_str(), value.c_str(), 0);
}

void unset_process_env(const std::string& key) {
    std::lock_guard lock(env_mutex());
    ::unsetenv(key.c_str());
}

}  // namespace base
