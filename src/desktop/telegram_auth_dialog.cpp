#include "desktop/telegram_auth_dialog.h"
#include "desktop/off_gui.h"
#include "desktop/qt_text.h"

#include "desktop/prompts.h"
#include "desktop/telegram_qr_dialog.h"
#include "telegram/code_sign_in.h"
#include "telegram/telegram_account.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

namespace desktop {
namespace {

// Brings a code request into the common record. A next delivery counts only when it is present and
// has a non-empty type; that alone decides whether a resend is offered.
AuthStepResult from_code(const telegram::CodeRequestResult& r) {
    return {r.ok, false, q(r.phoneCodeHash), r.nextDelivery.has_value() && !r.nextDelivery->type.empty(),
            q(r.message)};
}

// The hash stays empty here, which is harmless because the handler reads it only for the code and
// resend steps.
AuthStepResult from_sign_in(const telegram::SignInResult& r) {
    return {r.ok, r.needsPassword, {}, false, q(r.message)};
}

}  // namespace

TelegramAuthDialog::TelegramAuthDialog(QWidget* parent, app::EnvLocations where)
    : QDialog(parent), where_(std::move(where)) {
    qRegisterMetaType<AuthStepResult>();
    qRegisterMetaType<PasswordRequestPtr>();
    setWindowTitle("Авторизация Telegram");
    resize(840, 460);
    setMinimumSize(820, 440);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(26, 24, 26, 24);
    layout->setSpacing(16);

    auto* title = new QLabel("Подключение Telegram", this);
    title->setProperty("role", "sectionTitle");
    layout->addWidget(title);

    QString phone = "не указан";
    try {
        const auto settings = telegram::telegram_settings(false, where_);
        if (!settings.phone.empty()) phone = q(settings.phone);
    } catch (const std::exception&) {
    }
    status_label_ = new QLabel(
        "Основной способ подключения — QR-код. Если QR недоступен, можно запросить код на номер " + phone +
            ". Telegram сам выбирает доставку: приложение Telegram, SMS или звонок. Если сессия была "
            "отвязана в "
            "Telegram, войдите заново через QR.",
        this);
    status_label_->setWordWrap(true);
    layout->addWidget(status_label_);

    qr_button_ = new QPushButton("Войти заново через QR", this);
    qr_button_->setProperty("role", "primaryButton");
    qr_button_->setMinimumHeight(42);
    layout->addWidget(qr_button_);
    layout->addWidget(new QLabel("Запасной вход по коду", this));

    auto* form = new QFormLayout;
    code_edit_ = new QLineEdit(this);
    code_edit_->setPlaceholderText("Код из Telegram");
    code_edit_->setEnabled(false);
    password_caption_ = new QLabel("Пароль 2FA:", this);
    password_edit_ = new QLineEdit(this);
    password_edit_->setPlaceholderText("Пароль двухфакторной защиты");
    password_edit_->setEchoMode(QLineEdit::Password);
    form->addRow("Код:", code_edit_);
    form->addRow(password_caption_, password_edit_);
    layout->addLayout(form);
    show_password_row(false);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    request_button_ = new QPushButton("Получить код", this);
    resend_button_ = new QPushButton("Запросить повторно", this);
    resend_button_->setEnabled(false);
    confirm_button_ = new QPushButton("Подтвердить", this);
    confirm_button_->setEnabled(false);
    close_button_ = new QPushButton("Закрыть", this);
    buttons->addWidget(request_button_);
    buttons->addWidget(resend_button_);
    buttons->addWidget(confirm_button_);
    buttons->addStretch(1);
    buttons->addWidget(close_button_);
    layout->addLayout(buttons);

    auto* hint = new QLabel(
        "Если код не пришел, проверьте приложение Telegram на телефоне и других устройствах, а также чат "
        "Telegram. Если Telegram не предлагает SMS или звонок, используйте вход через QR.",
        this);
    hint->setWordWrap(true);
    hint->setProperty("role", "mutedText");
    layout->addWidget(hint);
    layout->addStretch(1);

    connect(qr_button_, &QPushButton::clicked, this, [this] { open_qr(); });
    connect(request_button_, &QPushButton::clicked, this, [this] { request_code(); });
    connect(resend_button_, &QPushButton::clicked, this, [this] { resend_code(); });
    connect(confirm_button_, &QPushButton::clicked, this, [this] { confirm_code(); });
    connect(close_button_, &QPushButton::clicked, this, &QDialog::reject);
    connect(code_edit_, &QLineEdit::returnPressed, this, [this] { confirm_code(); });
    connect(password_edit_, &QLineEdit::returnPressed, this, [this] { confirm_code(); });
    connect(this, &TelegramAuthDialog::worker_finished, this, &TelegramAuthDialog::_handle_worker_result);
    connect(this, &TelegramAuthDialog::password_requested, this, &TelegramAuthDialog::_ask_code_2fa_password);
    status_label_->setObjectName("statusLabel");
    qr_button_->setObjectName("qrButton");
    code_edit_->setObjectName("codeEdit");
    password_caption_->setObjectName("passwordCaption");
    password_edit_->setObjectName("passwordEdit");
    request_button_->setObjectName("requestButton");
    resend_button_->setObjectName("resendButton");
    confirm_button_->setObjectName("confirmButton");
    close_button_->setObjectName("closeButton");
    // At the larger interface scales the content needs more than the usual
    // size; the dialog grows instead of squeezing its rows over each other.
    ensurePolished();
    resize(QSize(840, 460).expandedTo(QDialog::layout()->minimumSize()));
}

void TelegramAuthDialog::show_password_row(bool shown) {
    password_row_ = shown;
    password_caption_->setVisible(shown);
    password_edit_->setVisible(shown);
}

void TelegramAuthDialog::reset_for_new_code() {
    phone_code_hash.clear();
    can_resend_code = false;
    code_edit_->clear();
    code_edit_->setEnabled(false);
    confirm_button_->setEnabled(false);
    resend_button_->setEnabled(false);
    password_edit_->clear();
    show_password_row(false);
    confirm_button_->setText("Подтвердить");
}

void TelegramAuthDialog::open_qr() {
    TelegramQrAuthDialog qr(this, true, where_);
    // A QR sign-in completes this dialog as well; closing the QR dialog leaves this one open for
    // the code way.
    if (qr.exec() == QDialog::Accepted) accept();
}

void TelegramAuthDialog::request_code() {
    if (_busy) return;
    // The old hash goes before the worker starts, so a failed request leaves no earlier code that
    // could still be confirmed, and _set_busy(false) enables the request button again.
    reset_for_new_code();
    _run_worker("code", [where = where_] { return from_code(telegram::request_telegram_login_code(where)); });
}

void TelegramAuthDialog::resend_code() {
    if (_busy || phone_code_hash.isEmpty() || !can_resend_code) return;
    // Hash and locations are copied into the operation, so the worker touches neither the dialog
    // nor its widgets.
    _run_worker("resend", [where = where_, hash = phone_code_hash.toStdString()] {
        return from_code(telegram::resend_telegram_login_code(hash, where));
    });
}

void TelegramAuthDialog::confirm_code() {
    if (_busy || phone_code_hash.isEmpty()) return;
    const QString code = code_edit_->text().trimmed();
    if (code.isEmpty()) {
        prompts().warning(this, "Telegram", "Введите код из Telegram.");
        return;
    }
    const QString password = password_edit_->text();
    if (password_row_ && password.trimmed().isEmpty()) {
        prompts().warning(this, "Telegram", "Введите пароль двухфакторной защиты Telegram.");
        password_edit_->setFocus();
        return;
    }
    QPointer<TelegramAuthDialog> self(this);
    // Runs on the worker: hands the question to the GUI thread and waits.
    telegram::PasswordCallback ask = [self](const std::string& prompt) -> std::optional<std::string> {
        auto request = std::make_shared<PasswordRequest>(q(prompt));
        if (!self) return std::string();
        QMetaObject::invokeMethod(
            qApp,
            [self, request] {
                AnswerOnExit release(request);
                if (self) Q_EMIT self->password_requested(request);
            },
            Qt::QueuedConnection);
        return request->wait();
    };
    _run_worker("confirm", [where = where_, hash = phone_code_hash.toStdString(), code = code.toStdString(),
                            password = password.toStdString(), ask] {
        return from_sign_in(telegram::complete_telegram_authorization(hash, code, password, ask, where));
    });
}

void TelegramAuthDialog::_run_worker(const QString& action, std::function<AuthStepResult()> operation) {
    if (_busy) return;
    _set_busy(true);
    run_off_gui(this, std::move(operation), [this, action](OffGuiResult<AuthStepResult> outcome) {
        AuthStepResult result = std::move(outcome.value);
        if (!outcome.ok) {
            result.ok = false;
            result.message = outcome.message;
        }
        Q_EMIT worker_finished(action, result);
    });
}

void TelegramAuthDialog::_ask_code_2fa_password(const PasswordRequestPtr& request) {
    AnswerOnExit release(request);
    show_password_row(true);
    status_label_->setText("Telegram принял код и просит пароль двухфакторной защиты.");
    const QString message = request->message.isEmpty()
                                ? QString("Введите пароль двухфакторной защиты Telegram.")
                                : request->message;
    const auto answer =
        prompts().password(this, "Пароль Telegram 2FA", message + "\n\nПароль не сохраняется в Zentrik.",
                           password_edit_->text());
    const QString password = answer.value_or(QString());
    if (answer && !password.trimmed().isEmpty()) {
        password_edit_->setText(password);
        status_label_->setText("Пароль введен. Завершаем авторизацию Telegram...");
    }
    request->answer(password.toStdString());
}

void TelegramAuthDialog::_handle_worker_result(const QString& action, const AuthStepResult& result) {
    _set_busy(false);
    if (action == "code" || action == "resend") {
        if (result.ok) {
            phone_code_hash = result.phoneCodeHash;
            can_resend_code = result.nextDelivery;
            QString status = result.message.isEmpty() ? QString("Код отправлен.") : result.message;
            code_edit_->setEnabled(true);
            confirm_button_->setEnabled(true);
            request_button_->setText("Получить новый код");
            request_button_->setEnabled(false);
            resend_button_->setEnabled(can_resend_code);
            if (!can_resend_code) {
                status +=
                    " Telegram не дал альтернативный способ доставки, поэтому повторный запрос недоступен.";
            }
            status_label_->setText(status);
            code_edit_->setFocus();
            return;
        }
        QString message = result.message.isEmpty() ? QString("Не удалось отправить код.") : result.message;
        if (action == "resend" && (message.contains("устар", Qt::CaseInsensitive) ||
                                   message.contains("expired", Qt::CaseInsensitive))) {
            reset_for_new_code();
            request_button_->setEnabled(true);
            message = "Код устарел. Нажмите «Получить новый код», но лучше после небольшой паузы.";
        }
        prompts().warning(this, "Telegram", message);
        status_label_->setText(message);
        return;
    }
    if (result.needsPassword) {
        show_password_row(true);
        password_edit_->setFocus();
        confirm_button_->setText("Подтвердить пароль");
        status_label_->setText(result.message.isEmpty() ? QString("Введите пароль двухфакторной защиты.")
                                                        : result.message);
        return;
    }
    if (result.ok) {
        prompts().information(this, "Telegram",
                              result.message.isEmpty() ? QString("Telegram подключен.") : result.message);
        accept();
        return;
    }
    const QString message =
        result.message.isEmpty() ? QString("Не удалось авторизовать Telegram.") : result.message;
    prompts().warning(this, "Telegram", message);
    status_label_->setText(message);
}

void TelegramAuthDialog::_set_busy(bool busy) {
    _busy = busy;
    const bool sent = !phone_code_hash.isEmpty();
    qr_button_->setEnabled(!busy);
    close_button_->setEnabled(!busy);
    request_button_->setEnabled(!busy && !sent);
    resend_button_->setEnabled(!busy && sent && can_resend_code);
    confirm_button_->setEnabled(!busy && sent);
    if (busy) {
        const bool with_password = password_row_ && !password_edit_->text().trimmed().isEmpty();
        status_label_->setText(with_password ? "Проверяем пароль двухфакторной защиты..."
                                             : "Ждем ответ Telegram...");
    }
}

}  // namespace desktop
