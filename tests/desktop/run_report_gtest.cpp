// The charts and the report file of a run, on the fixed database of the
// report's figures: the numbers the charts carry, and the PDF and HTML read
// back as a reader would.
#include "desktop/run_charts.h"

#include "desktop/qt_text.h"
#include "desktop/run_report_file.h"
#include "desktop/support/qt_app.h"
#include "store/run_report_fixture.h"

#include <QBarCategoryAxis>
#include <QBarSet>
#include <QChart>
#include <QHorizontalBarSeries>
#include <QLineSeries>
#include <QStackedBarSeries>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace {

namespace fs = std::filesystem;
using desktop::q;

template <class Series>
Series* only_series(QChart& chart) {
    for (auto* s : chart.series())
        if (auto* found = qobject_cast<Series*>(s)) return found;
    return nullptr;
}

std::vector<double> values(const QBarSet* set) {
    std::vector<double> out;
    for (int i = 0; i < set->count(); ++i) out.push_back(set->at(i));
    return out;
}

class RunReportFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        desktop_test::ensure_application();
        world = zk_test::fill_report_world(db);
        report = *store::run_report(db.path(), world.run);
    }
    zk_test::TempDb db;
    zk_test::ReportWorld world;
    store::RunReport report;
};

TEST_F(RunReportFiles, ChartsCarryTheRunsFigures) {
    std::unique_ptr<QChart> funnel(desktop::make_funnel_chart(report.funnel, 1.0));
    auto* bars = only_series<QHorizontalBarSeries>(*funnel);
    ASSERT_TRUE(bars);
    // Drawn bottom-up, so the first step is the last bar.
    EXPECT_EQ(values(bars->barSets()[0]), (std::vector<double>{4, 7, 8, 45, 17, 3}));
    auto* steps = qobject_cast<QBarCategoryAxis*>(funnel->axes(Qt::Vertical)[0]);
    ASSERT_TRUE(steps);
    EXPECT_EQ(steps->categories().last(), "Источники");

    std::unique_ptr<QChart> channels(desktop::make_channels_chart(report.channels, 1.0));
    auto* per_channel = only_series<QHorizontalBarSeries>(*channels);
    ASSERT_TRUE(per_channel);
    EXPECT_EQ(values(per_channel->barSets()[0]), (std::vector<double>{2, 6}));
    EXPECT_EQ(values(per_channel->barSets()[1]), (std::vector<double>{1, 4}));

    std::unique_ptr<QChart> scores(desktop::make_scores_chart(report.scores, 1.0));
    auto* stacked = only_series<QStackedBarSeries>(*scores);
    ASSERT_TRUE(stacked);
    const auto below = values(stacked->barSets()[0]), above = values(stacked->barSets()[1]);
    for (std::size_t i = 0; i < store::SCORE_BUCKETS; ++i) {
        SCOPED_TRACE(i);
        const bool qualifies = static_cast<int>(i) * store::SCORE_BUCKET_WIDTH >= 45;
        EXPECT_EQ(qualifies ? above[i] : below[i], static_cast<double>(report.scores.buckets[i]));
        EXPECT_EQ(qualifies ? below[i] : above[i], 0.0);
    }
    auto* mark = only_series<QLineSeries>(*scores);
    ASSERT_TRUE(mark);
    ASSERT_EQ(mark->count(), 2);
    EXPECT_EQ(mark->at(0).x(), 45.0);
    EXPECT_EQ(mark->at(1).x(), 45.0);

    std::unique_ptr<QChart> history(desktop::make_history_chart(store::history_series(db.path()), 1.0));
    auto* found = only_series<QLineSeries>(*history);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->count(), 2);
    EXPECT_EQ(found->at(0).y(), 2.0);
    EXPECT_EQ(found->at(1).y(), 8.0);
    EXPECT_LT(found->at(0).x(), found->at(1).x());
}

TEST_F(RunReportFiles, PdfReadsBackWithTheRunsNameCountsAndBestLeads) {
    const fs::path pdf = db.dir() / "Отчёт о запуске.pdf";
    desktop::write_run_report(report, pdf, desktop::report_format_for(q(pdf.string())));
    ASSERT_TRUE(fs::is_regular_file(pdf));
    if (const char* keep = std::getenv("ZK_KEEP_REPORT"))
        fs::copy_file(pdf, keep, fs::copy_options::overwrite_existing);
    const fs::path pdftotext = "/usr/bin/pdftotext";
    ASSERT_TRUE(fs::exists(pdftotext)) << "scripts/setup installs poppler-utils";
    const fs::path text = db.dir() / "report.txt";
    const std::string command =
        pdftotext.string() + " -raw -enc UTF-8 '" + pdf.string() + "' '" + text.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(text);
    // Table cells wrap their text: words are compared across line breaks.
    std::string read;
    for (std::string word; in >> word;) read += word + " ";
    for (const char* expected :
         {"Психологи Москва", "Собрано: 8", "Лиды: 5", "психолог, тревога", "Воронка", "Ольга Тревожная",
          "Анна Юрьевна", "Горячий · 90", "Семейный юрист", "остановлен до конца чтения"}) {
        SCOPED_TRACE(expected);
        EXPECT_NE(read.find(expected), std::string::npos) << read;
    }
}

TEST_F(RunReportFiles, HtmlCarriesItsChartsAndEscapesWhatPeopleWrote) {
    const fs::path html = db.dir() / "report.html";
    desktop::write_run_report(report, html, desktop::report_format_for(q(html.string())));
    std::ifstream in(html);
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(page.find("<b>Смелая</b>"), std::string::npos);
    EXPECT_NE(page.find("Марина &lt;b&gt;Смелая&lt;/b&gt;"), std::string::npos);
    std::size_t images = 0;
    for (auto at = page.find("src=\"data:image/png;base64,"); at != std::string::npos;
         at = page.find("src=\"data:image/png;base64,", at + 1))
        ++images;
    EXPECT_EQ(images, 3u);  // funnel, channels, scores: the file stands alone

    // A folder that cannot be written is a Russian failure naming the file.
    const fs::path blocked = db.dir() / "no-such-folder" / "report.pdf";
    try {
        desktop::write_run_report(report, blocked, desktop::ReportFormat::Pdf);
        ADD_FAILURE() << "writing into a missing folder must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Не удалось записать отчёт " + blocked.string() + ": такой папки нет");
    }
}

}  // namespace
