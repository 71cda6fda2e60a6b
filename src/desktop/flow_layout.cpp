#include "desktop/flow_layout.h"

#include <QSpacerItem>
#include <QWidget>

#include <algorithm>

namespace desktop {

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent), spacing_(spacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    while (QLayoutItem* item = takeAt(0)) delete item;
}

void FlowLayout::addItem(QLayoutItem* item) {
    items_.append(item);
}

void FlowLayout::addStretch() {
    addItem(new QSpacerItem(0, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
}

QLayoutItem* FlowLayout::itemAt(int index) const {
    return index >= 0 && index < items_.size() ? items_.at(index) : nullptr;
}

QLayoutItem* FlowLayout::takeAt(int index) {
    return index >= 0 && index < items_.size() ? items_.takeAt(index) : nullptr;
}

int FlowLayout::heightForWidth(int width) const {
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::minimumSize() const {
    QSize size;
    for (const QLayoutItem* item : items_)
        if (!item->isEmpty()) size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    int width = 0, height = 0;
    for (QLayoutItem* item : items_) {
        if (item->isEmpty() || item->spacerItem()) continue;
        width += item->sizeHint().width() + (width ? spacing_ : 0);
        height = std::max(height, item->sizeHint().height());
    }
    const QMargins m = contentsMargins();
    return {width + m.left() + m.right(), height + m.top() + m.bottom()};
}

void FlowLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool apply) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.adjusted(m.left(), m.top(), -m.right(), -m.bottom());
    // Lines of visible items; a stretch marks where its line's right part starts.
    struct Line {
        QList<QLayoutItem*> items;
        int stretch_at = -1;
        int width = 0;
        int height = 0;
    };
    QList<Line> lines(1);
    for (QLayoutItem* item : items_) {
        if (item->spacerItem()) {
            if (lines.back().stretch_at < 0)
                lines.back().stretch_at = static_cast<int>(lines.back().items.size());
            continue;
        }
        if (item->isEmpty()) continue;
        const QSize hint = item->sizeHint();
        Line& line = lines.back();
        const int needed = line.width + (line.items.isEmpty() ? 0 : spacing_) + hint.width();
        if (!line.items.isEmpty() && needed > area.width()) {
            lines.append(Line{});
        }
        Line& target = lines.back();
        target.width += (target.items.isEmpty() ? 0 : spacing_) + hint.width();
        target.height = std::max(target.height, hint.height());
        target.items.append(item);
    }
    int y = area.y();
    for (const Line& line : lines) {
        if (line.items.isEmpty()) continue;
        int x = area.x();
        const int spare = std::max(0, area.width() - line.width);
        for (int i = 0; i < line.items.size(); ++i) {
            if (i == line.stretch_at) x += spare;
            QLayoutItem* item = line.items[i];
            const QSize hint = item->sizeHint();
            if (apply) item->setGeometry(QRect(QPoint(x, y + (line.height - hint.height()) / 2), hint));
            x += hint.width() + spacing_;
        }
        y += line.height + spacing_;
    }
    return y - spacing_ - area.y() + m.top() + m.bottom();
}

}  // namespace desktop
