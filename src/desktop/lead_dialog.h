// The contact card: one lead's name, quality, state, source, reason, the
// person's own phrase, the post it answered, the AI's explanation and the
// person behind the lead.
#pragma once

#include "store/lead_views.h"
#include "store/persons.h"

#include <filesystem>
#include <optional>

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QTabWidget;

namespace desktop {

class LeadDialog : public QDialog {
    Q_OBJECT
  public:
    // With the person, the card has a tab of their decisions and timeline,
    // saved to the store of `db`.
    explicit LeadDialog(const store::LeadCard& lead, QWidget* parent = nullptr,
                        std::optional<store::PersonCard> person = std::nullopt,
                        std::filesystem::path db = {});

  Q_SIGNALS:
    void person_changed();

  private:
    QLabel* name_label_ = nullptr;
    QLabel* username_label_ = nullptr;
    QLabel* badge_ = nullptr;
    QLabel* reason_label_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QPlainTextEdit* message_text_ = nullptr;
    QPlainTextEdit* context_text_ = nullptr;
    QPlainTextEdit* reasoning_text_ = nullptr;
};

}  // namespace desktop
