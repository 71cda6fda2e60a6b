// Readable failure output for Qt strings, and the process's QApplication
// (window_fixture.cpp makes it on first use).
#pragma once

#include <gtest/gtest.h>

#include <ostream>

#include <QObject>
#include <QString>

namespace desktop_test {

void ensure_application();

// The child of `root` named `name`; a failure (and null) when there is none.
template <class W>
W* child(const QObject& root, const char* name) {
    auto* found = root.findChild<W*>(QString::fromLatin1(name));
    if (!found) ADD_FAILURE() << "no child " << name;
    return found;
}

}  // namespace desktop_test

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
