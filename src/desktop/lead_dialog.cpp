#include "desktop/lead_dialog.h"
#include "desktop/qt_text.h"

#include "desktop/results_texts.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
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

QPlainTextEdit* _text_tab(QTabWidget* tabs, const QString& title, const QString& text) {
    auto* page = new QWidget(tabs);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(8, 8, 8, 8);
    auto* edit = new QPlainTextEdit(page);
    edit->setReadOnly(true);
    edit->setMinimumHeight(240);
    edit->setPlainText(text);
    layout->addWidget(edit);
    tabs->addTab(page, title);
    return edit;
}

}  // namespace

LeadDialog::LeadDialog(const store::LeadCard& lead, QWidget* parent) : QDialog(parent) {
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
    name_label = new QLabel(lead.name.empty() ? QString("Без имени") : q(lead.name), this);
    name_label->setObjectName("pageTitle");
    name_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    username_label = new QLabel(or_dash(lead.username), this);
    username_label->setProperty("role", "mutedText");
    username_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    who->addWidget(name_label);
    who->addWidget(username_label);
    header->addLayout(who, 1);
    badge = new QLabel(lead.qualityLabel.empty() ? QString("Не проверен") : q(lead.qualityLabel), this);
    badge->setObjectName("leadBadge");
    header->addWidget(badge, 0, Qt::AlignTop);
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
    grid->addWidget(_caption("Почему подходит", summary), 1, 0);
    reason_label =
        _value(lead.reason.empty() ? QString("Причина пока не определена") : q(lead.reason), summary);
    reason_label->setObjectName("leadReason");
    grid->addWidget(reason_label, 1, 1, 1, 5);
    for (int c : {1, 3, 5}) grid->setColumnStretch(c, 1);
    layout->addWidget(summary);

    tabs = new QTabWidget(this);
    QString message = q(lead.fullMessage);
    if (message.isEmpty()) message = q(lead.message);
    if (message.isEmpty()) message = "Фраза не сохранена.";
    message_text = _text_tab(tabs, "Фраза человека", message);
    context_text = _text_tab(tabs, "Контекст поста", _format_context(q(lead.context)));
    reasoning_text =
        _text_tab(tabs, "Объяснение ИИ",
                  lead.aiReasoning.empty() ? QString("Объяснение пока не сохранено.") : q(lead.aiReasoning));
    layout->addWidget(tabs, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* close = new QPushButton("Закрыть", this);
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    // At the larger interface scales the content needs more than the usual
    // size; the dialog grows instead of squeezing its rows over each other.
    ensurePolished();
    resize(QSize(860, 560).expandedTo(QDialog::layout()->minimumSize()));
}

}  // namespace desktop
