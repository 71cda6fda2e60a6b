// The contact card: one lead's name, quality, state, source, reason, the
// person's own phrase, the post it answered and the AI's explanation.
#pragma once

#include "store/lead_views.h"

#include <QDialog>

class QLabel;
class QPlainTextEdit;
class QTabWidget;

namespace desktop {

class LeadDialog : public QDialog {
    Q_OBJECT
  public:
    explicit LeadDialog(const store::LeadCard& lead, QWidget* parent = nullptr);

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
