#include "desktop/charts_dialog.h"

#include "desktop/off_gui.h"
#include "desktop/qt_text.h"
#include "desktop/run_charts.h"
#include "store/run_report.h"

#include <QChart>
#include <QChartView>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

namespace desktop {
namespace {

struct ChartFigures {
    std::optional<store::RunReport> run;
    std::vector<store::HistoryRunItem> history;
};

QWidget* chart_page(QChart* chart, const char* name) {
    auto* view = new QChartView(chart);
    view->setObjectName(name);
    view->setRenderHint(QPainter::Antialiasing);
    view->setMinimumSize(480, 300);
    return view;
}

}  // namespace

ChartsDialog::ChartsDialog(QWidget* parent, std::filesystem::path db, std::optional<std::int64_t> run_id,
                           double scale)
    : QDialog(parent), tabs_(new QTabWidget(this)) {
    setWindowTitle("Графики");
    setObjectName("chartsDialog");
    resize(900, 600);
    setMinimumSize(640, 420);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    tabs_->setObjectName("chartTabs");
    auto* waiting = new QLabel("Загружаем…", tabs_);
    waiting->setAlignment(Qt::AlignCenter);
    tabs_->addTab(waiting, "Графики");
    layout->addWidget(tabs_, 1);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton("Закрыть", QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    run_off_gui(
        this,
        [db = std::move(db), run_id] {
            ChartFigures f;
            if (run_id) f.run = store::run_report(db, *run_id, store::REPORT_TOP_CHANNELS, 0);
            f.history = store::history_series(db);
            return f;
        },
        [this, scale](OffGuiResult<ChartFigures> result) {
            tabs_->clear();
            if (!result.ok) {
                auto* failed =
                    new QLabel("Не удалось прочитать данные для графиков:\n" + result.message, tabs_);
                failed->setWordWrap(true);
                failed->setAlignment(Qt::AlignCenter);
                tabs_->addTab(failed, "Графики");
                return;
            }
            if (const auto& r = result.value.run) {
                tabs_->addTab(chart_page(make_funnel_chart(r->funnel, scale), "funnelChart"), "Воронка");
                tabs_->addTab(chart_page(make_channels_chart(r->channels, scale), "channelsChart"), "Каналы");
                tabs_->addTab(chart_page(make_scores_chart(r->scores, scale), "scoresChart"), "Оценки");
            }
            tabs_->addTab(chart_page(make_history_chart(result.value.history, scale), "historyChart"),
                          "История запусков");
        });
}

}  // namespace desktop
