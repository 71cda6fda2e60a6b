#include "desktop/widgets.h"

#include <QComboBox>
#include <QEvent>
#include <QFont>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableWidget>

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

class EmptyHint final : public QLabel {
  public:
    explicit EmptyHint(QTableWidget* table) : QLabel(table->viewport()), table_(table) {
        setObjectName("emptyHint");
        setAlignment(Qt::AlignCenter);
        setWordWrap(true);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        table->viewport()->installEventFilter(this);
        auto* model = table->model();
        connect(model, &QAbstractItemModel::rowsInserted, this, &EmptyHint::follow);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &EmptyHint::follow);
        connect(model, &QAbstractItemModel::modelReset, this, &EmptyHint::follow);
    }
    void follow() {
        setGeometry(table_->viewport()->rect().adjusted(12, 12, -12, -12));
        setVisible(!text().isEmpty() && table_->rowCount() == 0);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) follow();
        return QLabel::eventFilter(watched, event);
    }

  private:
    QTableWidget* table_;
};

class TableKeys final : public QObject {
  public:
    TableKeys(QTableWidget* table, std::function<bool(int, Qt::KeyboardModifiers)> on_key)
        : QObject(table), on_key_(std::move(on_key)) {
        table->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (on_key_(key->key(), key->modifiers())) return true;
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<bool(int, Qt::KeyboardModifiers)> on_key_;
};

}  // namespace

void set_empty_hint(QTableWidget* table, const QString& text) {
    auto* hint = table->findChild<EmptyHint*>("emptyHint");
    if (!hint) hint = new EmptyHint(table);
    hint->setText(text);
    hint->follow();
}

void on_table_keys(QTableWidget* table,
                   std::function<bool(int key, Qt::KeyboardModifiers modifiers)> on_key) {
    new TableKeys(table, std::move(on_key));
}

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
