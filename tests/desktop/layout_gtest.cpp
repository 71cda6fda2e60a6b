// The window on the screens people have: no visible text cut without a
// tooltip and every key column in view, at each size and interface scale;
// the check itself catches a planted fault; and the width sharing of the
// tables' columns.
#include "desktop/table_columns.h"

#include "support/layout_check.h"
#include "support/sample_data.h"
#include "support/window_fixture.h"

#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSplitter>
#include <QTableWidget>

#include <functional>

namespace desktop_test {
namespace {

using desktop::ColumnSpec;
using desktop::fit_column_widths;

TEST(ColumnWidths, PreferredWhileThereIsRoomThenKeyColumnsStayInView) {
    // №, a key name, a middle column that is not key, a key phrase, then two trailing columns.
    const std::vector<ColumnSpec> specs{{46, false}, {190, true},  {120, false},
                                        {280, true}, {140, false}, {110, false}};
    const std::vector<int> header{30, 50, 100, 120, 80, 70};
    struct Case {
        const char* name;
        int width;
        double scale;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"room for all: the last takes the rest", 1000, 1.0, {46, 190, 120, 280, 140, 224}},
        {"the scale widens the preferred sizes", 1400, 1.25, {57, 237, 150, 350, 175, 431}},
        {"short of room: every header whole, one share given up", 600, 1.0, {36, 99, 107, 175, 100, 83}},
        {"shorter: the trailing columns leave the view", 380, 1.0, {34, 84, 104, 158, 80, 70}},
        {"shortest: the middle column becomes a strip", 220, 1.0, {30, 50, 36, 120, 80, 70}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = fit_column_widths(specs, header, c.width, c.scale);
        EXPECT_EQ(got, c.expected);
        // The key columns keep their headers whole and, but for the last case, inside the width.
        EXPECT_GE(got[1], header[1]);
        EXPECT_GE(got[3], header[3]);
        if (c.width >= 300) {
            EXPECT_LE(got[0] + got[1] + got[2] + got[3], c.width);
        }
    }
}

// The Windows style will not let a header section be narrower than about
// 60 px; the fitted widths must still be the ones the table gets, or their sum
// outgrows the viewport and the last key column leaves the view.
TEST(ColumnWidths, AStyleWithWideMinimumSectionsDoesNotPushKeyColumnsOut) {
    ensure_application();
    QWidget root;
    auto* row = new QHBoxLayout(&root);
    auto* table = new QTableWidget(1, 6, &root);
    table->setHorizontalHeaderLabels({"№", "Имя", "Канал", "Исходная фраза", "Дата", "Ссылка"});
    table->horizontalHeader()->setMinimumSectionSize(62);
    row->addWidget(table);
    desktop::fit_columns(table,
                         {{46, false}, {190, true}, {120, false}, {280, true}, {140, false}, {110, false}},
                         [] { return 1.0; });
    root.resize(330, 300);
    root.show();
    QApplication::processEvents();
    EXPECT_EQ(layout_faults(root), QStringList());
    int sum = 0;
    for (int c = 0; c <= 3; ++c) sum += table->columnWidth(c);
    EXPECT_LE(sum, table->viewport()->width());
}

class WindowLayoutTest : public WindowTest {};

TEST_F(WindowLayoutTest, NothingCutAndKeyColumnsInViewOnCommonScreens) {
    const auto run = insert_run("психологи Москва, июнь", "completed", "2026-12-18 20:00:00.000000",
                                "2026-12-18 20:40:00.000000", {"психолог", "коуч"}, 40);
    insert_leads(run, 30, 1000);
    auto& window = open_window();
    window.show();
    const QSize sizes[] = {{1280, 720}, {1366, 768}, {1536, 864}, {1920, 1080}, {2560, 1440}};
    for (const QSize size : sizes) {
        for (const double scale : {1.0, 1.25}) {
            SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()) + " at " +
                         std::to_string(scale));
            window.resize(size);
            window.set_ui_scale(scale);
            window.switch_page(desktop::ZentrikQtWindow::page_parser);
            window.results_panel()->show_history();
            QApplication::processEvents();
            EXPECT_EQ(layout_faults(window), QStringList()) << "history";

            QSignalSpy loaded(dynamic_cast<QObject*>(window.results_panel()), SIGNAL(leads_loaded()));
            window.results_panel()->open_latest_run();
            ASSERT_TRUE(wait_for([&] { return loaded.count() >= 1; }));
            auto* quality = child<QComboBox>(window, "qualityFilter");
            if (quality->currentData() != "all") {  // every lead of the run: a full table
                quality->setCurrentIndex(quality->findData("all"));
                ASSERT_TRUE(wait_for([&] { return loaded.count() >= 2; }));
            }
            QApplication::processEvents();
            EXPECT_EQ(layout_faults(window), QStringList()) << "leads";

            driver_->running = true;
            window.refresh_runtime();
            QApplication::processEvents();
            EXPECT_EQ(layout_faults(window), QStringList()) << "live";
            driver_->running = false;
            window.refresh_runtime();

            window.switch_page(desktop::ZentrikQtWindow::page_settings);
            QApplication::processEvents();
            EXPECT_EQ(layout_faults(window), QStringList()) << "settings";
        }
    }
}

TEST_F(WindowLayoutTest, TheSplitterKeepsBothPanels) {
    auto& window = open_window();
    window.resize(1280, 720);
    window.show();
    QApplication::processEvents();
    auto* splitter = child<QSplitter>(window, "taskSplitter");
    ASSERT_FALSE(splitter->childrenCollapsible());
    for (const QList<int>& asked : {QList<int>{0, 5000}, QList<int>{5000, 0}}) {
        splitter->setSizes(asked);
        QApplication::processEvents();
        const auto sizes = splitter->sizes();
        EXPECT_GE(sizes[0], splitter->widget(0)->minimumSizeHint().width());
        EXPECT_GT(sizes[1], 0);
        EXPECT_EQ(layout_faults(window), QStringList());
    }
}

TEST(LayoutCheck, FindsAPlantedNarrowColumnAndACutLabel) {
    ensure_application();
    QWidget root;
    auto* row = new QHBoxLayout(&root);
    auto* table = new QTableWidget(1, 3, &root);
    table->setHorizontalHeaderLabels({"Имя", "Исходная фраза", "Канал"});
    table->setProperty("keyColumns", QVariantList{0, 1});
    auto* label = new QLabel("Очень длинная подпись, которой не хватает места", &root);
    label->setObjectName("planted");
    row->addWidget(table, 1);
    row->addWidget(label);
    root.resize(1100, 300);
    root.show();
    table->setColumnWidth(0, 160);
    table->setColumnWidth(1, 200);
    label->setFixedWidth(400);
    QApplication::processEvents();
    EXPECT_EQ(layout_faults(root), QStringList());

    struct Case {
        const char* name;
        std::function<void()> plant;
        QString fault;
    };
    const Case cases[] = {
        {"a key column too narrow for its header", [&] { table->setColumnWidth(1, 12); },
         "key column header cut QTableWidget: Исходная фраза"},
        {"a key column pushed out of the viewport", [&] { table->setColumnWidth(0, 2000); },
         "key column out of view QTableWidget: Исходная фраза"},
        {"a label cut without tooltip", [&] { label->setFixedWidth(60); },
         "cut label planted: Очень длинная подпись, которой не хватает места"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        table->setColumnWidth(0, 160);
        table->setColumnWidth(1, 200);
        table->horizontalScrollBar()->setValue(0);
        label->setFixedWidth(400);
        c.plant();
        QApplication::processEvents();
        EXPECT_TRUE(layout_faults(root).contains(c.fault)) << layout_faults(root).join("\n").toStdString();
    }
    // A cut label that says its whole text as tooltip is fine.
    label->setFixedWidth(60);
    label->setToolTip(label->text());
    QApplication::processEvents();
    EXPECT_EQ(layout_faults(root), QStringList());
}

}  // namespace
}  // namespace desktop_test
