// The settings page: the Telegram credentials and sign-in entry, the
// readiness table, the account's health (its Telegram limits, read offline
// from the session), the keyword list and the AI service settings. The
// Telegram connection check is the window's (the page shows its last record
// and asks for a new one after a sign-in); the AI check is the page's own.
// Both run on short-lived worker threads, because they contact outside
// services and may take up to their time limits, and come back to the GUI
// thread through queued signals; a worker that finishes after its receiver is
// gone is ignored.
#pragma once

#include "desktop/pages.h"
#include "run/readiness.h"
#include "scoring/ai_account.h"
#include "telegram/telegram_account.h"

#include <functional>
#include <optional>
#include <vector>

#include <QMetaType>
#include <QString>
#include <QWidget>

class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;

namespace desktop {

class SettingsPageView : public SettingsPage {
    Q_OBJECT
  public:
    struct Hooks {
        std::function<void(const QString& text, int timeout_ms)> show_status;
        // The search page's keyword editor, left alone while it has focus.
        std::function<void(const QString& text)> set_search_keywords;
        std::function<void()> show_help_dialog;
        std::function<void(QTableWidget*)> apply_row_heights;
        // Opens the sign-in dialog modally; true when it was accepted.
        std::function<bool(QWidget* parent)> run_sign_in;
        // The window's last Telegram check, forgetting it, and a new
        // background check.
        std::function<std::optional<telegram::ConnectionCheck>()> last_check;
        std::function<void()> forget_check;
        std::function<void()> start_check;
        std::function<run::Readiness()> readiness;
        std::function<double()> ui_scale;  // 1.0 when empty
    };

    explicit SettingsPageView(Hooks hooks, QWidget* parent = nullptr);

    void refresh_settings() override;
    void show_connection_check_started() override;
    void set_keywords_text(const std::string& text) override;
    // Replaces the modal sign-in dialog (embedders, tests).
    void set_run_sign_in(std::function<bool(QWidget* parent)> run) { hooks_.run_sign_in = std::move(run); }
    void save_keywords_from_settings();
    void save_telegram();
    void authorize_telegram();
    std::vector<telegram::ReadinessItem> _connection_readiness_items(
        std::vector<telegram::ReadinessItem> items) const;

    // TELEGRAM_PROXY: saved only when it parses; the check runs on a worker.
    void save_proxy();
    void clear_proxy();
    void check_proxy_background();

    void save_ai();
    void check_ai_background();
    void apply_ai_check(const scoring::AiCheck& record);
    // Shows the fields of `provider` (its models, base URL and folder rows).
    void _show_ai_provider(const QString& provider, const QString& model = {});

    std::optional<scoring::AiCheck> _last_ai_check;

  Q_SIGNALS:
    void proxy_check_finished(bool ok, const QString& message);
    void ai_check_finished(const scoring::AiCheck& record);

  private:
    void refresh_ai();
    void refresh_proxy();
    void show_proxy_status(const QString& text);
    void sync_custom_model_row();

    Hooks hooks_;
    QFormLayout* telegram_form_ = nullptr;
    QFormLayout* ai_form_ = nullptr;
    QString ai_key_preview_;  // the stored key, masked
    bool ai_check_running_ = false;
    QLabel* status_label_ = nullptr;
    QLineEdit* api_id_edit_ = nullptr;
    QLineEdit* phone_edit_ = nullptr;
    QLineEdit* api_hash_edit_ = nullptr;
    QLabel* session_label_ = nullptr;
    QLineEdit* proxy_edit_ = nullptr;
    QPushButton* proxy_save_button_ = nullptr;
    QPushButton* proxy_clear_button_ = nullptr;
    QPushButton* proxy_check_button_ = nullptr;
    QLabel* proxy_status_label_ = nullptr;
    QPushButton* save_telegram_button_ = nullptr;
    QPushButton* authorize_button_ = nullptr;
    QLabel* readiness_label_ = nullptr;
    QTableWidget* readiness_table_ = nullptr;
    QLabel* health_label_ = nullptr;
    QPlainTextEdit* keywords_edit_ = nullptr;
    QPushButton* save_keywords_button_ = nullptr;
    QLabel* ai_status_label_ = nullptr;
    QComboBox* ai_provider_combo_ = nullptr;
    QLabel* ai_key_caption_ = nullptr;
    QLineEdit* ai_key_edit_ = nullptr;
    QLabel* ai_base_url_caption_ = nullptr;
    QLineEdit* ai_base_url_edit_ = nullptr;
    QLabel* ai_folder_caption_ = nullptr;
    QLineEdit* ai_folder_edit_ = nullptr;
    QComboBox* ai_model_combo_ = nullptr;
    QLineEdit* ai_custom_model_edit_ = nullptr;
    QLabel* ai_model_help_ = nullptr;
    QLabel* ai_message_label_ = nullptr;
    QPushButton* ai_save_button_ = nullptr;
    QPushButton* ai_check_button_ = nullptr;
};

}  // namespace desktop

Q_DECLARE_METATYPE(scoring::AiCheck)
