// Small widget builders shared by every page of the window.
#pragma once

#include "desktop/desktop_constants.h"

#include <QIcon>
#include <QString>

#include <functional>
#include <span>

class QComboBox;
class QTableWidget;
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

// A line in the middle of `table`'s empty viewport ("Запусков пока нет");
// shown only while the table has no rows, hidden for good with an empty text.
// The hint is a label named "emptyHint" inside the table.
void set_empty_hint(QTableWidget* table, const QString& text);

// Calls `on_key` for the keys `table` gets while it has focus; true from it
// takes the key (Enter to open a row, Delete to delete it).
void on_table_keys(QTableWidget* table, std::function<bool(int key, Qt::KeyboardModifiers modifiers)> on_key);

}  // namespace desktop
