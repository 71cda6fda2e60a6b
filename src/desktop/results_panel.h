// The right-hand panel of the search page: the run history, the leads of one
// opened run with filters and export, and the live process view while a run
// works, on one stack. Everything it shows comes from the lead views; runs
// are deleted through the run records and files written by the export.
//
// The panel works on the window's view state (the face, the filters with the
// opened run, the scale), handed in through Hooks (its own copy when none is),
// keeps the rows it shows, and reaches the rest of the window through Hooks
// too; its widgets are its own (tests find them by object name). GUI thread only; an
// export runs on a worker thread and reports back through a queued call,
// guarded against the panel being gone.
#pragma once

#include "desktop/off_gui.h"
#include "desktop/pages.h"
#include "desktop/view_state.h"
#include "store/export.h"
#include "store/lead_views.h"
#include "store/run_report.h"
#include "store/runs.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTableWidget;

namespace desktop {

class ResultsPanelView : public ResultsPanel {
    Q_OBJECT
  public:
    struct Hooks {
        // The window's view state; the panel's own when left empty.
        ViewState* state = nullptr;

        std::function<bool()> is_running;                             // a run is in progress
        std::function<std::optional<std::int64_t>()> current_run_id;  // the run driver's run
        std::function<void(const QString& text, int timeout_ms)> show_status;
        std::function<void(const QString& text)> set_count_text;  // "Записей: …" of the status bar
        std::function<void()> clear_view_mode_actions;
        std::function<void()> refresh_settings;
        std::function<void(QTableWidget*)> apply_row_heights;
        std::function<std::filesystem::path()> db;  // the lead views' database
        std::function<store::DeleteRunResult(std::int64_t)> delete_run;
        // Takes an interrupted run up again; false when the driver refused.
        std::function<bool(std::int64_t)> continue_run;
        std::function<store::ExportResult(const store::LeadFilters&, const QString& format,
                                          const QString& path, const store::ExportOptions& options)>
            export_leads;
        QString export_folder;  // where the save dialog starts; ~/Desktop by default
    };

    explicit ResultsPanelView(Hooks hooks, QWidget* parent = nullptr);

    // Puts the live process view on the stack's third page.
    void set_live_widget(QWidget* live);

    void set_results_mode(bool running) override;
    void refresh_history() override;
    void refresh_leads() override;
    void reset_filters();
    void show_history() override;
    void open_selected_run();
    void delete_selected_run();
    // "Продолжить": the selected run, when it was interrupted (or stopped or
    // failed with its collection still there), is taken up again.
    void continue_selected_run();
    void set_only_latest_run(bool enabled) override;
    void open_latest_run() override;
    void export_current() override;
    void focus_filters() override;
    // "Графики": the charts of the run the actions are for (the open run, or
    // the history's current row), and of the history.
    void show_charts();
    // "Отчёт": the report of that run as a PDF or HTML file.
    void write_report();
    // "Источники": why each source of that run gave what it gave.
    void show_sources();
    void open_selected_lead();
    // The people of the selected rows take `status` (the table refreshes).
    void set_selected_status(const std::string& status);
    std::vector<std::int64_t> selected_person_ids() const;
    // Opens the profile of the username shown in `row` when `column` is the username's.
    void open_username_link(int row, int column);
    bool export_running() const { return export_running_; }
    // Fills the leads table from the rows read last.
    void fill_results_table();

    const ViewState& view_state() const { return state_; }
    // The filter record as the lead views read it, with the open run.
    const store::LeadFilters& lead_filters() const { return state_.filters; }
    const std::vector<store::LeadItem>& leads() const { return leads_; }
    const std::vector<store::HistoryRunItem>& runs() const { return runs_; }

  Q_SIGNALS:
    // After an export's result was shown (ok false: it failed).
    void export_finished(bool ok);
    // After the page that refresh_leads asked for was shown (or dropped
    // because the run was closed meanwhile).
    void leads_loaded();

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void apply_column_widths();
    void apply_leads(std::uint64_t generation, std::int64_t run_id, OffGuiResult<store::LeadPage> answer);
    void fill_history_table();
    void finish_export(const OffGuiResult<store::ExportResult>& outcome);
    void finish_report(const QString& path, const OffGuiResult<std::optional<store::RunReport>>& figures);
    void sync_filters_from_controls();
    void filters_changed();
    void reset_filters_for_run();
    void populate_export_formats();
    const store::HistoryRunItem* selected_run() const;
    std::optional<store::HistoryRunItem> run_for_deletion() const;

    Hooks hooks_;
    ViewState own_state_;
    ViewState& state_;
    std::vector<store::LeadItem> leads_;
    std::vector<store::HistoryRunItem> runs_;

    QLabel* title_label_ = nullptr;
    QLabel* context_label_ = nullptr;
    QComboBox* quality_combo_ = nullptr;
    QComboBox* source_combo_ = nullptr;
    QComboBox* date_combo_ = nullptr;
    QComboBox* status_combo_ = nullptr;
    QPushButton* status_button_ = nullptr;
    QMenu* status_menu_ = nullptr;
    QStackedWidget* stack_ = nullptr;
    QTableWidget* history_table_ = nullptr;
    QTableWidget* results_table_ = nullptr;
    QWidget* action_row_ = nullptr;
    QPushButton* open_run_button_ = nullptr;
    QPushButton* history_button_ = nullptr;
    QPushButton* delete_button_ = nullptr;
    QPushButton* continue_button_ = nullptr;
    QComboBox* export_format_combo_ = nullptr;
    QPushButton* export_button_ = nullptr;
    QCheckBox* export_do_not_contact_ = nullptr;
    QCheckBox* export_hash_names_ = nullptr;
    QPushButton* clear_filters_button_ = nullptr;
    QPushButton* charts_button_ = nullptr;
    QPushButton* report_button_ = nullptr;
    QPushButton* sources_button_ = nullptr;
    QProgressBar* export_progress_ = nullptr;

    QWidget* live_placeholder_ = nullptr;
    bool export_running_ = false;
    std::uint64_t leads_generation_ = 0;
    double applied_scale_ = 1.0;
    std::optional<std::int64_t> shown_run_;  // whose rows the table holds
};

}  // namespace desktop
