// Telegram sign-in: the QR way first (through TelegramQrAuthDialog), and the
// code way as the fallback inside this dialog: a login code sent by Telegram,
// then the two-step password when the account has one.
//
// Each sign-in step runs on its own short-lived worker thread and comes back
// through a queued signal; the password prompt is the one place a worker
// waits for the GUI thread (see password_request.h). No password is written
// anywhere: it lives in the field while the dialog is open.
#pragma once

#include "app/environment.h"
#include "desktop/password_request.h"

#include <functional>

#include <QDialog>
#include <QMetaType>
#include <QString>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace desktop {

// What a code-way step answered, from either of its result records.
struct AuthStepResult {
    bool ok = false;
    bool needsPassword = false;
    QString phoneCodeHash;
    bool nextDelivery = false;
    QString message;
};

class TelegramAuthDialog : public QDialog {
    Q_OBJECT
  public:
    explicit TelegramAuthDialog(QWidget* parent = nullptr,
                                app::EnvLocations where = app::current_env_locations());

    void request_code();
    void resend_code();
    void confirm_code();
    void open_qr();
    void _set_busy(bool busy);
    bool busy() const { return _busy; }

    QString phone_code_hash;
    bool can_resend_code = false;

  Q_SIGNALS:
    void worker_finished(const QString& action, const desktop::AuthStepResult& result);
    void password_requested(const desktop::PasswordRequestPtr& request);

  private:
    void _run_worker(const QString& action, std::function<AuthStepResult()> operation);
    void _handle_worker_result(const QString& action, const AuthStepResult& result);
    void _ask_code_2fa_password(const PasswordRequestPtr& request);
    void show_password_row(bool shown);
    void reset_for_new_code();

    app::EnvLocations where_;
    bool _busy = false;
    bool password_row_ = false;
    QLabel* status_label_ = nullptr;
    QPushButton* qr_button_ = nullptr;
    QLineEdit* code_edit_ = nullptr;
    QLabel* password_caption_ = nullptr;
    QLineEdit* password_edit_ = nullptr;
    QPushButton* request_button_ = nullptr;
    QPushButton* resend_button_ = nullptr;
    QPushButton* confirm_button_ = nullptr;
    QPushButton* close_button_ = nullptr;
};

}  // namespace desktop

Q_DECLARE_METATYPE(desktop::AuthStepResult)
