#include "desktop/settings_page.h"

#include "desktop/ai_prices_box.h"
#include "desktop/flow_layout.h"
#include "desktop/off_gui.h"
#include "desktop/qt_text.h"
#include "desktop/search_page.h"
#include "desktop/table_columns.h"

#include "app/keywords.h"
#include "desktop/prompts.h"
#include "desktop/telegram_auth_dialog.h"
#include "desktop/zentrik_window.h"
#include "mtproto/net/proxy.h"
#include "scoring/ai_providers.h"
#include "telegram/account_health.h"
#include "telegram/flood_texts.h"
#include "telegram/telegram_proxy.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QVBoxLayout>

#include <exception>

namespace desktop {
namespace {

// The account's health in a few plain lines; the advice last.
std::string account_health_text(const telegram::AccountHealth& h) {
    std::string out;
    auto line = [&out](const std::string& text) { out += (out.empty() ? "" : "\n") + text; };
    if (h.session_valid) {
        line("Сессия: DC " + std::to_string(h.data_centre) +
             (h.session_days ? ", используется не меньше " + std::to_string(*h.session_days) + " дн." : ""));
        line("Поиск каналов по имени сегодня: " + std::to_string(h.resolutions_today) + " из " +
             std::to_string(h.resolution_budget));
        if (h.post_searches_left)
            line("Поиск по хэштегам: осталось " + std::to_string(*h.post_searches_left) + " из " +
                 std::to_string(h.post_searches_daily.value_or(0)) +
                 (h.post_searches_refill.empty() ? "" : " до " + h.post_searches_refill));
        for (const auto& m : h.methods)
            line("Ожидание: " + m.activity + " — " +
                 telegram::wait_duration_text(std::chrono::seconds(m.last_wait)) + " в " +
                 m.last_at.substr(11) +
                 (m.left > 0 ? ", ещё " + telegram::wait_duration_text(std::chrono::seconds(m.left)) : ""));
    }
    for (const auto& a : h.advice) line(a);
    return out;
}

std::string s(const QString& text) {
    return text.toStdString();
}

QString keywords_text() {
    QStringList lines;
    try {
        for (const auto& k : app::get_keywords()) lines << q(k);
    } catch (const std::exception&) {
        // A damaged chats.yaml shows as an empty list; the readiness row says so.
    }
    return lines.join("\n");
}

// The base URL field holds only an override: the provider's own default is
// shown as the placeholder, so saving an untouched field keeps following it.
bool provider_uses_base_url(const QString& provider) {
    return provider != "yandex" && provider != "gigachat";
}

}  // namespace

SettingsPageView::SettingsPageView(Hooks hooks, QWidget* parent)
    : SettingsPage(parent), hooks_(std::move(hooks)) {
    qRegisterMetaType<scoring::AiCheck>();
    if (!hooks_.show_status) hooks_.show_status = [](const QString&, int) {};
    if (!hooks_.last_check) hooks_.last_check = [] { return std::optional<telegram::ConnectionCheck>(); };
    if (!hooks_.forget_check) hooks_.forget_check = [] {};
    if (!hooks_.start_check) hooks_.start_check = [] {};
    if (!hooks_.readiness) hooks_.readiness = [] { return run::readiness(); };
    if (!hooks_.set_search_keywords) hooks_.set_search_keywords = [](const QString&) {};
    if (!hooks_.show_help_dialog) hooks_.show_help_dialog = [] {};
    if (!hooks_.apply_row_heights) {
        hooks_.apply_row_heights = [](QTableWidget* t) {
            t->verticalHeader()->setDefaultSectionSize(34);
            for (int r = 0; r < t->rowCount(); ++r) t->setRowHeight(r, 34);
        };
    }
    if (!hooks_.run_sign_in) {
        hooks_.run_sign_in = [](QWidget* parent_widget) {
            TelegramAuthDialog dialog(parent_widget);
            return dialog.exec() == QDialog::Accepted;
        };
    }

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(18, 16, 18, 16);
    row->setSpacing(14);
    auto* left = new QVBoxLayout;
    auto* right = new QVBoxLayout;
    // The readiness table's comment needs room of its own on a small screen.
    row->addLayout(left, 3);
    row->addLayout(right, 2);

    auto* title_row = new QHBoxLayout;
    auto* title = new QLabel("Настройки", this);
    title->setObjectName("pageTitle");
    auto* help = new QPushButton("Помощь по подключению", this);
    connect(help, &QPushButton::clicked, this, [this] { hooks_.show_help_dialog(); });
    title_row->addWidget(title);
    title_row->addStretch(1);
    title_row->addWidget(help);
    left->addLayout(title_row);

    auto* telegram_box = new QGroupBox("Telegram-аккаунт", this);
    auto* form = new QFormLayout(telegram_box);
    status_label_ = new QLabel("Проверяем", telegram_box);
    api_id_edit_ = new QLineEdit(telegram_box);
    phone_edit_ = new QLineEdit(telegram_box);
    api_hash_edit_ = new QLineEdit(telegram_box);
    api_hash_edit_->setEchoMode(QLineEdit::Password);
    api_hash_edit_->setPlaceholderText("API Hash");
    session_label_ = new QLabel(telegram_box);
    session_label_->setWordWrap(true);
    auto* buttons = new QHBoxLayout;
    save_telegram_button_ = new QPushButton("Сохранить Telegram", telegram_box);
    authorize_button_ = new QPushButton("Авторизовать / переавторизовать", telegram_box);
    authorize_button_->setProperty("role", "primaryButton");
    buttons->addWidget(save_telegram_button_);
    buttons->addWidget(authorize_button_);
    buttons->addStretch(1);
    form->addRow("Статус:", status_label_);
    form->addRow("API ID:", api_id_edit_);
    form->addRow("Телефон:", phone_edit_);
    form->addRow("API Hash:", api_hash_edit_);
    form->addRow("Сессия:", session_label_);
    form->addRow(buttons);
    auto* proxy_row = new QHBoxLayout;
    proxy_edit_ = new QLineEdit(telegram_box);
    proxy_save_button_ = new QPushButton("Сохранить прокси", telegram_box);
    proxy_clear_button_ = new QPushButton("Убрать прокси", telegram_box);
    proxy_check_button_ = new QPushButton("Проверить прокси", telegram_box);
    // The field takes the row; its buttons go under it (wrapping in a narrow page).
    proxy_row->addWidget(proxy_edit_, 1);
    auto* proxy_buttons_row = new QWidget(telegram_box);
    auto* proxy_buttons = new FlowLayout(proxy_buttons_row);
    proxy_buttons->addWidget(proxy_save_button_);
    proxy_buttons->addWidget(proxy_clear_button_);
    proxy_buttons->addWidget(proxy_check_button_);
    proxy_status_label_ = new QLabel(telegram_box);
    proxy_status_label_->setProperty("role", "mutedText");
    proxy_status_label_->setWordWrap(true);
    form->addRow("Прокси:", proxy_row);
    form->addRow(QString(), proxy_buttons_row);
    form->addRow(QString(), proxy_status_label_);
    telegram_form_ = form;
    connect(proxy_save_button_, &QPushButton::clicked, this, [this] { save_proxy(); });
    connect(proxy_clear_button_, &QPushButton::clicked, this, [this] { clear_proxy(); });
    connect(proxy_check_button_, &QPushButton::clicked, this, [this] { check_proxy_background(); });
    show_proxy_status({});
    connect(this, &SettingsPageView::proxy_check_finished, this, [this](bool ok, const QString& message) {
        refresh_settings();
        show_proxy_status(message);
        hooks_.show_status(message, ok ? 4000 : 6000);
    });
    left->addWidget(telegram_box);
    connect(save_telegram_button_, &QPushButton::clicked, this, [this] { save_telegram(); });
    connect(authorize_button_, &QPushButton::clicked, this, [this] { authorize_telegram(); });

    auto* ai_box = new QGroupBox("ИИ-анализ", this);
    auto* ai_form = ai_form_ = new QFormLayout(ai_box);
    ai_status_label_ = new QLabel(ai_box);
    ai_provider_combo_ = new QComboBox(ai_box);
    for (const auto& [key, label] : scoring::ai_provider_options())
        ai_provider_combo_->addItem(q(label), q(key));
    ai_key_caption_ = new QLabel("API ключ:", ai_box);
    ai_key_edit_ = new QLineEdit(ai_box);
    ai_key_edit_->setEchoMode(QLineEdit::Password);
    ai_base_url_caption_ = new QLabel("Base URL:", ai_box);
    ai_base_url_edit_ = new QLineEdit(ai_box);
    ai_folder_caption_ = new QLabel("ID каталога:", ai_box);
    ai_folder_edit_ = new QLineEdit(ai_box);
    ai_model_combo_ = new QComboBox(ai_box);
    ai_custom_model_edit_ = new QLineEdit(ai_box);
    ai_custom_model_edit_->setPlaceholderText("Точное имя модели");
    ai_model_help_ = new QLabel(ai_box);
    ai_model_help_->setProperty("role", "mutedText");
    ai_model_help_->setWordWrap(true);
    ai_message_label_ = new QLabel(ai_box);
    ai_message_label_->setWordWrap(true);
    auto* ai_buttons = new QHBoxLayout;
    ai_save_button_ = new QPushButton("Сохранить ИИ", ai_box);
    ai_check_button_ = new QPushButton("Проверить подключение", ai_box);
    ai_buttons->addWidget(ai_save_button_);
    ai_buttons->addWidget(ai_check_button_);
    ai_buttons->addStretch(1);
    ai_form->addRow("Статус:", ai_status_label_);
    ai_form->addRow("Сервис:", ai_provider_combo_);
    ai_form->addRow(ai_key_caption_, ai_key_edit_);
    ai_form->addRow(ai_base_url_caption_, ai_base_url_edit_);
    ai_form->addRow(ai_folder_caption_, ai_folder_edit_);
    ai_form->addRow("Модель:", ai_model_combo_);
    ai_form->addRow(QString(), ai_custom_model_edit_);
    ai_form->addRow(QString(), ai_model_help_);
    ai_form->addRow(QString(), ai_message_label_);
    ai_form->addRow(ai_buttons);
    left->addWidget(ai_box);
    left->addWidget(new AiPricesBox(this));
    left->addStretch(1);
    connect(ai_provider_combo_, &QComboBox::currentIndexChanged, this,
            [this] { _show_ai_provider(ai_provider_combo_->currentData().toString()); });
    connect(ai_model_combo_, &QComboBox::currentIndexChanged, this, [this] { sync_custom_model_row(); });
    connect(ai_save_button_, &QPushButton::clicked, this, [this] { save_ai(); });
    connect(ai_check_button_, &QPushButton::clicked, this, [this] { check_ai_background(); });

    auto* ready_title = new QLabel("Готовность", this);
    ready_title->setProperty("role", "sectionTitle");
    readiness_label_ = new QLabel("Проверяем", this);
    readiness_label_->setWordWrap(true);
    readiness_table_ = new QTableWidget(0, 3, this);
    readiness_table_->setObjectName("readinessTable");
    readiness_table_->setHorizontalHeaderLabels({"Раздел", "Статус", "Комментарий"});
    readiness_table_->verticalHeader()->setVisible(false);
    readiness_table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The 100 % interface's widths as preferred sizes, the comment the rest;
    // all three stay in view.
    fit_columns(readiness_table_, {{150, true}, {90, true}, {240, true}},
                [this] { return hooks_.ui_scale ? hooks_.ui_scale() : 1.0; });
    readiness_table_->setWordWrap(true);
    readiness_table_->setTabKeyNavigation(false);
    readiness_table_->setMinimumHeight(145);
    readiness_table_->setMaximumHeight(220);
    right->addWidget(ready_title);
    right->addWidget(readiness_label_);
    right->addWidget(readiness_table_);

    auto* health_box = new QGroupBox("Состояние аккаунта", this);
    auto* health = new QVBoxLayout(health_box);
    health_label_ = new QLabel(health_box);
    health_label_->setObjectName("accountHealthLabel");
    health_label_->setTextFormat(Qt::PlainText);
    health_label_->setWordWrap(true);
    health->addWidget(health_label_);
    right->addWidget(health_box);

    auto* keywords_box = new QGroupBox("Ключевые слова", this);
    auto* kw = new QVBoxLayout(keywords_box);
    kw->setContentsMargins(14, 14, 9, 16);
    kw->setSpacing(12);
    keywords_edit_ = new QPlainTextEdit(keywords_box);
    keywords_edit_->setMinimumHeight(160);
    keywords_edit_->setTabChangesFocus(true);
    save_keywords_button_ = new QPushButton("Сохранить ключевые слова", keywords_box);
    save_keywords_button_->setMinimumWidth(210);
    kw->addWidget(keywords_edit_, 1);
    kw->addWidget(save_keywords_button_, 0, Qt::AlignRight);
    right->addWidget(keywords_box, 1);
    connect(save_keywords_button_, &QPushButton::clicked, this, [this] { save_keywords_from_settings(); });

    status_label_->setObjectName("statusLabel");
    api_id_edit_->setObjectName("apiIdEdit");
    phone_edit_->setObjectName("phoneEdit");
    api_hash_edit_->setObjectName("apiHashEdit");
    session_label_->setObjectName("sessionLabel");
    proxy_edit_->setObjectName("proxyEdit");
    proxy_save_button_->setObjectName("proxySaveButton");
    proxy_clear_button_->setObjectName("proxyClearButton");
    proxy_check_button_->setObjectName("proxyCheckButton");
    proxy_status_label_->setObjectName("proxyStatusLabel");
    save_telegram_button_->setObjectName("saveTelegramButton");
    authorize_button_->setObjectName("authorizeButton");
    readiness_label_->setObjectName("readinessLabel");
    keywords_edit_->setObjectName("keywordsEdit");
    save_keywords_button_->setObjectName("saveKeywordsButton");
    ai_status_label_->setObjectName("aiStatusLabel");
    ai_provider_combo_->setObjectName("aiProviderCombo");
    ai_key_caption_->setObjectName("aiKeyCaption");
    ai_key_edit_->setObjectName("aiKeyEdit");
    ai_base_url_caption_->setObjectName("aiBaseUrlCaption");
    ai_base_url_edit_->setObjectName("aiBaseUrlEdit");
    ai_folder_caption_->setObjectName("aiFolderCaption");
    ai_folder_edit_->setObjectName("aiFolderEdit");
    ai_model_combo_->setObjectName("aiModelCombo");
    ai_custom_model_edit_->setObjectName("aiCustomModelEdit");
    ai_model_help_->setObjectName("aiModelHelp");
    ai_message_label_->setObjectName("aiMessageLabel");
    ai_save_button_->setObjectName("aiSaveButton");
    ai_check_button_->setObjectName("aiCheckButton");
    connect(this, &SettingsPageView::ai_check_finished, this, &SettingsPageView::apply_ai_check);
}

void SettingsPageView::refresh_settings() {
    const QString words = keywords_text();
    set_keywords_text(words.toStdString());
    hooks_.set_search_keywords(words);

    const telegram::TelegramSettings settings = telegram::telegram_settings(false);
    const std::optional<telegram::ConnectionCheck> check = hooks_.last_check();
    status_label_->setText(check && !check->statusLabel.empty() ? q(check->statusLabel)
                                                                : q(settings.statusLabel));
    api_id_edit_->setText(q(settings.apiId));
    phone_edit_->setText(q(settings.phone));
    api_hash_edit_->setPlaceholderText(settings.apiHashPreview.empty() ? QString("API Hash")
                                                                       : q(settings.apiHashPreview));
    if (check && !check->message.empty()) {
        session_label_->setText(q(check->message));
    } else {
        session_label_->setText(settings.sessionValid ? "подтверждена" : "нужна авторизация");
    }

    const run::Readiness ready = hooks_.readiness();
    const auto items = _connection_readiness_items(ready.items);
    bool ok = true;
    for (const auto& item : items) ok = ok && (!item.required || item.ok);
    readiness_label_->setText(ok ? "Можно запускать поиск" : "Нужно завершить настройку");

    // The AI row is shown for what it tells the user, not counted in the
    // summary: a search may start without it, so the summary stays what the
    // search page decides by.
    auto shown = items;
    telegram::ReadinessItem ai;
    const scoring::ReadinessItem ai_item = scoring::ai_readiness_item();
    ai.name = ai_item.name;
    ai.ok = ai_item.ok;
    ai.required = ai_item.required;
    ai.text = ai_item.text;
    if (_last_ai_check) {
        ai.ok = _last_ai_check->ok;
        if (!_last_ai_check->message.empty()) ai.text = _last_ai_check->message;
    }
    shown.push_back(ai);

    readiness_table_->setRowCount(static_cast<int>(shown.size()));
    for (int r = 0; r < static_cast<int>(shown.size()); ++r) {
        const auto& item = shown[static_cast<std::size_t>(r)];
        auto* state = new QTableWidgetItem(item.ok ? "Готово" : "Нужно настроить");
        state->setTextAlignment(Qt::AlignCenter);
        state->setToolTip(state->text());
        readiness_table_->setItem(r, 0, new QTableWidgetItem(q(item.name)));
        readiness_table_->setItem(r, 1, state);
        auto* text = new QTableWidgetItem(q(item.text));
        text->setToolTip(q(item.text));
        readiness_table_->setItem(r, 2, text);
    }
    hooks_.apply_row_heights(readiness_table_);
    health_label_->setText(q(account_health_text(telegram::account_health())));
    refresh_proxy();
    refresh_ai();
}

void SettingsPageView::refresh_proxy() {
    // The field stays empty, as the API hash does: the value may carry a
    // password or an MTProxy secret, and describe() shows neither.
    proxy_edit_->clear();
    bool set = false;
    try {
        if (const auto proxy = telegram::telegram_proxy()) {
            set = true;
            proxy_edit_->setPlaceholderText("Сейчас: " + q(proxy->describe()));
        } else {
            proxy_edit_->setPlaceholderText(
                "Не задан: socks5://хост:порт, http://хост:порт или ссылка MTProxy");
        }
    } catch (const std::exception&) {
        set = true;
        proxy_edit_->setPlaceholderText("Сохраненное значение не распознано");
    }
    proxy_clear_button_->setEnabled(set);
    proxy_check_button_->setEnabled(set);
}

void SettingsPageView::show_proxy_status(const QString& text) {
    proxy_status_label_->setText(text);
    telegram_form_->setRowVisible(proxy_status_label_, !text.isEmpty());
}

void SettingsPageView::save_proxy() {
    const QString text = proxy_edit_->text().trimmed();
    if (text.isEmpty()) {
        prompts().warning(this, "Telegram", "Вставьте адрес прокси.");
        return;
    }
    std::string shown;
    try {
        shown = mtproto::net::parse_proxy(s(text)).describe();
        app::save_settings_env({{mtproto::net::PROXY_KEY, s(text)}});
    } catch (const std::exception& e) {
        prompts().warning(this, "Telegram", QString::fromUtf8(e.what()));
        return;
    }
    show_proxy_status({});
    refresh_settings();
    hooks_.show_status("Прокси сохранен: " + q(shown), 4000);
}

// After the write, refresh_settings lets refresh_proxy read the value again and set the buttons to
// match; a failed write returns early and keeps the page as it was.
void SettingsPageView::clear_proxy() {
    try {
        app::save_settings_env({{mtproto::net::PROXY_KEY, ""}});
    } catch (const std::exception& e) {
        prompts().warning(this, "Telegram", QString::fromUtf8(e.what()));
        return;
    }
    show_proxy_status({});
    refresh_settings();
    hooks_.show_status("Прокси убран: Telegram подключается напрямую", 4000);
}

void SettingsPageView::check_proxy_background() {
    proxy_check_button_->setEnabled(false);
    show_proxy_status("Проверяем прокси...");
    run_off_gui(
        this, [] { return telegram::check_proxy(); },
        [this](OffGuiResult<telegram::ProxyCheck> result) {
            Q_EMIT proxy_check_finished(result.ok && result.value.ok,
                                        result.ok ? q(result.value.message) : result.message);
        });
}

// Works on its own copy of the items. With no check known they come back as they are; otherwise a
// row named exactly "Telegram" takes the check's state, and its text too if the check has one.
std::vector<telegram::ReadinessItem> SettingsPageView::_connection_readiness_items(
    std::vector<telegram::ReadinessItem> items) const {
    const auto check = hooks_.last_check();
    if (!check) return items;
    for (auto& item : items) {
        if (item.name != "Telegram") continue;
        item.ok = check->ok;
        if (!check->message.empty()) item.text = check->message;
    }
    return items;
}

void SettingsPageView::show_connection_check_started() {
    status_label_->setText("Проверяем Telegram");
    session_label_->setText("Проверяем сессию Telegram...");
}

void SettingsPageView::set_keywords_text(const std::string& text) {
    if (!keywords_edit_->hasFocus()) keywords_edit_->setPlainText(q(text));
}

void SettingsPageView::save_keywords_from_settings() {
    std::vector<std::string> words;
    for (const QString& line : keywords_edit_->toPlainText().split('\n')) {
        const QString t = line.trimmed();
        if (!t.isEmpty()) words.push_back(s(t));
    }
    std::vector<std::string> stored;
    try {
        stored = app::set_keywords(words);
    } catch (const std::exception& e) {
        prompts().warning(this, "Ключевые слова", QString::fromUtf8(e.what()));
        return;
    }
    QStringList lines;
    for (const auto& k : stored) lines << q(k);
    hooks_.set_search_keywords(lines.join("\n"));
    refresh_settings();
    hooks_.show_status("Сохранено ключевых слов: " + QString::number(stored.size()), 3000);
}

void SettingsPageView::save_telegram() {
    telegram::TelegramCredentialsPayload payload;
    payload.apiId = s(api_id_edit_->text().trimmed());
    payload.apiHash = s(api_hash_edit_->text().trimmed());
    payload.phone = s(phone_edit_->text().trimmed());
    try {
        telegram::save_telegram_settings(payload);
    } catch (const std::exception& e) {
        prompts().warning(this, "Telegram", QString::fromUtf8(e.what()));
        return;
    }
    api_hash_edit_->clear();
    refresh_settings();
    prompts().information(this, "Telegram", "Данные Telegram сохранены.");
}

void SettingsPageView::authorize_telegram() {
    try {
        if (!telegram::telegram_settings(false).canAuthorize) {
            prompts().warning(this, "Telegram", "Сначала сохраните API ID, API Hash и номер телефона.");
            return;
        }
        // A sign-in opened and closed without finishing may still have
        // removed the old session (a new sign-in starts from nothing): the
        // page checks again whatever the dialog answered.
        hooks_.run_sign_in(this);
        hooks_.forget_check();
        refresh_settings();
        hooks_.start_check();
    } catch (const std::exception& e) {
        prompts().warning(this, "Telegram", QString::fromUtf8(e.what()));
    }
}

void SettingsPageView::refresh_ai() {
    const scoring::AiSettings ai = scoring::ai_settings(false);
    ai_key_preview_ = q(ai.apiKeyPreview);
    ai_status_label_->setText(_last_ai_check ? q(_last_ai_check->statusLabel) : q(ai.statusLabel));
    ai_message_label_->setText(_last_ai_check ? q(_last_ai_check->message) : q(ai.message));
    {
        const QSignalBlocker block(ai_provider_combo_);
        ai_provider_combo_->setCurrentIndex(std::max(0, ai_provider_combo_->findData(q(ai.provider))));
    }
    ai_key_edit_->clear();
    const QString provider = q(ai.provider);
    const QString default_url = q(scoring::provider_default_base_url(ai.provider));
    ai_base_url_edit_->setText(q(ai.baseUrl) == default_url ? QString() : q(ai.baseUrl));
    ai_folder_edit_->setText(q(ai.folderId));
    QString model = q(ai.model);
    // YandexGPT's stored model may carry its folder ("gpt://{folder}/…").
    const QString folder_prefix = "gpt://" + q(ai.folderId) + "/";
    if (provider == "yandex" && model.startsWith(folder_prefix)) model = model.mid(folder_prefix.size());
    _show_ai_provider(provider, model);
}

void SettingsPageView::_show_ai_provider(const QString& provider, const QString& model) {
    const scoring::AiProvider details = scoring::ai_provider_details(s(provider));
    ai_key_caption_->setText(q(details.key_label) + ":");
    // One key is stored whatever the service: an empty field keeps it.
    ai_key_edit_->setPlaceholderText(ai_key_preview_.isEmpty() ? q(details.key_label) : ai_key_preview_);
    const bool url = provider_uses_base_url(provider);
    ai_form_->setRowVisible(ai_base_url_edit_, url);
    ai_base_url_edit_->setPlaceholderText(details.base_url.empty() ? QString("https://…/v1")
                                                                   : q(details.base_url));
    ai_form_->setRowVisible(ai_folder_edit_, provider == "yandex");
    ai_model_help_->setText(q(details.model_help));
    {
        const QSignalBlocker block(ai_model_combo_);
        ai_model_combo_->clear();
        for (const auto& m : scoring::ai_model_options(s(provider)))
            ai_model_combo_->addItem(q(m.label), q(m.id));
        int index = model.isEmpty() ? 0 : ai_model_combo_->findData(model);
        if (index < 0) {
            index = ai_model_combo_->findData("custom");
            ai_custom_model_edit_->setText(model);
        } else {
            ai_custom_model_edit_->clear();
        }
        ai_model_combo_->setCurrentIndex(std::max(0, index));
    }
    sync_custom_model_row();
}

void SettingsPageView::sync_custom_model_row() {
    ai_form_->setRowVisible(ai_custom_model_edit_, ai_model_combo_->currentData().toString() == "custom");
}

void SettingsPageView::save_ai() {
    scoring::AiSettingsPayload payload;
    const QString provider = ai_provider_combo_->currentData().toString();
    payload.provider = s(provider);
    const QString key = ai_key_edit_->text().trimmed();
    if (!key.isEmpty()) payload.apiKey = s(key);
    payload.baseUrl =
        provider_uses_base_url(provider) ? s(ai_base_url_edit_->text().trimmed()) : std::string();
    payload.folderId = provider == "yandex" ? s(ai_folder_edit_->text().trimmed()) : std::string();
    const QString model = ai_model_combo_->currentData().toString();
    payload.model = s(model == "custom" ? ai_custom_model_edit_->text().trimmed() : model);
    try {
        scoring::save_ai_settings(payload);
    } catch (const std::exception& e) {
        prompts().warning(this, "ИИ-анализ", QString::fromUtf8(e.what()));
        return;
    }
    _last_ai_check.reset();
    ai_key_edit_->clear();
    refresh_settings();
    hooks_.show_status("Настройки ИИ сохранены", 3000);
}

void SettingsPageView::check_ai_background() {
    if (ai_check_running_) return;
    ai_check_running_ = true;
    ai_check_button_->setEnabled(false);
    ai_status_label_->setText("Проверяем ИИ");
    ai_message_label_->setText("Проверяем подключение к сервису ИИ...");
    run_off_gui(
        this, [] { return scoring::validate_ai_connection(true); },
        [this](OffGuiResult<scoring::AiCheck> result) {
            scoring::AiCheck record = std::move(result.value);
            if (!result.ok) {
                record.ok = false;
                record.status = "error";
                record.statusLabel = "ИИ требует проверки";
                record.message = scoring::short_error(result.message.toStdString());
            }
            Q_EMIT ai_check_finished(record);
        });
}

void SettingsPageView::apply_ai_check(const scoring::AiCheck& record) {
    ai_check_running_ = false;
    ai_check_button_->setEnabled(true);
    _last_ai_check = record;
    refresh_settings();
    hooks_.show_status("ИИ: " + q(record.statusLabel), record.ok ? 4000 : 6000);
}

SettingsPage* _create_settings_page(ZentrikQtWindow& window) {
    SettingsPageView::Hooks hooks;
    hooks.show_status = [&window](const QString& text, int ms) { window.show_status_message(text, ms); };
    hooks.set_search_keywords = [&window](const QString& text) {
        if (auto* search = window.search_page()) search->set_keywords_text(text.toStdString());
    };
    hooks.show_help_dialog = [&window] {
        if (window.help_page()) window.help_page()->show_help_dialog();
    };
    hooks.apply_row_heights = [&window](QTableWidget* table) { window.apply_row_heights(table); };
    hooks.last_check = [&window] { return window.last_telegram_check(); };
    hooks.forget_check = [&window] { window.set_last_telegram_check(std::nullopt); };
    hooks.start_check = [&window] { window.check_connections_background(); };
    hooks.readiness = [&window] { return window.driver().readiness(); };
    hooks.ui_scale = [&window] { return window.view_state().ui_scale; };
    auto* page = new SettingsPageView(std::move(hooks));
    for (auto* table : page->findChildren<QTableWidget*>()) window.register_table(table, TableKind::Data);
    return page;
}

}  // namespace desktop
