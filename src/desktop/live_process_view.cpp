// The live process view: four figures, the "now" line and the table of the
// latest process events, redrawn by every poll; the table only when the
// events read have changed.
#include "base/time.h"
#include "desktop/live_events.h"
#include "desktop/qt_text.h"
#include "desktop/zentrik_window.h"

#include <QAction>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace desktop {

namespace {

constexpr int LIVE_TIME_WIDTH = 78;
constexpr int LIVE_TYPE_WIDTH = 135;
constexpr int LIVE_SOURCE_WIDTH = 300;
constexpr int LIVE_SOURCE_MIN_WIDTH = 160;
constexpr int LIVE_TEXT_MIN_WIDTH = 240;

// Fits the live log's columns whenever the table changes its width.
class ColumnFitter final : public QObject {
  public:
    ColumnFitter(QObject* parent, std::function<void()> fit) : QObject(parent), fit_(std::move(fit)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize) fit_();
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> fit_;
};

void show_summary(const LiveWidgets& live, const LiveSummary& summary) {
    live.stage->setText(q(summary.stage));
    live.keywords->setText(q(summary.keywords));
    live.channels->setText(q(summary.channels));
    live.collected->setText(q(summary.collected));
    live.detail->setText(q(summary.detail));
}

}  // namespace

QFrame* ZentrikQtWindow::_live_metric(const QString& caption, const QString& value, QLabel** value_label) {
    auto* box = new QFrame;
    box->setObjectName("liveMetric");
    box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(2);
    auto* caption_label = new QLabel(caption);
    caption_label->setObjectName("liveMetricCaption");
    auto* value_widget = new QLabel(value);
    value_widget->setObjectName("liveMetricValue");
    value_widget->setWordWrap(false);
    // A long stage name is cut at the box's edge instead of widening the panel.
    value_widget->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout->addWidget(caption_label);
    layout->addWidget(value_widget);
    *value_label = value_widget;
    return box;
}

QWidget* ZentrikQtWindow::_create_live_process_panel() {
    auto* panel = new QWidget;
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto* summary = new QFrame;
    summary->setObjectName("liveSummary");
    auto* grid = new QGridLayout(summary);
    grid->setContentsMargins(10, 8, 10, 8);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(6);
    grid->addWidget(_live_metric("Этап", "Ожидаем запуск", &live_.stage), 0, 0);
    grid->addWidget(_live_metric("Слова", "—", &live_.keywords), 0, 1);
    grid->addWidget(_live_metric("Каналы в работе", "0", &live_.channels), 0, 2);
    grid->addWidget(_live_metric("Собрано", "0", &live_.collected), 0, 3);
    live_.detail = new QLabel(LIVE_DETAIL_INITIAL);
    live_.detail->setObjectName("liveDetail");
    live_.detail->setWordWrap(false);
    live_.detail->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    grid->addWidget(live_.detail, 1, 0, 1, 4);
    const int stretches[] = {3, 1, 1, 1};
    for (int column = 0; column < 4; ++column) grid->setColumnStretch(column, stretches[column]);
    layout->addWidget(summary);

    auto* table = new QTableWidget(0, 4);
    table->setHorizontalHeaderLabels({"Время", "Тип", "Источник / слово", "Что произошло"});
    table->verticalHeader()->setVisible(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setAlternatingRowColors(true);
    table->setWordWrap(false);
    live_.table = table;
    table->viewport()->installEventFilter(new ColumnFitter(table, [this] { _apply_live_column_widths(); }));
    _apply_live_column_widths();
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->setDefaultSectionSize(30);
    layout->addWidget(table, 1);
    live_.panel = panel;
    register_table(table, TableKind::LiveLog);
    return panel;
}

void ZentrikQtWindow::_apply_live_column_widths() {
    // The time and the type are short texts of a fixed vocabulary that fit
    // their columns at 100%; those two columns grow with the fonts, so that
    // "Сбор комментариев" is not cut at 125%. The source column gives up
    // width (down to a floor) before "Что произошло" is squeezed away in a
    // narrow window; its texts carry tooltips.
    auto* table = live_.table;
    const int time = static_cast<int>(LIVE_TIME_WIDTH * ui_scale);
    const int type = static_cast<int>(LIVE_TYPE_WIDTH * ui_scale);
    const int room =
        table->viewport()->width() - time - type - static_cast<int>(LIVE_TEXT_MIN_WIDTH * ui_scale);
    table->setColumnWidth(0, time);
    table->setColumnWidth(1, type);
    table->setColumnWidth(2, std::clamp(room, LIVE_SOURCE_MIN_WIDTH, LIVE_SOURCE_WIDTH));
}

void ZentrikQtWindow::refresh_live_log() {
    _refresh_live_log(current_run_counts(driver_->current_run_id()));
}

void ZentrikQtWindow::_update_live_summary(const std::vector<app::ProcessEvent>& events) {
    const bool running = driver_->is_running();
    show_summary(live_, live_summary(events, running, current_run_counts(driver_->current_run_id()),
                                     running_elapsed_text(driver_->current_started_at(), base::now())));
}

void ZentrikQtWindow::_refresh_live_log(const std::optional<RunCounts>& counts) {
    const bool running = driver_->is_running();
    const bool full = running && process_log_action_->isChecked();
    const auto events = live_log_events(driver_->history(), full);

    show_summary(live_, live_summary(events, running, counts,
                                     running_elapsed_text(driver_->current_started_at(), base::now())));

    LiveLogSignature signature{full, {}};
    signature.events.reserve(events.size());
    for (const auto& event : events) signature.events.push_back({event.time, event.stage, event.message});
    if (signature == _last_live_log_signature) return;
    _last_live_log_signature = std::move(signature);

    const auto rows = live_log_rows(events, full);
    auto* table = live_.table;
    table->setUpdatesEnabled(false);
    table->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const auto& row = rows[static_cast<std::size_t>(r)];
        const std::string* cells[] = {&row.time, &row.type, &row.source, &row.text};
        for (int c = 0; c < 4; ++c) {
            const QString text = q(*cells[c]);
            auto* item = table->item(r, c);
            if (!item) {
                item = new QTableWidgetItem;
                table->setItem(r, c, item);
            }
            item->setText(text);
            item->setToolTip(text);
            item->setTextAlignment(c == 0 ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
        }
    }
    apply_row_heights(table);
    table->setUpdatesEnabled(true);
}

void ZentrikQtWindow::set_process_log_visible(bool visible) {
    if (!visible) return;
    selected_run_id.reset();
    _last_live_log_signature = {};
    const bool running = driver_->is_running();
    if (running) {
        results_mode = "live";
        refresh_live_log();
    } else {
        results_mode = "history";
        if (results_panel_) results_panel_->refresh_history();
    }
    if (results_panel_) results_panel_->set_results_mode(running);
}

}  // namespace desktop
