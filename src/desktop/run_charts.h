// The charts of a run and of the history: the run's funnel, its leads per
// channel, the distribution of its scores with the qualifying score marked,
// and the runs' found and qualified counts over time.
//
// The builders only arrange figures already read (store/run_report.h); they
// read no database, so the window reads off its thread and builds here, on the
// GUI thread, where every QChart must live. Each returns a chart owned by the
// caller (a QChartView takes it over).
#pragma once

#include "store/run_report.h"

#include <QColor>
#include <QImage>
#include <QSize>

#include <vector>

class QChart;

namespace desktop {

// The style sheet's own colours, so that charts read as part of the window.
struct ChartColours {
    QColor accent{0x00, 0x78, 0xd4};       // the progress bar's chunk
    QColor accent_dark{0x00, 0x67, 0xc0};  // usernames and links
    QColor muted{0xb8, 0xc2, 0xcc};        // below the qualifying score
    QColor mark{0xd8, 0x3b, 0x01};         // the qualifying score's line
    QColor text{0x11, 0x11, 0x11};
    QColor grid{0xd6, 0xd6, 0xd6};
};

// Fonts follow the window's interface scale (1.0 is 100 %).
QChart* make_funnel_chart(const std::vector<store::FunnelStep>& funnel, double scale);
QChart* make_channels_chart(const std::vector<store::ChannelLeads>& channels, double scale);
QChart* make_scores_chart(const store::ScoreDistribution& scores, double scale);
QChart* make_history_chart(const std::vector<store::HistoryRunItem>& runs, double scale);

// The chart drawn into an image of `size` pixels (for the report); the chart
// is deleted.
QImage render_chart(QChart* chart, QSize size);

// The category label of a funnel step: its name, and "нет данных" where the
// run did not record it.
QString funnel_category(const store::FunnelStep& step);

}  // namespace desktop
