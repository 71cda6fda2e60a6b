#include "telegram/authorization_launch.h"

#include "base/log.h"
#include "telegram/telegram_account.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifndef _WIN32
extern char** environ;
#endif

namespace telegram {
namespace fs = std::filesystem;

namespace {

#ifndef _WIN32
struct Terminal {
    const char* name;
    const char* run_flag;  // what precedes the program and its arguments
};

// Debian's alternative first: it is whatever the desktop chose.
constexpr Terminal TERMINALS[] = {
    {"x-terminal-emulator", "-e"}, {"gnome-terminal", "--"}, {"konsole", "-e"},
    {"xfce4-terminal", "-x"},      {"mate-terminal", "-x"},  {"xterm", "-e"},
};

fs::path find_on_path(const char* name) {
    const char* path = std::getenv("PATH");
    if (!path) return {};
    std::string_view rest(path);
    while (true) {
        auto colon = rest.find(':');
        std::string_view dir = rest.substr(0, colon);
        if (!dir.empty()) {
            fs::path candidate = fs::path(std::string(dir)) / name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

// Double fork so the terminal is nobody's child and outlives us; a pipe
// closed on exec tells whether the exec itself worked.
// The inherited environment with `extra` set over it, as execve wants it.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        const bool replaced =
            std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return kv.first == name; });
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

bool spawn_detached(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const fs::path& cwd, std::string& error) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
    }
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    // Built before the fork: the child may only make async-signal-safe calls.
    std::vector<char*> cenv;
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0) {
        error = std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return false;
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        int err = 0;
        if (::chdir(cwd.c_str()) != 0) {
            err = errno;
        } else {
            ::execve(cargv[0], cargv.data(), cenv.data());
            err = errno;
        }
        [[maybe_unused]] auto n = ::write(fds[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(fds[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    int child_errno = 0;
    ssize_t got = ::read(fds[0], &child_errno, sizeof child_errno);
    ::close(fds[0]);
    if (got == static_cast<ssize_t>(sizeof child_errno)) {
        error = std::strerror(child_errno);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "не удалось запустить процесс";
        return false;
    }
    return true;
}
#endif

}  // namespace

#ifdef _WIN32
bool start_in_new_console(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                          std::string& error,
                          const std::vector<std::pair<std::string, std::string>>& extra_env) {
    std::wstring cmd = L"\"" + program.wstring() + L"\"";
    for (const auto& a : args) cmd += L" \"" + fs::path(a).wstring() + L"\"";
    // The inherited block with `extra_env` over it: "NAME=value\0...\0\0".
    std::wstring block;
    if (LPWCH inherited = GetEnvironmentStringsW()) {
        for (LPWCH e = inherited; *e; e += wcslen(e) + 1) {
            const std::wstring entry(e);
            const std::wstring name = entry.substr(0, entry.find(L'=', 1));
            bool replaced = false;
            for (const auto& kv : extra_env)
                if (_wcsicmp(fs::path(kv.first).wstring().c_str(), name.c_str()) == 0) replaced = true;
            if (!replaced) block += entry + L'\0';
        }
        FreeEnvironmentStringsW(inherited);
    }
    for (const auto& [k, v] : extra_env)
        block += fs::path(k).wstring() + L"=" + fs::path(v).wstring() + L'\0';
    block += L'\0';
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                        block.data(), cwd.c_str(), &si, &pi)) {
        error = std::system_category().message(static_cast<int>(GetLastError()));
        return false;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}
#else
bool start_in_new_console(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                          std::string& error,
                          const std::vector<std::pair<std::string, std::string>>& extra_env) {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) {
        error = "нет графического сеанса";
        return false;
    }
    for (const auto& t : TERMINALS) {
        fs::path terminal = find_on_path(t.name);
        if (terminal.empty()) continue;
        std::vector<std::string> argv{terminal.string(), t.run_flag, program.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return spawn_detached(argv, environment_with(extra_env), cwd, error);
    }
    error = "не найден эмулятор терминала";
    return false;
}
#endif

LaunchResult launch_telegram_authorization(const app::EnvLocations& where) {
    PrimaryCredentials creds = primary_credentials(where);
    if (!creds.ready()) throw std::runtime_error("Сначала сохраните API ID, API Hash и номер телефона");
#ifdef _WIN32
    const std::string helper_file = std::string(AUTH_HELPER_NAME) + ".exe";
#else
    const std::string helper_file = AUTH_HELPER_NAME;
#endif
    // The helper leaves its session in its working directory: the application
    // root, where the helper stands beside the shipped files. An installed
    // program keeps the helper beside itself in a folder the user cannot write
    // to, so there the helper works in the data directory, a session root too.
    std::error_code ec;
    fs::path helper = where.project_root / helper_file;
    fs::path helper_cwd = where.project_root;
    if (!fs::is_regular_file(helper, ec) && !where.program_dir.empty()) {
        helper = where.program_dir / helper_file;
        helper_cwd = where.data_dir;
        fs::create_directories(helper_cwd, ec);
    }
    if (!fs::is_regular_file(helper, ec)) throw std::runtime_error("Файл авторизации не найден");

    std::string error;
    // Not on the command line: every local user can read that in the process
    // list while the helper waits for the code.
    const std::vector<std::pair<std::string, std::string>> secrets{
        {AUTH_ENV_API_ID, creds.api_id}, {AUTH_ENV_API_HASH, creds.api_hash}, {AUTH_ENV_PHONE, creds.phone}};
    if (!start_in_new_console(helper, {PRIMARY_SESSION}, helper_cwd, error, secrets)) {
        ZK_LOG_WARN("Не удалось открыть окно авторизации Telegram: {}", error);
        return LaunchResult{false,
                            "Не удалось открыть окно терминала для авторизации Telegram. "
                            "Войдите по QR-коду или по коду из Telegram в настройках."};
    }
    return LaunchResult{true, "Открылось окно авторизации Telegram"};
}

}  // namespace telegram
