// The person behind a lead, on the contact card: the specialist's status,
// note and manual score (saved at once, each change on the timeline), every
// comment or description they were found in, the runs they appeared in, and
// "forget this person". GUI thread only; the decisions are short writes of
// the process-wide store.
#pragma once

#include "store/persons.h"

#include <filesystem>
#include <functional>

#include <QWidget>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTextBrowser;

namespace desktop {

class PersonTab : public QWidget {
    Q_OBJECT
  public:
    PersonTab(std::filesystem::path db, store::PersonCard card, QWidget* parent = nullptr);

  Q_SIGNALS:
    // A decision was saved (the results may show it differently now).
    void changed();
    // The person was forgotten; the card has nothing left to show.
    void forgotten();

  private:
    void save();
    void forget();
    void reload();
    void show_card();

    std::filesystem::path db_;
    store::PersonCard card_;
    QComboBox* status_ = nullptr;
    QPlainTextEdit* note_ = nullptr;
    QSpinBox* score_ = nullptr;
    QLineEdit* reason_ = nullptr;
    QLabel* usernames_ = nullptr;
    QLabel* saved_ = nullptr;
    QTextBrowser* timeline_ = nullptr;
    QPushButton* save_button_ = nullptr;
    QPushButton* forget_button_ = nullptr;
};

// The timeline as the card shows it: decisions and evidence, newest first.
QString person_timeline_html(const store::PersonCard& card);

}  // namespace desktop
