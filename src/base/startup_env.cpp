#include "base/startup_env.h"

#include <cstdlib>
#include <map>

#if defined(_WIN32)
#define ZK_ENVIRON _environ
#else
extern char** environ;
#define ZK_ENVIRON environ
#endif

namespace base {
namespace {

std::map<std::string, std::string, std::less<>> capture() {
    std::map<std::string, std::string, std::less<>> out;
    for (char** e = ZK_ENVIRON; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        out.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return out;
}

// Filled during static initialisation, before main() can load any .env file;
// the first call fills it in a program that calls it even earlier.
const std::map<std::string, std::string, std::less<>>& snapshot() {
    static const auto taken = capture();
    return taken;
}
[[maybe_unused]] const auto& g_taken_at_start = snapshot();

}  // namespace

std::optional<std::string> startup_env(std::string_view name) {
    const auto& env = snapshot();
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
}

}  // namespace base
