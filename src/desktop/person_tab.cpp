#include "desktop/person_tab.h"
#include "desktop/qt_text.h"

#include "desktop/prompts.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace desktop {
namespace {

QString esc(const std::string& s) {
    return q(s).toHtmlEscaped();
}

struct Entry {
    std::string stored;
    QString html;
};

}  // namespace

QString person_timeline_html(const store::PersonCard& card) {
    std::vector<Entry> entries;
    for (const auto& ev : card.events)
        entries.push_back({ev.stored_time, "<p><b>" + esc(ev.time) + "</b> · " + esc(ev.text) + "</p>"});
    for (const auto& e : card.evidence) {
        QString where = e.channel.empty() ? esc(e.channel_username) : esc(e.channel);
        if (!e.channel.empty() && !e.channel_username.empty()) where += " (" + esc(e.channel_username) + ")";
        if (where.isEmpty()) where = "канал не указан";
        QString head = "<b>" + esc(e.time) + "</b> · " + where;
        if (e.post_id) head += QString(" · пост %1").arg(*e.post_id);
        if (e.run_id) {
            head += QString(" · запуск №%1").arg(*e.run_id);
            if (!e.run_title.empty()) head += " «" + esc(e.run_title) + "»";
        }
        QString score = e.score ? QString("Оценка %1").arg(*e.score) : QString("Не проверен");
        QString html = "<p>" + head + "<br>" + esc(e.source_label) + ": «" + esc(e.text) + "»<br>" + score +
                       " — " + esc(e.reason);
        if (!e.link.empty()) html += " · <a href=\"" + esc(e.link) + "\">Открыть в Telegram</a>";
        entries.push_back({e.stored_time, html + "</p>"});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.stored > b.stored; });
    QString out;
    for (const auto& e : entries) out += e.html;
    return out.isEmpty() ? QString("<p>Пока ничего нет.</p>") : out;
}

PersonTab::PersonTab(std::filesystem::path db, store::PersonCard card, QWidget* parent)
    : QWidget(parent), db_(std::move(db)), card_(std::move(card)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(12);

    auto* left = new QVBoxLayout;
    auto* form = new QFormLayout;
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    status_ = new QComboBox(this);
    for (const auto& s : store::person_statuses()) status_->addItem(q(s.label), q(s.key));
    form->addRow("Статус", status_);
    score_ = new QSpinBox(this);
    score_->setRange(-1, 100);
    score_->setSpecialValueText("оценка ИИ");
    score_->setToolTip("Своя оценка от 0 до 100 заменяет оценку ИИ в списках и экспорте");
    form->addRow("Своя оценка", score_);
    reason_ = new QLineEdit(this);
    reason_->setPlaceholderText("Почему такая оценка");
    form->addRow("Причина", reason_);
    note_ = new QPlainTextEdit(this);
    note_->setTabChangesFocus(true);
    note_->setPlaceholderText("Что важно помнить об этом человеке");
    note_->setMinimumHeight(90);
    form->addRow("Заметка", note_);
    usernames_ = new QLabel(this);
    usernames_->setWordWrap(true);
    usernames_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow("Имена", usernames_);
    left->addLayout(form);
    auto* buttons = new QHBoxLayout;
    save_button_ = new QPushButton("Сохранить", this);
    save_button_->setDefault(false);
    forget_button_ = new QPushButton("Забыть человека", this);
    forget_button_->setToolTip("Удалить всё, что о нём сохранено, и больше не собирать");
    buttons->addWidget(save_button_);
    buttons->addStretch(1);
    buttons->addWidget(forget_button_);
    left->addLayout(buttons);
    saved_ = new QLabel(this);
    saved_->setProperty("role", "mutedText");
    saved_->setWordWrap(true);
    left->addWidget(saved_);
    left->addStretch(1);
    layout->addLayout(left, 2);

    timeline_ = new QTextBrowser(this);
    timeline_->setOpenLinks(false);
    timeline_->setMinimumHeight(200);
    connect(timeline_, &QTextBrowser::anchorClicked, this, [](const QUrl& url) { prompts().open_url(url); });
    auto* right = new QVBoxLayout;
    auto* caption = new QLabel("Где встречался и что решено", this);
    caption->setProperty("role", "mutedText");
    right->addWidget(caption);
    right->addWidget(timeline_, 1);
    layout->addLayout(right, 3);

    status_->setObjectName("personStatus");
    score_->setObjectName("personScore");
    reason_->setObjectName("personScoreReason");
    note_->setObjectName("personNote");
    usernames_->setObjectName("personUsernames");
    timeline_->setObjectName("personTimeline");
    save_button_->setObjectName("personSave");
    forget_button_->setObjectName("personForget");
    saved_->setObjectName("personSaved");
    connect(save_button_, &QPushButton::clicked, this, [this] { save(); });
    connect(forget_button_, &QPushButton::clicked, this, [this] { forget(); });
    show_card();
}

void PersonTab::show_card() {
    const int i = status_->findData(q(card_.status));
    status_->setCurrentIndex(i >= 0 ? i : 0);
    note_->setPlainText(q(card_.note));
    score_->setValue(card_.manual_score ? static_cast<int>(*card_.manual_score) : -1);
    reason_->setText(q(card_.manual_reason));
    QStringList names;
    for (const auto& u : card_.usernames) names << q(u);
    QString seen = names.isEmpty() ? QString("—") : names.join(", ");
    QStringList runs;
    for (const auto id : card_.runs) runs << QString("№%1").arg(id);
    seen += QString("\nЗапуски: %1 · находок: %2")
                .arg(runs.isEmpty() ? "—" : runs.join(", "))
                .arg(card_.evidence.size());
    usernames_->setText(seen);
    timeline_->setHtml(person_timeline_html(card_));
}

void PersonTab::reload() {
    try {
        if (auto fresh = store::person_card(db_, card_.user_id)) card_ = std::move(*fresh);
    } catch (const std::exception&) {
        return;
    }
    show_card();
}

void PersonTab::save() {
    try {
        const std::string status = status_->currentData().toString().toStdString();
        if (status != card_.status) store::set_person_status({card_.user_id}, status);
        const std::string note = note_->toPlainText().toStdString();
        if (note != card_.note) store::set_person_note(card_.user_id, note);
        const std::optional<std::int64_t> score =
            score_->value() < 0 ? std::nullopt : std::optional<std::int64_t>(score_->value());
        const std::string reason = reason_->text().trimmed().toStdString();
        if (score != card_.manual_score || (score && reason != card_.manual_reason))
            store::set_person_score(card_.user_id, score, reason);
    } catch (const std::exception& e) {
        prompts().warning(this, "Карточка контакта", "Не удалось сохранить:\n" + q(e.what()));
        return;
    }
    reload();
    saved_->setText("Сохранено");
    Q_EMIT changed();
}

void PersonTab::forget() {
    const QString who = card_.username == "—" ? q(card_.name) : q(card_.username);
    if (!prompts().question(this, "Забыть человека?",
                            "Удалить всё, что сохранено о " + who +
                                ": лиды, фразы, заметку и историю? Его больше не будут собирать.\n"
                                "Отменить это нельзя."))
        return;
    try {
        store::forget_person(card_.user_id);
    } catch (const std::exception& e) {
        prompts().warning(this, "Карточка контакта", "Не удалось удалить данные:\n" + q(e.what()));
        return;
    }
    Q_EMIT forgotten();
}

}  // namespace desktop
