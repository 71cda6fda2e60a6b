#include "base/console.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace base {

void prepare_console() {}

bool is_terminal(std::FILE* stream) {
    return ::isatty(::fileno(stream)) != 0;
}

bool has_stderr() {
    return ::fcntl(STDERR_FILENO, F_GETFD) != -1;
}

Utf8Args::Utf8Args(int argc, char** argv) : texts_(argv, argv + argc) {
    for (auto& t : texts_) pointers_.push_back(t.data());
    pointers_.push_back(nullptr);
}

EchoOff::EchoOff() {
    termios t{};
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &t) != 0) return;
    saved_ = t.c_lflag;
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
}

EchoOff::~EchoOff() {
    termios t{};
    if (!active_ || ::tcgetattr(STDIN_FILENO, &t) != 0) return;
    t.c_lflag = static_cast<tcflag_t>(saved_);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
}

}  // namespace base
