/*
 * Supplies Qt's own modal dialogs as the default set of prompt functions and keeps one shared set
 * for the process. qt_prompts builds a new set on each call, while prompts hands out a reference
 * to the same one. A function replaced through that reference is therefore used by later callers
 * that go through prompts.
 */
#include "desktop/prompts.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace desktop {

Prompts qt_prompts() {
    Prompts p;
    p.information = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::information(parent, title, text);
    };
    p.warning = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::warning(parent, title, text);
    };
    p.question = [](QWidget* parent, const QString& title, const QString& text) {
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    };
    p.choice = [](QWidget* parent, const QString& title, const QString& text, const QString& informative,
                  const QString& accept_text, const QString& reject_text) {
        QMessageBox box(QMessageBox::Information, title, text, QMessageBox::NoButton, parent);
        box.setInformativeText(informative);
        QPushButton* yes = box.addButton(accept_text, QMessageBox::AcceptRole);
        box.addButton(reject_text, QMessageBox::RejectRole);
        box.exec();
        // The clicked button is compared by pointer, because exec does not return a standard
        // button for custom ones; closing the box any other way gives false.
        return box.clickedButton() == yes;
    };
    p.password = [](QWidget* parent, const QString& title, const QString& label,
                    const QString& prefill) -> std::optional<QString> {
        bool ok = false;
        QString text = QInputDialog::getText(parent, title, label, QLineEdit::Password, prefill, &ok);
        // The flag separates cancelling from confirming an empty field: the first gives nullopt,
        // the second an empty string.
        if (!ok) return std::nullopt;
        return text;
    };
    p.save_file = [](QWidget* parent, const QString& title, const QString& start, const QString& filters,
                     const QString& selected) {
        SaveChoice c;
        // The filter goes in as the preselected one, and Qt overwrites it with the user's final
        // choice.
        c.filter = selected;
        c.path = QFileDialog::getSaveFileName(parent, title, start, filters, &c.filter);
        return c;
    };
    p.open_url = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return p;
}

Prompts& prompts() {
    static Prompts p = qt_prompts();
    return p;
}

}  // namespace desktop
