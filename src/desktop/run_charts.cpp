#include "desktop/run_charts.h"

#include "base/time.h"
#include "desktop/qt_text.h"
#include "desktop/style_sheet.h"
#include "desktop/ui_scale.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QFont>
#include <QFontMetrics>
#include <QGraphicsScene>
#include <QHorizontalBarSeries>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPainter>
#include <QScatterSeries>
#include <QStackedBarSeries>
#include <QValueAxis>

#include <algorithm>

namespace desktop {
namespace {

// Channel titles longer than this are cut in the axis; the full title is in
// the report's table.
constexpr int CHANNEL_LABEL_CHARS = 32;

QFont chart_font(double scale, bool title = false) {
    const auto sizes = font_sizes(scale);
    QFont f(UI_FONT_FAMILY);
    f.setPointSize(title ? sizes.metric : sizes.base);
    if (title) f.setBold(true);
    return f;
}

QChart* new_chart(const QString& title, double scale) {
    auto* chart = new QChart;
    const ChartColours colours;
    chart->setTitle(title);
    chart->setTitleFont(chart_font(scale, true));
    chart->setTitleBrush(colours.text);
    chart->setBackgroundRoundness(0);
    chart->setMargins(QMargins(6, 6, 6, 6));
    chart->legend()->setFont(chart_font(scale));
    chart->legend()->setLabelColor(colours.text);
    chart->setAnimationOptions(QChart::NoAnimation);
    return chart;
}

void style_axis(QAbstractAxis* axis, double scale) {
    const ChartColours colours;
    axis->setLabelsFont(chart_font(scale));
    axis->setLabelsColor(colours.text);
    axis->setGridLineColor(colours.grid);
}

// A value axis from zero with whole-number ticks at a round step (1, 2, 5,
// 10, 20, …), about five of them, a little above the largest count.
QValueAxis* count_axis(std::int64_t max, double scale) {
    const auto round_step = [max] {
        for (std::int64_t base = 1;; base *= 10)
            for (const std::int64_t m : {1, 2, 5})
                if (max <= m * base * 5) return m * base;
    };
    const std::int64_t step = round_step();
    const std::int64_t top = (max / step + 1) * step;
    auto* axis = new QValueAxis;
    axis->setRange(0, static_cast<double>(top));
    axis->setTickCount(static_cast<int>(top / step) + 1);
    axis->setLabelFormat("%d");
    style_axis(axis, scale);
    return axis;
}

QString elided(const QString& text, int chars) {
    return text.size() <= chars ? text : text.left(chars - 1) + QChar(0x2026);
}

QBarSet* bar_set(const QString& label, const QColor& colour, double scale) {
    auto* set = new QBarSet(label);
    set->setColor(colour);
    set->setBorderColor(colour);
    set->setLabelColor(ChartColours{}.text);
    set->setLabelFont(chart_font(scale));
    return set;
}

// Horizontal bars with their values at their ends, categories down the left
// and counts along the bottom: the funnel's and the channels' shape.
void add_horizontal_bars(QChart* chart, const std::vector<QBarSet*>& sets, const QStringList& categories,
                         std::int64_t max, double scale) {
    auto* series = new QHorizontalBarSeries;
    for (auto* set : sets) series->append(set);
    series->setLabelsVisible(true);
    series->setLabelsPosition(QAbstractBarSeries::LabelsOutsideEnd);
    series->setLabelsFormat("@value");
    chart->addSeries(series);
    auto* y = new QBarCategoryAxis;
    y->append(categories);
    style_axis(y, scale);
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(y);
    auto* x = count_axis(max, scale);
    chart->addAxis(x, Qt::AlignBottom);
    series->attachAxis(x);
}

}  // namespace

QString funnel_category(const store::FunnelStep& step) {
    return step.count ? q(step.label) : q(step.label) + " (нет данных)";
}

QChart* make_funnel_chart(const std::vector<store::FunnelStep>& funnel, double scale) {
    auto* chart = new_chart("Воронка запуска", scale);
    const ChartColours colours;
    auto* set = bar_set("Количество", colours.accent, scale);
    QStringList categories;
    std::int64_t max = 0;
    // A horizontal bar chart draws its first category at the bottom: the
    // steps go in reversed so the funnel reads from the top.
    for (auto it = funnel.rbegin(); it != funnel.rend(); ++it) {
        categories << funnel_category(*it);
        *set << static_cast<double>(it->count.value_or(0));
        max = std::max(max, it->count.value_or(0));
    }
    add_horizontal_bars(chart, {set}, categories, max, scale);
    chart->legend()->hide();
    return chart;
}

QChart* make_channels_chart(const std::vector<store::ChannelLeads>& channels, double scale) {
    auto* chart = new_chart("Лиды по каналам", scale);
    const ChartColours colours;
    auto* found = bar_set("Собрано", colours.muted, scale);
    auto* qualified = bar_set("Лиды", colours.accent, scale);
    QStringList categories;
    std::int64_t max = 0;
    for (auto it = channels.rbegin(); it != channels.rend(); ++it) {
        categories << elided(q(it->title), CHANNEL_LABEL_CHARS);
        *found << static_cast<double>(it->leads);
        *qualified << static_cast<double>(it->qualified);
        max = std::max(max, it->leads);
    }
    add_horizontal_bars(chart, {found, qualified}, categories, max, scale);
    chart->legend()->setAlignment(Qt::AlignBottom);
    return chart;
}

QChart* make_scores_chart(const store::ScoreDistribution& scores, double scale) {
    auto* chart = new_chart(QString("Распределение оценок (порог — %1)").arg(scores.threshold), scale);
    const ChartColours colours;
    auto* below = bar_set("Ниже порога", colours.muted, scale);
    auto* above = bar_set(QString("От %1 и выше").arg(scores.threshold), colours.accent, scale);
    QStringList categories;
    std::int64_t max = 0;
    for (std::size_t i = 0; i < scores.buckets.size(); ++i) {
        const int from = static_cast<int>(i) * store::SCORE_BUCKET_WIDTH;
        categories << QString::number(from);
        const auto n = static_cast<double>(scores.buckets[i]);
        const bool qualifies = from >= scores.threshold;
        *below << (qualifies ? 0.0 : n);
        *above << (qualifies ? n : 0.0);
        max = std::max(max, scores.buckets[i]);
    }
    auto* series = new QStackedBarSeries;
    series->append(below);
    series->append(above);
    series->setBarWidth(0.9);
    chart->addSeries(series);
    auto* x = new QBarCategoryAxis;
    x->append(categories);
    x->setTitleText("Оценка");
    x->setTitleFont(chart_font(scale));
    style_axis(x, scale);
    chart->addAxis(x, Qt::AlignBottom);
    series->attachAxis(x);
    auto* y = count_axis(max, scale);
    chart->addAxis(y, Qt::AlignLeft);
    series->attachAxis(y);

    // The qualifying score as a vertical line: a hidden 0…100 axis spans the
    // same width as the buckets, so the score falls on its bucket boundary.
    auto* score_axis = new QValueAxis;
    score_axis->setRange(0, static_cast<double>(scores.buckets.size() * store::SCORE_BUCKET_WIDTH));
    score_axis->setVisible(false);
    chart->addAxis(score_axis, Qt::AlignTop);
    auto* mark = new QLineSeries;
    mark->setName(QString("Порог %1").arg(scores.threshold));
    mark->append(scores.threshold, 0);
    mark->append(scores.threshold, y->max());
    QPen pen(colours.mark);
    pen.setWidthF(2.0);
    pen.setStyle(Qt::DashLine);
    mark->setPen(pen);
    chart->addSeries(mark);
    mark->attachAxis(score_axis);
    mark->attachAxis(y);
    chart->legend()->setAlignment(Qt::AlignBottom);
    return chart;
}

QChart* make_history_chart(const std::vector<store::HistoryRunItem>& runs, double scale) {
    auto* chart = new_chart("Запуски по времени", scale);
    const ChartColours colours;
    auto* found = new QLineSeries;
    found->setName("Собрано");
    auto* qualified = new QLineSeries;
    qualified->setName("Лиды");
    auto* found_points = new QScatterSeries;
    auto* qualified_points = new QScatterSeries;
    std::int64_t max = 0;
    qint64 first = 0, last = 0;
    bool any = false;
    for (const auto& r : runs) {
        if (!r.startedAt) continue;
        const auto when = base::parse_local(*r.startedAt);
        if (!when) continue;
        const qint64 ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(when->time_since_epoch()).count();
        found->append(static_cast<qreal>(ms), static_cast<qreal>(r.found));
        qualified->append(static_cast<qreal>(ms), static_cast<qreal>(r.qualified));
        found_points->append(static_cast<qreal>(ms), static_cast<qreal>(r.found));
        qualified_points->append(static_cast<qreal>(ms), static_cast<qreal>(r.qualified));
        max = std::max(max, r.found);
        first = any ? std::min(first, ms) : ms;
        last = any ? std::max(last, ms) : ms;
        any = true;
    }
    const std::pair<QXYSeries*, QColor> styled[] = {{found, colours.muted},
                                                    {qualified, colours.accent},
                                                    {found_points, colours.muted},
                                                    {qualified_points, colours.accent}};
    for (const auto& [series, colour] : styled) {
        QPen pen(colour);
        pen.setWidthF(2.5);
        series->setPen(pen);
        series->setColor(colour);
        chart->addSeries(series);
    }
    for (auto* points : {found_points, qualified_points}) {
        points->setMarkerSize(8.0 * scale);
        points->setBorderColor(Qt::white);
    }
    auto* x = new QDateTimeAxis;
    x->setFormat("dd.MM.yyyy");
    // One run, or runs of one moment, still get a visible span of a day.
    constexpr qint64 DAY_MS = 24LL * 3600 * 1000;
    if (!any) first = last = QDateTime::currentMSecsSinceEpoch();
    x->setRange(QDateTime::fromMSecsSinceEpoch(first - (last - first) / 20 - DAY_MS / 2),
                QDateTime::fromMSecsSinceEpoch(last + (last - first) / 20 + DAY_MS / 2));
    x->setTickCount(std::clamp(static_cast<int>(runs.size()), 2, 6));
    style_axis(x, scale);
    chart->addAxis(x, Qt::AlignBottom);
    auto* y = count_axis(max, scale);
    chart->addAxis(y, Qt::AlignLeft);
    for (auto* series : chart->series()) {
        series->attachAxis(x);
        series->attachAxis(y);
    }
    // The points mark the runs; the legend names the lines only.
    for (auto* points : {found_points, qualified_points})
        for (auto* marker : chart->legend()->markers(points)) marker->setVisible(false);
    chart->legend()->setAlignment(Qt::AlignBottom);
    return chart;
}

QImage render_chart(QChart* chart, QSize size) {
    QGraphicsScene scene;
    scene.addItem(chart);  // the scene owns and deletes the chart
    chart->resize(size);
    scene.setSceneRect(QRectF(QPointF(0, 0), size));
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    scene.render(&painter, QRectF(QPointF(0, 0), size), QRectF(QPointF(0, 0), size));
    painter.end();
    return image;
}

}  // namespace desktop
