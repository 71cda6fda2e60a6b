#include "base/process_env.h"

#include "base/paths.h"

#include <cstdlib>
#include <cwchar>
#include <mutex>

#include <windows.h>

namespace base {
namespace {

// _wputenv may move the environment while another thread reads it, as on
// POSIX: every read and write here takes this one lock.
std::mutex& env_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// The C runtime's wide copy of the environment is the one getenv and
// _wputenv keep in step with the process block; the narrow one would pass
// every non-ASCII character through the ANSI code page.
std::optional<std::string> get_process_env(const std::string& key) {
    std::lock_guard lock(env_mutex());
    const wchar_t* v = ::_wgetenv(to_wide(key).c_str());
    if (!v) return std::nullopt;
    return from_wide(v);
}

std::vector<std::pair<std::string, std::string>> process_env_pairs() {
    std::vector<std::pair<std::string, std::string>> out;
    std::lock_guard lock(env_mutex());
    LPWCH block = GetEnvironmentStringsW();
    if (!block) return out;
    for (LPWCH e = block; *e; e += std::wcslen(e) + 1) {
        const std::wstring_view kv(e);
        // Entries like "=C:=C:\dir" (per-drive folders) start with '='.
        const auto eq = kv.find(L'=', 1);
        if (eq == std::wstring_view::npos) continue;
        out.emplace_back(from_wide(kv.substr(0, eq)), from_wide(kv.substr(eq + 1)));
    }
    FreeEnvironmentStringsW(block);
    return out;
}

void set_process_env(const std::string& key, const std::string& value) {
    std::lock_guard lock(env_mutex());
    const std::wstring k = to_wide(key);
    // _wputenv_s treats an empty value as removal; Windows keeps empty
    // variables only in the process block, which is what children inherit.
    ::_wputenv_s(k.c_str(), to_wide(value).c_str());
    SetEnvironmentVariableW(k.c_str(), to_wide(value).c_str());
}

void set_process_env_default(const std::string& key, const std::string& value) {
    std::lock_guard lock(env_mutex());
    const std::wstring k = to_wide(key);
    if (::_wgetenv(k.c_str())) return;
    ::_wputenv_s(k.c_str(), to_wide(value).c_str());
    SetEnvironmentVariableW(k.c_str(), to_wide(value).c_str());
}

void unset_process_env(const std::string& key) {
    std::lock_guard lock(env_mutex());
    const std::wstring k = to_wide(key);
    ::_wputenv_s(k.c_str(), L"");
    SetEnvironmentVariableW(k.c_str(), nullptr);
}

}  // namespace base
