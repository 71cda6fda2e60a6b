// Telegram sign-in by a QR code scanned in the Telegram app on the phone,
// with the two-step password typed before scanning when the account has one.
//
// The QR operation runs on a worker thread for up to a few minutes. What the
// worker reads (the stop request and a copy of the password field) lives in
// a state shared with it, so closing the dialog never leaves the worker
// reading freed memory: closing requests a stop, the operation ends at its
// next stop test, and whatever it still reports is dropped.
#pragma once

#include "app/environment.h"
#include "desktop/password_request.h"
#include "telegram/qr_sign_in.h"

#include <map>
#include <memory>

#include <QDialog>
#include <QImage>
#include <QMetaType>
#include <QString>

class QFrame;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace desktop {

// The QR of `url` (error level H, smallest version, 12 px modules, a quiet
// border of 3 modules, #111827 on white) at 300 × 300 with the badge drawn
// over its centre.
QImage _qr_image(const QString& url);
void _draw_telegram_badge(QImage& image);

struct QrResult {
    bool ok = false;
    bool cancelled = false;
    QString message;
};

class TelegramQrAuthDialog : public QDialog {
    Q_OBJECT
  public:
    explicit TelegramQrAuthDialog(QWidget* parent = nullptr, bool force_reauth = false,
                                  app::EnvLocations where = app::current_env_locations());
    ~TelegramQrAuthDialog() override;

    void reject() override;
    void _set_qr_step(const QString& step);
    void _show_qr(const telegram::QrReport& report);
    void _ask_2fa_password(const PasswordRequestPtr& request);
    void _finish(const QrResult& result);

    bool stop_requested() const;
    const bool force_reauth;

  Q_SIGNALS:
    void qr_ready(const telegram::QrReport& report);
    void qr_finished(const desktop::QrResult& result);
    void qr_password_requested(const desktop::PasswordRequestPtr& request);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    struct Shared;
    void _run_worker();

    app::EnvLocations where_;
    std::shared_ptr<Shared> shared_;
    std::map<QString, QLabel*> step_labels_;  // each named "qrStep_<step>"
    bool _started = false;
    QLabel* status_label_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* qr_label_ = nullptr;
    QFrame* password_box_ = nullptr;
    QLabel* password_hint_ = nullptr;
    QLineEdit* password_edit_ = nullptr;
    QPushButton* close_button_ = nullptr;
};

}  // namespace desktop

Q_DECLARE_METATYPE(telegram::QrReport)
Q_DECLARE_METATYPE(desktop::QrResult)
