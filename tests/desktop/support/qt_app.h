// Readable failure output for Qt strings, and the process's QApplication
// (window_fixture.cpp makes it on first use).
#pragma once

#include <ostream>

#include <QString>

namespace desktop_test {

void ensure_application();

}  // namespace desktop_test

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
