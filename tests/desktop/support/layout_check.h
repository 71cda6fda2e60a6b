// What a user would see cut in a window: a visible label or button whose
// text does not fit and that carries no tooltip, and a table's key column
// (its "keyColumns" property) that is not wholly inside the viewport.
#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace desktop_test {

// One line per fault, naming the widget (object name, else class) and its text.
QStringList layout_faults(const QWidget& root);

}  // namespace desktop_test
