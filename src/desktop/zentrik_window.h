// The main window: menu bar, collapsible sidebar, the page stack (search,
// settings, help), status bar, interface scale and table density, the one
// style sheet, and the 1500 ms poll of the run driver. The search page's task
// panel and the live process view are window operations too (search_page.cpp,
// live_process_view.cpp); the other pages are classes of their own (pages.h).
//
// Thread-safety: the window and all its state belong to the GUI thread. The
// Telegram check runs on a short-lived worker that touches no widget and
// hands its record back through connection_check_finished on the GUI thread.
// The run itself is only observed by polling the driver.
#pragma once

#include "desktop/pages.h"
#include "desktop/run_counts.h"
#include "desktop/run_driver.h"
#include "desktop/ui_scale.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QString>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QActionGroup;
class QButtonGroup;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QTimer;

Q_DECLARE_METATYPE(telegram::ConnectionCheck)

namespace desktop {

struct WindowOptions {
    // Steps 1-3 of the start-up: the nearest .env, the development data
    // folder, the data directory, the log and the database. Tests prepare
    // their own folders and database instead.
    bool prepare_data = true;
    // The 1500 ms poll and the first Telegram check 300 ms after start.
    bool start_timers = true;
    // Where message boxes go; empty shows them modally. Tests record them.
    std::function<void(QMessageBox::Icon icon, const QString& title, const QString& text)> message_sink;
    // Answers Yes/No questions (No is the default); empty asks modally.
    std::function<bool(const QString& title, const QString& text)> question_sink;
};

// Fingerprint of the rows last drawn in the live log: the full flag, then
// time, stage and message of every event read.
struct LiveLogSignature {
    bool full = false;
    std::vector<std::array<std::string, 3>> events;
    bool operator==(const LiveLogSignature&) const = default;
};

// The task panel's and live view's widgets, for the pages and the tests.
struct SearchWidgets {
    QLineEdit* search_name = nullptr;
    QPlainTextEdit* keywords = nullptr;
    QCheckBox* include_comments = nullptr;
    QCheckBox* include_admins = nullptr;
    QLabel* status_value = nullptr;
    QLabel* found_value = nullptr;
    QProgressBar* progress = nullptr;
    QLabel* step_text = nullptr;
    QPushButton* start = nullptr;
    QPushButton* stop = nullptr;
    QPushButton* clear = nullptr;
    QPushButton* save_keywords = nullptr;
};
struct LiveWidgets {
    QWidget* panel = nullptr;
    QLabel* stage = nullptr;
    QLabel* keywords = nullptr;
    QLabel* channels = nullptr;
    QLabel* collected = nullptr;
    QLabel* detail = nullptr;
    QTableWidget* table = nullptr;
};

class ZentrikQtWindow : public QMainWindow {
    Q_OBJECT

  public:
    static constexpr int page_parser = 0;
    static constexpr int page_settings = 1;
    static constexpr int page_help = 2;

    explicit ZentrikQtWindow(std::shared_ptr<RunDriver> driver, WindowOptions options = {});
    ~ZentrikQtWindow() override;

    // State (GUI thread only).
    std::map<std::string, std::string> filters{
        {"scope", "last"}, {"quality", "best"}, {"source", "all"}, {"date", "all"}, {"contact", "username"}};
    std::optional<std::int64_t> selected_run_id;
    std::string results_mode = "history";  // history, leads, live
    LiveLogSignature _last_live_log_signature;
    bool _last_running = false;
    double ui_scale = 1.0;
    std::string table_density = "normal";  // normal, compact
    std::optional<telegram::ConnectionCheck> _last_telegram_check;
    bool sidebar_collapsed = false;

    // Shell.
    void switch_page(int index);
    void set_ui_scale(double scale);
    void adjust_ui_scale(double delta);
    void set_table_density(const std::string& density);
    void toggle_sidebar();
    void refresh_all();
    void _apply_style();
    void _apply_table_density();
    void _apply_row_height(QTableWidget* table, int height);
    // Tables whose rows follow the density; pages register theirs once.
    void register_table(QTableWidget* table, TableKind kind);
    int table_row_height(TableKind kind) const;
    // Applies the registered kind's row height to `table` (after a refill).
    void apply_row_heights(QTableWidget* table);

    // Search page.
    void start_search();
    void stop_search();
    void refresh_runtime();
    void save_keywords();
    void clear_search_form();
    // Puts the stored keyword list into the search page's editor unless it has focus.
    void set_search_keywords_text(const std::string& text);

    // Live process view.
    void refresh_live_log();
    void _update_live_summary(const std::vector<app::ProcessEvent>& events);
    void set_process_log_visible(bool visible);

    // Telegram connection check.
    void check_connections_background();
    void apply_connection_check(const telegram::ConnectionCheck& record);

    // For the pages.
    RunDriver& driver() { return *driver_; }
    void show_status_message(const QString& text, int timeout_ms);
    void set_status_text(const QString& text);  // the stretching label
    void set_count_text(const QString& text);   // "Записей: ..."
    void set_time_text(const QString& text);    // "Время: ..."
    void show_message(QMessageBox::Icon icon, const QString& title, const QString& text);
    bool ask_question(const QString& title, const QString& text);
    QAction* process_log_action() const { return process_log_action_; }
    QAction* only_latest_action() const { return only_latest_action_; }
    void _clear_view_mode_actions();
    ResultsPanel* results_panel() const { return results_panel_; }
    SettingsPage* settings_page() const { return settings_page_; }
    HelpPage* help_page() const { return help_page_; }
    QStackedWidget* page_stack() const { return pages_; }
    QFrame* sidebar() const { return sidebar_; }
    const SearchWidgets& search_widgets() const { return search_; }
    const LiveWidgets& live_widgets() const { return live_; }
    QAction* scale_action(std::size_t index) const { return scale_actions_.at(index); }
    QAction* density_action(bool compact) const { return compact ? compact_action_ : normal_action_; }
    bool start_pending() const { return start_pending_; }

  Q_SIGNALS:
    void connection_check_finished(const telegram::ConnectionCheck& record);

  private:
    void _prepare_data();
    void _build_menu();
    void _build_status_bar();
    void _build_ui();
    QFrame* _create_sidebar();
    QWidget* _create_parser_page();
    QWidget* _create_task_panel();
    QWidget* _create_live_process_panel();
    QFrame* _live_metric(const QString& caption, const QString& value, QLabel** value_label);
    // Stores the editor's keywords and shows them on the settings page; none
    // (after telling the user) when they cannot be saved.
    std::optional<std::vector<std::string>> _store_editor_keywords();
    void _continue_start_after_check();
    void _start_after_check();
    void _update_start_buttons(bool running);
    void _refresh_live_log(const std::optional<RunCounts>& counts);
    void _apply_live_column_widths();

    // What the user asked for when a start waits for the Telegram check.
    struct PendingRun {
        std::string name;
        bool include_comments = true;
        bool include_admins = true;
    };

    std::shared_ptr<RunDriver> driver_;
    WindowOptions options_;
    QStackedWidget* pages_ = nullptr;
    QFrame* sidebar_ = nullptr;
    QButtonGroup* nav_group_ = nullptr;
    std::vector<QPushButton*> collapsible_buttons_;
    ResultsPanel* results_panel_ = nullptr;
    SettingsPage* settings_page_ = nullptr;
    HelpPage* help_page_ = nullptr;
    QLabel* status_label_ = nullptr;
    QLabel* count_label_ = nullptr;
    QLabel* time_label_ = nullptr;
    std::array<QAction*, 4> scale_actions_{};
    QAction* normal_action_ = nullptr;
    QAction* compact_action_ = nullptr;
    QActionGroup* view_mode_group_ = nullptr;
    QAction* process_log_action_ = nullptr;
    QAction* only_latest_action_ = nullptr;
    QTimer* poll_timer_ = nullptr;
    std::vector<std::pair<QTableWidget*, TableKind>> tables_;
    SearchWidgets search_;
    LiveWidgets live_;
    bool start_pending_ = false;
    PendingRun pending_run_;
    int checks_in_flight_ = 0;
};

}  // namespace desktop
