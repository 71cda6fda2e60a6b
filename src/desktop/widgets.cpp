/*
 * Builds symbol icons, scroll panels and combo boxes for the pages. The widgets are returned
 * without a parent, so the caller must place them in a layout or parent that will delete them.
 */
#include "desktop/widgets.h"

#include <QComboBox>
#include <QFont>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>

namespace desktop {

QIcon _symbol_icon(const QString& symbol, int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setPen(QColor("#111111"));
    QFont font("Segoe UI Symbol");
    font.setBold(true);
    font.setPointSize(std::max(16, size - 5));
    painter.setFont(font);
    painter.drawText(pixmap.rect(), Qt::AlignCenter, symbol);
    // Painting must end before the pixmap is handed to the icon.
    painter.end();
    return QIcon(pixmap);
}

namespace {

// Asks its layout for at least the width its widget needs, so that a splitter
// never squeezes the panel into a horizontal scroll; only the height scrolls.
class FittingScrollArea final : public QScrollArea {
  public:
    QSize minimumSizeHint() const override {
        QSize hint = QScrollArea::minimumSizeHint();
        if (const QWidget* child = widget()) {
            const int frame = 2 * frameWidth();
            // Room for the vertical bar is reserved even while it is hidden, so its appearance
            // doesn't squeeze the child below its minimum width.
            hint.setWidth(child->minimumSizeHint().width() + verticalScrollBar()->sizeHint().width() + frame);
        }
        return hint;
    }
};

}  // namespace

QScrollArea* _scroll_panel(QWidget* child) {
    auto* area = new FittingScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setWidgetResizable(true);
    area->setWidget(child);
    return area;
}

QComboBox* _combo(std::span<const Option> options, const QString& current,
                  std::function<void(const QString& value)> callback) {
    auto* combo = new QComboBox;
    int selected = 0;
    for (const auto& [value, label] : options) {
        const QString data = QString::fromUtf8(value);
        // count() is read before the item is added, so it equals that item's index. If a value
        // occurs twice, the last one is selected.
        if (data == current) selected = combo->count();
        combo->addItem(QString::fromUtf8(label), data);
    }
    // Selected before the connection is made, so the initial choice doesn't reach the callback.
    // Later changes made from code do.
    combo->setCurrentIndex(selected);
    if (callback) {
        QObject::connect(
            combo, &QComboBox::currentIndexChanged, combo,
            [combo, callback = std::move(callback)](int) { callback(combo->currentData().toString()); });
    }
    return combo;
}

}  // namespace desktop
