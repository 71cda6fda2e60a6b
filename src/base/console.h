// The console: UTF-8 in and out, whether a stream is a terminal, typing
// without echo, and the program's arguments as UTF-8. On Windows the console
// speaks the OEM code page unless told otherwise, and main's argv holds the
// ANSI code page. The calls are the platform's (console_posix.cpp,
// console_win.cpp).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace base {

// Called first in every console program's main: UTF-8 for the console's
// input and output, and colour escapes understood.
void prepare_console();

// Whether `stream` is a terminal (a console window on Windows).
bool is_terminal(std::FILE* stream);

// Whether the process has a standard error at all (a windowed process may not).
bool has_stderr();

// main's arguments as UTF-8, in the argc/argv shape the parsers take.
class Utf8Args {
  public:
    Utf8Args(int argc, char** argv);
    int argc() const { return static_cast<int>(pointers_.size()) - 1; }
    char** argv() { return pointers_.data(); }

  private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

// Turns echo of typed characters off on standard input while it lives, when
// standard input is a terminal; nothing otherwise.
class EchoOff {
  public:
    EchoOff();
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    bool active_ = false;
    unsigned long saved_ = 0;  // the console mode (Windows) or local flags (POSIX)
};

}  // namespace base
