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

    QLabel* name_label = nullptr;
    QLabel* username_label = nullptr;
    QLabel* badge = nullptr;
    QLabel* reason_label = nullptr;
    QTabWidget* tabs = nullptr;
    QPlainTextEdit* message_text = nullptr;
    QPlainTextEdit* context_text = nullptr;
    QPlainTextEdit* reasoning_text = nullptr;
};

}  // namespace desktop
