/*
 * Swaps the program's global prompt functions for ones that note each call and answer from queues,
 * and puts the old ones back on destruction. The functions hold a pointer to this object, so it
 * must stay in place while they are installed, and nested objects must end in reverse order.
 */
#include "desktop/support/recorded_prompts.h"

namespace desktop_test {

RecordedPrompts::RecordedPrompts() : old_(desktop::prompts()) {
    auto& p = desktop::prompts();
    p.information = [this](QWidget*, const QString& t, const QString& s) {
        shown.push_back({"information", t, s});
    };
    p.warning = [this](QWidget*, const QString& t, const QString& s) { shown.push_back({"warning", t, s}); };
    p.question = [this](QWidget*, const QString& t, const QString& s) {
        shown.push_back({"question", t, s});
        // Questions and choices draw on the same queue. With answers = {false}, the first is
        // refused and later ones are accepted.
        if (answers.empty()) return true;
        bool a = answers.front();
        answers.pop_front();
        return a;
    };
    p.choice = [this](QWidget*, const QString& t, const QString& s, const QString& info, const QString&,
                      const QString&) {
        shown.push_back({"choice", t, s + "\n" + info});
        if (answers.empty()) return true;
        bool a = answers.front();
        answers.pop_front();
        return a;
    };
    p.password = [this](QWidget*, const QString& t, const QString& s, const QString&) {
        shown.push_back({"password", t, s});
        if (passwords.empty()) return std::optional<QString>();
        auto a = passwords.front();
        passwords.pop_front();
        return a;
    };
    p.save_file = [this](QWidget*, const QString&, const QString& start, const QString&,
                         const QString& selected) {
        // Not added to `shown`; a later save dialog overwrites these fields and gets the same
        // answer.
        save_start = start;
        save_selected_filter = selected;
        return save_answer;
    };
    p.open_url = [this](const QUrl& url) { opened.push_back(url); };
}

RecordedPrompts::~RecordedPrompts() {
    desktop::prompts() = old_;
}

// Keeps the order of showing, so index 0 is the oldest prompt of that kind.
QStringList RecordedPrompts::texts(const QString& kind) const {
    QStringList out;
    for (const auto& s : shown) {
        if (s.kind == kind) out << s.text;
    }
    return out;
}

}  // namespace desktop_test
