// Replaces the pages' message boxes, save dialog, password box and browser
// with recorded answers for the life of the object.
#pragma once

#include "desktop/prompts.h"

#include <deque>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

namespace desktop_test {

struct Shown {
    QString kind;  // information, warning, question, password
    QString title;
    QString text;
};

class RecordedPrompts {
  public:
    RecordedPrompts();
    ~RecordedPrompts();

    std::vector<Shown> shown;
    std::vector<QUrl> opened;
    // What the next questions answer (Yes when empty).
    std::deque<bool> answers;
    // What the next password boxes answer (cancel when empty).
    std::deque<std::optional<QString>> passwords;
    // The save dialog: what it was started with and what it answers.
    QString save_start, save_selected_filter;
    desktop::SaveChoice save_answer;

    QStringList texts(const QString& kind) const;

  private:
    desktop::Prompts old_;
};

}  // namespace desktop_test
