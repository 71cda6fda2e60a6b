#include "layout_check.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTableWidget>
#include <QVariantList>

namespace desktop_test {

namespace {

QString name_of(const QWidget& w) {
    return w.objectName().isEmpty() ? QString::fromLatin1(w.metaObject()->className()) : w.objectName();
}

// Wholly on screen, as far as its ancestors let it be seen.
bool shown(const QWidget& w) {
    return w.isVisible() && !w.visibleRegion().isEmpty();
}

// The width the label's text needs on one line, and the width it has.
bool label_cut(const QLabel& label) {
    if (label.wordWrap() || label.text().isEmpty() || label.textFormat() == Qt::RichText) return false;
    if (!label.pixmap().isNull()) return false;
    const QString text = label.text();
    if (Qt::mightBeRichText(text) && label.textFormat() != Qt::PlainText) return false;
    int needed = 0;
    for (const QString& line : text.split('\n'))
        needed = std::max(needed, label.fontMetrics().horizontalAdvance(line));
    return needed > label.contentsRect().width() + 1;
}

bool button_cut(const QAbstractButton& button) {
    if (button.text().isEmpty()) return false;
    // The style's own size for the text and icon: less room than that cuts it.
    return button.sizeHint().width() > button.width() + 1;
}

bool combo_cut(const QComboBox& combo) {
    const QString text = combo.currentText();
    if (text.isEmpty()) return false;
    QStyleOptionComboBox option;
    option.initFrom(&combo);
    const QRect field =
        combo.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &combo);
    return combo.fontMetrics().horizontalAdvance(text) > field.width() + 1;
}

}  // namespace

QStringList layout_faults(const QWidget& root) {
    QStringList faults;
    for (const auto* label : root.findChildren<QLabel*>()) {
        if (!shown(*label) || !label->toolTip().isEmpty()) continue;
        if (label_cut(*label)) faults << "cut label " + name_of(*label) + ": " + label->text();
    }
    for (const auto* button : root.findChildren<QAbstractButton*>()) {
        if (!shown(*button) || !button->toolTip().isEmpty()) continue;
        if (button_cut(*button)) faults << "cut button " + name_of(*button) + ": " + button->text();
    }
    for (const auto* combo : root.findChildren<QComboBox*>()) {
        if (!shown(*combo) || !combo->toolTip().isEmpty()) continue;
        if (combo_cut(*combo)) faults << "cut choice " + name_of(*combo) + ": " + combo->currentText();
    }
    for (const auto* table : root.findChildren<QTableWidget*>()) {
        if (!shown(*table)) continue;
        const auto* header = table->horizontalHeader();
        const int room = table->viewport()->width();
        for (const QVariant& key : table->property("keyColumns").toList()) {
            const int c = key.toInt();
            const int left = header->sectionViewportPosition(c);
            const int right = left + header->sectionSize(c);
            const auto* item = table->horizontalHeaderItem(c);
            const QString title = item ? item->text() : QString::number(c);
            if (header->isSectionHidden(c) || left < 0 || right > room + 1)
                faults << "key column out of view " + name_of(*table) + ": " + title;
            else if (header->fontMetrics().horizontalAdvance(title) + 8 > header->sectionSize(c))
                faults << "key column header cut " + name_of(*table) + ": " + title;
        }
    }
    return faults;
}

}  // namespace desktop_test
