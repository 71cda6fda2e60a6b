// The modal questions and notices the pages show (message boxes, the save
// dialog, the password box) and the opening of outside addresses, behind one
// replaceable set of functions: the defaults show Qt's own dialogs; GUI tests
// install answers and record what was shown instead of blocking on a modal
// loop. Used on the GUI thread only.
#pragma once

#include <functional>
#include <optional>

#include <QString>
#include <QUrl>

class QWidget;

namespace desktop {

struct SaveChoice {
    QString path;    // empty: cancelled
    QString filter;  // the filter the user ended with
};

struct Prompts {
    std::function<void(QWidget* parent, const QString& title, const QString& text)> information;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warning;
    // Yes and No, No the default; true for Yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> question;
    // An information box with an informative text and two buttons; true for
    // the accepting one.
    std::function<bool(QWidget* parent, const QString& title, const QString& text, const QString& informative,
                       const QString& accept_text, const QString& reject_text)>
        choice;
    // A text input box with password echo; nothing when cancelled.
    std::function<std::optional<QString>(QWidget* parent, const QString& title, const QString& label,
                                         const QString& prefill)>
        password;
    std::function<SaveChoice(QWidget* parent, const QString& title, const QString& start,
                             const QString& filters, const QString& selected_filter)>
        save_file;
    std::function<void(const QUrl& url)> open_url;
};

// The process-wide set; starts with Qt's dialogs.
Prompts& prompts();
Prompts qt_prompts();

}  // namespace desktop
