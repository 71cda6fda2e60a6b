#include "base/process.h"

#include "base/paths.h"

#include <cwchar>
#include <system_error>

#include <windows.h>

namespace base {
namespace fs = std::filesystem;

namespace {

// One argument quoted the way CommandLineToArgvW and the C runtime read it
// back: backslashes are literal except before a quote.
void append_quoted(std::wstring& cmd, const std::wstring& arg) {
    cmd += L'"';
    std::size_t slashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        if (c == L'"')
            cmd.append(slashes * 2 + 1, L'\\');
        else
            cmd.append(slashes, L'\\');
        slashes = 0;
        cmd += c;
    }
    cmd.append(slashes * 2, L'\\');
    cmd += L'"';
}

std::wstring command_line(const fs::path& program, const std::vector<std::string>& args) {
    std::wstring cmd;
    append_quoted(cmd, program.wstring());
    for (const auto& a : args) {
        cmd += L' ';
        append_quoted(cmd, to_wide(a));
    }
    return cmd;
}

// The inherited block with `extra_env` over it: "NAME=value\0...\0\0",
// names compared without case as Windows does.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra_env) {
    std::wstring block;
    if (LPWCH inherited = GetEnvironmentStringsW()) {
        for (LPWCH e = inherited; *e; e += std::wcslen(e) + 1) {
            const std::wstring entry(e);
            const std::wstring name = entry.substr(0, entry.find(L'=', 1));
            bool replaced = false;
            for (const auto& kv : extra_env)
                if (_wcsicmp(to_wide(kv.first).c_str(), name.c_str()) == 0) replaced = true;
            if (!replaced) block += entry + L'\0';
        }
        FreeEnvironmentStringsW(inherited);
    }
    for (const auto& [k, v] : extra_env) block += to_wide(k) + L"=" + to_wide(v) + L'\0';
    block += L'\0';
    return block;
}

}  // namespace

std::int64_t current_process_id() {
    return static_cast<std::int64_t>(GetCurrentProcessId());
}

bool process_alive(std::int64_t pid) {
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
    DWORD code = 0;
    const bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
    CloseHandle(h);
    return running;
}

bool start_in_new_console(const fs::path& program, const std::vector<std::string>& args, const fs::path& cwd,
                          std::string& error,
                          const std::vector<std::pair<std::string, std::string>>& extra_env) {
    std::wstring cmd = command_line(program, args);
    std::wstring block = environment_block(extra_env);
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

int run_program(const fs::path& program, const std::vector<std::string>& args, std::string& error,
                const std::vector<std::pair<std::string, std::string>>& extra_env) {
    std::wstring cmd = command_line(program, args);
    std::wstring block = environment_block(extra_env);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                        block.data(), nullptr, &si, &pi)) {
        error = std::system_category().message(static_cast<int>(GetLastError()));
        return -1;
    }
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    const bool got = GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    if (!got) {
        error = std::system_category().message(static_cast<int>(GetLastError()));
        return -1;
    }
    return static_cast<int>(code);
}

}  // namespace base
