// The search page: the task panel (run name, keywords, sources, progress,
// start and stop) beside the results panel, with a splitter between them;
// the start of a run with its checks, and the poll that keeps the page, the
// status bar and the results panel in step with the run.
//
// GUI thread only. The page never waits on the run or on Telegram: a start
// that needs a fresh Telegram check asks the window for one and goes on
// when the window reports it (on_connection_check_finished). Its widgets
// are its own; tests find them by object name ("searchName", "keywords",
// "includeComments", "includeAdmins", "runStatus", "runFound",
// "runProgress", "runStep", "startButton", "stopButton", "clearButton",
// "saveKeywordsButton", "taskSplitter").
#pragma once

#include "desktop/run_counts.h"

#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTimer;

namespace desktop {

class LiveProcessView;
class ResultsPanel;
class ZentrikQtWindow;

class SearchPage : public QWidget {
  public:
    explicit SearchPage(ZentrikQtWindow& window);

    void start_search();
    void stop_search();
    // "Завершить сейчас": collection ends after the channels being read and
    // what was collected is scored.
    void finish_search();
    // One poll of the run.
    void refresh_runtime();
    void save_keywords();
    void clear_search_form();
    // Puts the stored keyword list into the editor unless it has focus.
    void set_keywords_text(const std::string& text);
    // The window's Telegram check has finished (its record is the window's last).
    void on_connection_check_finished();
    bool start_pending() const { return start_pending_; }

    // "Показывать лог поиска": the whole log while a run works, else the history.
    void set_process_log_visible(bool visible);
    void refresh_live_log();
    void set_ui_scale(double scale);
    // The plan of the run the form describes, recounted off the window's
    // thread ("runPlan"); the form's changes call it after a short delay.
    void refresh_plan();

    ResultsPanel* results_panel() const { return results_panel_; }
    LiveProcessView* live_view() const { return live_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QWidget* create_task_panel();
    // The task panel's share of the page until the user moves the splitter.
    void share_width();
    // Stores the editor's keywords and shows them on the settings page; none
    // (after telling the user) when they cannot be saved.
    std::optional<std::vector<std::string>> store_editor_keywords();
    void continue_start_after_check();
    void start_after_check();
    void update_start_buttons(bool running);
    void refresh_live_log(const std::optional<RunCounts>& counts);

    // What the user asked for when a start waits for the Telegram check.
    struct PendingRun {
        std::string name;
        bool include_comments = true;
        bool include_admins = true;
    };

    ZentrikQtWindow& window_;
    QSplitter* splitter_ = nullptr;
    QLineEdit* search_name_ = nullptr;
    QPlainTextEdit* keywords_ = nullptr;
    QCheckBox* include_comments_ = nullptr;
    QCheckBox* include_admins_ = nullptr;
    QCheckBox* include_groups_ = nullptr;
    QLabel* status_value_ = nullptr;
    QLabel* found_value_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QLabel* step_text_ = nullptr;
    QPushButton* start_ = nullptr;
    QPushButton* stop_ = nullptr;
    QPushButton* finish_ = nullptr;
    bool finish_asked_ = false;  // "Завершить сейчас" pressed for the run in progress
    QPushButton* clear_ = nullptr;
    QPushButton* save_keywords_ = nullptr;
    ResultsPanel* results_panel_ = nullptr;
    LiveProcessView* live_ = nullptr;
    bool start_pending_ = false;
    PendingRun pending_run_;
    bool last_running_ = false;
    bool splitter_moved_ = false;
    QWidget* task_panel_ = nullptr;
    QLabel* plan_text_ = nullptr;
    QTimer* plan_timer_ = nullptr;
    std::uint64_t plan_generation_ = 0;
    static constexpr int PLAN_DELAY_MS = 400;
};

}  // namespace desktop
