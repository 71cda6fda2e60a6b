#include "desktop/live_process_view.h"

#include "desktop/qt_text.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QVariantList>

#include <algorithm>
#include <functional>
#include <utility>

namespace desktop {

namespace {

// Column widths in pixels. _apply_live_column_widths multiplies the time, type and minimum text
// widths by ui_scale and uses the two source limits as they stand.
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
        // Height changes also arrive as resize events; the fit then just sets the same widths
        // again. The base class returns false, so the watched widget still handles the event
        // itself.
        if (event->type() == QEvent::Resize) fit_();
        return QObject::eventFilter(watched, event);
    }

  private:
    std::function<void()> fit_;
};

QFrame* live_metric(const char* name, const QString& caption, const QString& value, QLabel** value_label) {
    auto* box = new QFrame;
    box->setObjectName(name);
    box->setProperty("role", "liveMetric");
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
    value_widget->setToolTip(value);
    layout->addWidget(caption_label);
    layout->addWidget(value_widget);
    *value_label = value_widget;
    return box;
}

}  // namespace

LiveProcessView::LiveProcessView(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    auto* summary = new QFrame;
    summary->setObjectName("liveSummary");
    auto* grid = new QGridLayout(summary);
    grid->setContentsMargins(10, 8, 10, 8);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(6);
    grid->addWidget(live_metric("liveStage", "Этап", "Ожидаем запуск", &stage_), 0, 0);
    grid->addWidget(live_metric("liveKeywords", "Слова", "—", &keywords_), 0, 1);
    grid->addWidget(live_metric("liveChannels", "Каналы в работе", "0", &channels_), 0, 2);
    grid->addWidget(live_metric("liveCollected", "Собрано", "0", &collected_), 0, 3);
    detail_ = new QLabel(LIVE_DETAIL_INITIAL);
    detail_->setObjectName("liveDetail");
    detail_->setWordWrap(false);
    detail_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    detail_->setToolTip(detail_->text());
    grid->addWidget(detail_, 1, 0, 1, 4);
    const int stretches[] = {3, 1, 1, 1};
    for (int column = 0; column < 4; ++column) grid->setColumnStretch(column, stretches[column]);
    layout->addWidget(summary);

    table_ = new QTableWidget(0, 4);
    table_->setObjectName("liveLog");
    table_->setHorizontalHeaderLabels({"Время", "Тип", "Источник / слово", "Что произошло"});
    table_->verticalHeader()->setVisible(false);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setSelectionMode(QAbstractItemView::NoSelection);
    table_->setAlternatingRowColors(true);
    table_->setWordWrap(false);
    table_->setTabKeyNavigation(false);
    table_->viewport()->installEventFilter(new ColumnFitter(table_, [this] { apply_column_widths(); }));
    apply_column_widths();
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setProperty("keyColumns", QVariantList{0, 1, 3});
    table_->verticalHeader()->setDefaultSectionSize(30);
    layout->addWidget(table_, 1);
}

void LiveProcessView::set_ui_scale(double scale) {
    ui_scale_ = scale;
    apply_column_widths();
}

void LiveProcessView::apply_column_widths() {
    // The time and the type are short texts of a fixed vocabulary that fit
    // their columns at 100%; those two columns grow with the fonts, so that
    // "Сбор комментариев" is not cut at 125%. The source column gives up
    // width (down to a floor) before "Что произошло" is squeezed away in a
    // narrow window; its texts carry tooltips.
    const int time = static_cast<int>(LIVE_TIME_WIDTH * ui_scale_);
    const int type = static_cast<int>(LIVE_TYPE_WIDTH * ui_scale_);
    const int room =
        table_->viewport()->width() - time - type - static_cast<int>(LIVE_TEXT_MIN_WIDTH * ui_scale_);
    table_->setColumnWidth(0, time);
    table_->setColumnWidth(1, type);
    table_->setColumnWidth(2, std::clamp(room, LIVE_SOURCE_MIN_WIDTH, LIVE_SOURCE_WIDTH));
}

void LiveProcessView::show_summary(const LiveSummary& summary) {
    // The figures' boxes are cut at their edge rather than widen the panel;
    // each keeps its whole text as tooltip.
    const std::pair<QLabel*, const std::string*> shown[] = {{stage_, &summary.stage},
                                                            {keywords_, &summary.keywords},
                                                            {channels_, &summary.channels},
                                                            {collected_, &summary.collected},
                                                            {detail_, &summary.detail}};
    for (const auto& [label, text] : shown) {
        label->setText(q(*text));
        label->setToolTip(label->text());
    }
}

bool LiveProcessView::show_events(const std::vector<app::ProcessEvent>& events, bool full) {
    Shown shown{full, {}};
    shown.events.reserve(events.size());
    for (const auto& event : events) shown.events.push_back({event.time, event.stage, event.message});
    if (shown == shown_) return false;
    shown_ = std::move(shown);

    const auto rows = live_log_rows(events, full);
    table_->setUpdatesEnabled(false);
    table_->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const auto& row = rows[static_cast<std::size_t>(r)];
        const std::string* cells[] = {&row.time, &row.type, &row.source, &row.text};
        for (int c = 0; c < 4; ++c) {
            const QString text = q(*cells[c]);
            auto* item = table_->item(r, c);
            if (!item) {
                item = new QTableWidgetItem;
                table_->setItem(r, c, item);
            }
            item->setText(text);
            item->setToolTip(text);
            item->setTextAlignment(c == 0 ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
        }
    }
    table_->setUpdatesEnabled(true);
    return true;
}

}  // namespace desktop
