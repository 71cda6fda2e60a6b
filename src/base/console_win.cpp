#include "base/console.h"

#include "base/paths.h"

#include <io.h>

#include <windows.h>

#include <shellapi.h>

namespace base {

void prepare_console() {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
    // Colour escapes, as the dashboard writes them.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode))
        SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

bool is_terminal(std::FILE* stream) {
    const intptr_t h = _get_osfhandle(_fileno(stream));
    DWORD mode = 0;
    // _isatty is true for the NUL device too; a console has a console mode.
    return h != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(h), &mode);
}

bool has_stderr() {
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// The wide command line is the one that holds every character; argv went
// through the ANSI code page.
Utf8Args::Utf8Args(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    if (wide) {
        for (int i = 0; i < n; ++i) texts_.push_back(from_wide(wide[i]));
        LocalFree(wide);
    } else {
        texts_.assign(argv, argv + argc);
    }
    for (auto& t : texts_) pointers_.push_back(t.data());
    pointers_.push_back(nullptr);
}

EchoOff::EchoOff() {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in == INVALID_HANDLE_VALUE || !GetConsoleMode(in, &mode)) return;
    saved_ = mode;
    active_ = SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
}

EchoOff::~EchoOff() {
    if (active_) SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), static_cast<DWORD>(saved_));
}

}  // namespace base
