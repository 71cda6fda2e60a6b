#include "base/process.h"

#include "base/process_env.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace base {
namespace fs = std::filesystem;

namespace {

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
    const auto path = get_process_env("PATH");
    if (!path) return {};
    std::string_view rest(*path);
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

// The inherited environment with `extra` set over it, as execve wants it.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (const auto& [name, value] : process_env_pairs()) {
        const bool replaced =
            std::any_of(extra.begin(), extra.end(), [&](const auto& kv) { return kv.first == name; });
        if (!replaced) env.push_back(name + "=" + value);
    }
    for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
    return env;
}

// Double fork so the terminal is nobody's child and outlives us; a pipe
// closed on exec tells whether the exec itself worked.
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

}  // namespace

std::int64_t current_process_id() {
    return static_cast<std::int64_t>(::getpid());
}

bool process_alive(std::int64_t pid) {
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

bool start_in_new_console(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                          std::string& error,
                          const std::vector<std::pair<std::string, std::string>>& extra_env) {
    const auto display = get_process_env("DISPLAY");
    const auto wayland = get_process_env("WAYLAND_DISPLAY");
    if ((!display || display->empty()) && (!wayland || wayland->empty())) {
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

int run_program(const fs::path& program, const std::vector<std::string>& args, std::string& error,
                const std::vector<std::pair<std::string, std::string>>& extra_env) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto env = environment_with(extra_env);
    std::vector<char*> cargv, cenv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_t pid = 0;
    if (const int rc = ::posix_spawn(&pid, cargv[0], nullptr, nullptr, cargv.data(), cenv.data()); rc != 0) {
        error = std::strerror(rc);
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = std::strerror(errno);
            return -1;
        }
    }
    if (!WIFEXITED(status)) {
        error = "процесс завершён сигналом " + std::to_string(WTERMSIG(status));
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace base
