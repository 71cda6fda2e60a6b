// The right-hand panel of the search page: the run history, the leads of one
// opened run with filters and export, and the live process view while a run
// works, on one stack. Everything it shows comes from the lead views; runs
// are deleted through the run records and files written by the export.
//
// The panel works on the window's state (filters, the selected run, the face),
// handed in through Hooks (its own copy when none is), keeps the rows it shows,
// and reaches the rest of the window through Hooks too. GUI thread only; an
// export runs on a worker thread and reports back through a queued call,
// guarded against the panel being gone.
#pragma once

#include "desktop/off_gui.h"
#include "desktop/pages.h"
#include "store/export.h"
#include "store/lead_views.h"
#include "store/runs.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QWidget>

class QComboBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTableWidget;

namespace desktop {

class ResultsPanelView : public ResultsPanel {
    Q_OBJECT
  public:
    using Filters = std::map<std::string, std::string>;
    struct Hooks {
        // The window's state; the panel's own when left empty.
        Filters* filters = nullptr;
        std::optional<std::int64_t>* selected_run_id = nullptr;
        std::string* results_mode = nullptr;

        std::function<bool()> is_running;                             // a run is in progress
        std::function<std::optional<std::int64_t>()> current_run_id;  // the run driver's run
        std::function<void(const QString& text, int timeout_ms)> show_status;
        std::function<void(const QString& text)> set_count_text;  // "Записей: …" of the status bar
        std::function<void()> clear_view_mode_actions;
        std::function<void()> refresh_settings;
        std::function<void(QTableWidget*)> apply_row_heights;
        std::function<double()> ui_scale;           // 1.0 when empty
        std::function<std::filesystem::path()> db;  // the lead views' database
        std::function<store::DeleteRunResult(std::int64_t)> delete_run;
        std::function<store::ExportResult(const store::LeadFilters&, const QString& format,
                                          const QString& path)>
            export_leads;
        QString export_folder;  // where the save dialog starts; ~/Desktop by default
    };

    explicit ResultsPanelView(Hooks hooks, QWidget* parent = nullptr);

    // Puts the live process view on the stack's third page.
    void set_live_widget(QWidget* live);

    void set_results_mode(bool running) override { _set_results_mode(running); }
    void _set_results_mode(bool running);
    void refresh_history() override;
    void refresh_leads() override;
    void _sync_filters_from_controls();
    void _filters_changed();
    void reset_filters();
    void reset_filters_for_run();
    void show_history() override;
    void open_selected_run();
    const store::HistoryRunItem* _selected_run() const;
    std::optional<store::HistoryRunItem> _run_for_deletion() const;
    void delete_selected_run();
    void set_only_latest_run(bool enabled) override;
    void open_latest_run() override;
    void export_current() override;
    void open_selected_lead();
    void open_username_link(int row, int column);
    void _populate_export_formats();
    bool export_running() const { return export_running_; }
    // Fills the results table from `leads`.
    void fill_results_table();

    // The filter record as the lead views read it, with the open run.
    store::LeadFilters lead_filters() const;

  private:
    Hooks hooks_;
    Filters own_filters_;
    std::optional<std::int64_t> own_selected_run_id_;
    std::string own_results_mode_ = "history";

  public:
    Filters& filters;
    std::optional<std::int64_t>& selected_run_id;
    std::string& results_mode;
    std::vector<store::LeadItem> leads;
    std::vector<store::HistoryRunItem> search_runs;

    QLabel* title_label = nullptr;
    QLabel* context_label = nullptr;
    QComboBox* quality_combo = nullptr;
    QComboBox* source_combo = nullptr;
    QComboBox* date_combo = nullptr;
    QStackedWidget* stack = nullptr;
    QTableWidget* history_table = nullptr;
    QTableWidget* results_table = nullptr;
    QWidget* action_row = nullptr;
    QPushButton* open_run_button = nullptr;
    QPushButton* history_button = nullptr;
    QPushButton* delete_button = nullptr;
    QComboBox* export_format_combo = nullptr;
    QPushButton* export_button = nullptr;
    QPushButton* clear_filters_button = nullptr;
    QProgressBar* export_progress = nullptr;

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
    void set_combo_value(QComboBox* combo, const QString& value);
    QString combo_value(QComboBox* combo) const;

    QWidget* live_placeholder_ = nullptr;
    bool export_running_ = false;
    std::uint64_t leads_generation_ = 0;
    double applied_scale_ = 1.0;
    std::optional<std::int64_t> shown_run_;  // whose rows the table holds
};

}  // namespace desktop
