// Small widget builders shared by every page of the window.
#pragma once

#include "desktop/desktop_constants.h"

#include <QIcon>
#include <QString>

#include <functional>
#include <span>

class QComboBox;
class QScrollArea;
class QWidget;

namespace desktop {

// An icon drawn from one character: a transparent square of `size` pixels,
// antialiased, pen #111111, "Segoe UI Symbol" bold at max(16, size - 5) points,
// the character centred.
QIcon _symbol_icon(const QString& symbol, int size = 24);

// A frameless scroll area that resizes `child` with it and owns it.
QScrollArea* _scroll_panel(QWidget* child);

// One item per (value, label) pair, the label shown and the value stored as
// item data; selects the item whose data equals `current` (the first when none
// does) and then calls `callback` with the value on every change of selection.
QComboBox* _combo(std::span<const Option> options, const QString& current,
                  std::function<void(const QString& value)> callback);

}  // namespace desktop
