// The main window: menu bar, collapsible sidebar, the page stack (search,
// settings, help), status bar, interface scale and table density, the one
// style sheet, the 1500 ms poll of the run driver and the Telegram
// connection check. Each page is a class of its own (search_page.h, pages.h).
//
// Thread-safety: the window and all its state belong to the GUI thread. The
// Telegram check runs through run_off_gui and touches no widget; its record
// comes back through connection_check_finished on the GUI thread. The run
// itself is only observed by polling the driver.
#pragma once

#include "desktop/pages.h"
#include "desktop/run_driver.h"
#include "desktop/ui_scale.h"
#include "desktop/view_state.h"

#include <QMainWindow>
#include <QMessageBox>
#include <QSize>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QActionGroup;
class QButtonGroup;
class QFrame;
class QLabel;
class QStackedWidget;
class QTableWidget;
class QTimer;

Q_DECLARE_METATYPE(telegram::ConnectionCheck)

namespace desktop {

class SearchPage;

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

// `wanted`, but no larger than the screen's `available` room.
QSize fitted_window_size(QSize wanted, QSize available);

class ZentrikQtWindow : public QMainWindow {
    Q_OBJECT

  public:
    static constexpr int page_parser = 0;
    static constexpr int page_settings = 1;
    static constexpr int page_help = 2;

    explicit ZentrikQtWindow(std::shared_ptr<RunDriver> driver, WindowOptions options = {});
    ~ZentrikQtWindow() override;

    ViewState& view_state() { return view_; }
    const ViewState& view_state() const { return view_; }
    bool sidebar_collapsed() const { return sidebar_collapsed_; }

    // Shell.
    void switch_page(int index);
    void set_ui_scale(double scale);
    void adjust_ui_scale(double delta);
    void set_table_density(TableDensity density);
    void toggle_sidebar();
    void refresh_all();
    // The poll: the search page follows the run.
    void refresh_runtime();
    // Tables whose rows follow the density; pages register theirs once.
    void register_table(QTableWidget* table, TableKind kind);
    int table_row_height(TableKind kind) const;
    // Applies the registered kind's row height to `table` (after a refill).
    void apply_row_heights(QTableWidget* table);

    // Telegram connection check.
    void check_connections_background();
    bool connection_check_running() const { return checks_in_flight_ > 0; }
    void apply_connection_check(const telegram::ConnectionCheck& record);
    const std::optional<telegram::ConnectionCheck>& last_telegram_check() const {
        return last_telegram_check_;
    }
    // Takes `record` as the last check without showing it (as after the start-up check).
    void set_last_telegram_check(std::optional<telegram::ConnectionCheck> record) {
        last_telegram_check_ = std::move(record);
    }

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
    void clear_view_mode_actions();
    SearchPage* search_page() const { return search_page_; }
    ResultsPanel* results_panel() const;
    SettingsPage* settings_page() const { return settings_page_; }
    HelpPage* help_page() const { return help_page_; }
    QStackedWidget* page_stack() const { return pages_; }
    QFrame* sidebar() const { return sidebar_; }
    QAction* scale_action(std::size_t index) const { return scale_actions_.at(index); }
    QAction* density_action(TableDensity density) const {
        return density == TableDensity::Compact ? compact_action_ : normal_action_;
    }

  Q_SIGNALS:
    void connection_check_finished(const telegram::ConnectionCheck& record);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void set_sidebar_collapsed(bool collapsed);
    // The sidebar shows icons only in a window narrow for its scale.
    void follow_width();
    void prepare_data();
    void build_menu();
    void build_status_bar();
    void build_ui();
    QFrame* create_sidebar();
    void apply_style();
    void apply_table_density();
    static void apply_row_height(QTableWidget* table, int height);

    std::shared_ptr<RunDriver> driver_;
    WindowOptions options_;
    ViewState view_;
    bool sidebar_collapsed_ = false;
    bool sidebar_chosen_ = false;  // the user used the hamburger
    std::optional<telegram::ConnectionCheck> last_telegram_check_;
    QStackedWidget* pages_ = nullptr;
    QFrame* sidebar_ = nullptr;
    QButtonGroup* nav_group_ = nullptr;
    std::vector<QPushButton*> collapsible_buttons_;
    SearchPage* search_page_ = nullptr;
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
    int checks_in_flight_ = 0;
};

}  // namespace desktop
