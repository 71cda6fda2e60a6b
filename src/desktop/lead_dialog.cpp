#include "desktop/lead_dialog.h"
#include "desktop/qt_text.h"

#include "desktop/person_tab.h"
#include "desktop/prompts.h"
#include "desktop/results_texts.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

namespace desktop {
namespace {

QString or_dash(const std::string& s) {
    return s.empty() ? QString("—") : q(s);
}

QLabel* _caption(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setProperty("role", "mutedText");
    return l;
}

QLabel* _value(const QString& text, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return l;
}

QPlainTextEdit* _text_tab(QTabWidget* tabs_, const QString& title, const QString& text) {
    auto* page = new QWidget(tabs_);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(8, 8, 8, 8);
    auto* edit = new QPlainTextEdit(page);
    edit->setReadOnly(true);
    edit->setTabChangesFocus(true);
    edit->setMinimumHeight(240);
    edit->setPlainText(text);
    layout->addWidget(edit);
    tabs_->addTab(page, title);
    return edit;
}

// "Канал: {title} (@username)" and the link of the comment when there is one.
QString channel_line(const store::LeadCard& lead) {
    QString channel = lead.channel.empty() ? q(lead.channelUsername) : q(lead.channel);
    if (channel.isEmpty()) channel = "не указан";
    QString line = "Канал: " + channel.toHtmlEscaped();
    if (!lead.channel.empty() && !lead.channelUsername.empty())
        line += " (" + q(lead.channelUsername).toHtmlEscaped() + ")";
    if (!lead.link.empty())
        line += " · <a href=\"" + q(lead.link).toHtmlEscaped() + "\">Открыть в Telegram</a>";
    return line;
}

}  // namespace

LeadDialog::LeadDialog(const store::LeadCard& lead, QWidget* parent, std::optional<store::PersonCard> person,
                       std::filesystem::path db)
    : QDialog(parent) {
    setWindowTitle("Карточка контакта");
    setModal(true);
    resize(860, 560);
    setMinimumSize(720, 460);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(8);

    auto* header = new QHBoxLayout;
    header->setSpacing(12);
    auto* who = new QVBoxLayout;
    name_label_ = new QLabel(lead.name.empty() ? QString("Без имени") : q(lead.name), this);
    name_label_->setObjectName("pageTitle");
    name_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    username_label_ = new QLabel(or_dash(lead.username), this);
    username_label_->setProperty("role", "mutedText");
    username_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    who->addWidget(name_label_);
    who->addWidget(username_label_);
    header->addLayout(who, 1);
    badge_ = new QLabel(lead.qualityLabel.empty() ? QString("Не проверен") : q(lead.qualityLabel), this);
    badge_->setObjectName("leadBadge");
    header->addWidget(badge_, 0, Qt::AlignTop);
    layout->addLayout(header);

    auto* summary = new QFrame(this);
    summary->setObjectName("leadSummary");
    auto* grid = new QGridLayout(summary);
    grid->setContentsMargins(12, 10, 12, 10);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(7);
    grid->addWidget(_caption("Состояние", summary), 0, 0);
    grid->addWidget(_value(or_dash(lead.stateLabel), summary), 0, 1);
    grid->addWidget(_caption("Источник", summary), 0, 2);
    grid->addWidget(_value(or_dash(lead.sourceLabel), summary), 0, 3);
    grid->addWidget(_caption("Дата", summary), 0, 4);
    grid->addWidget(_value(or_dash(lead.foundAt), summary), 0, 5);
    if (lead.aiScore) {
        badge_->setToolTip(QString("Своя оценка; ИИ оценил на %1").arg(*lead.aiScore));
        badge_->setText(badge_->text() + QString(" · ИИ %1").arg(*lead.aiScore));
    }
    grid->addWidget(_caption("Почему подходит", summary), 1, 0);
    reason_label_ =
        _value(lead.reason.empty() ? QString("Причина пока не определена") : q(lead.reason), summary);
    reason_label_->setObjectName("leadReason");
    grid->addWidget(reason_label_, 1, 1, 1, 5);
    for (int c : {1, 3, 5}) grid->setColumnStretch(c, 1);
    layout->addWidget(summary);

    tabs_ = new QTabWidget(this);
    QString message = q(lead.fullMessage);
    if (message.isEmpty()) message = q(lead.message);
    if (message.isEmpty()) message = "Фраза не сохранена.";
    message_text_ = _text_tab(tabs_, "Фраза человека", message);
    // Where the phrase was written, above it.
    auto* where = new QLabel(channel_line(lead), message_text_->parentWidget());
    where->setObjectName("leadChannel");
    where->setWordWrap(true);
    where->setTextFormat(Qt::RichText);
    where->setTextInteractionFlags(Qt::TextBrowserInteraction);
    where->setOpenExternalLinks(false);
    connect(where, &QLabel::linkActivated, this, [](const QString& url) { prompts().open_url(QUrl(url)); });
    static_cast<QVBoxLayout*>(message_text_->parentWidget()->layout())->insertWidget(0, where);
    context_text_ = _text_tab(tabs_, "Контекст поста", _format_context(q(lead.context)));
    reasoning_text_ =
        _text_tab(tabs_, "Объяснение ИИ",
                  lead.aiReasoning.empty() ? QString("Объяснение пока не сохранено.") : q(lead.aiReasoning));
    if (person) {
        auto* tab = new PersonTab(std::move(db), std::move(*person), tabs_);
        tab->setObjectName("personTab");
        tabs_->addTab(tab, "Человек");
        connect(tab, &PersonTab::changed, this, &LeadDialog::person_changed);
        connect(tab, &PersonTab::forgotten, this, [this] {
            Q_EMIT person_changed();
            accept();
        });
    }
    layout->addWidget(tabs_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close = new QPushButton("Закрыть", this);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    name_label_->setObjectName("nameLabel");
    username_label_->setObjectName("usernameLabel");
    badge_->setObjectName("badge");
    reason_label_->setObjectName("reasonLabel");
    tabs_->setObjectName("tabs");
    message_text_->setObjectName("messageText");
    context_text_->setObjectName("contextText");
    reasoning_text_->setObjectName("reasoningText");
    // At the larger interface scales the content needs more than the usual
    // size; the dialog grows instead of squeezing its rows over each other.
    ensurePolished();
    resize(QSize(860, 560).expandedTo(QDialog::layout()->minimumSize()));
}

}  // namespace desktop
