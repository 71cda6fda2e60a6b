#include "store/runs.h"
#include "support/window_fixture.h"

#include <QAction>
#include <QApplication>
#include <QFrame>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableWidget>

namespace desktop_test {
namespace {

using desktop::ZentrikQtWindow;

// The match is on the exact text and the first hit wins. A miss is recorded as a test failure that
// names the text, and null is returned.
QAction* find_action(QWidget* root, const QString& text) {
    for (auto* action : root->findChildren<QAction*>()) {
        if (action->text() == text) return action;
    }
    ADD_FAILURE() << "no action " << text.toStdString();
    return nullptr;
}

// Matches the text a button shows at the moment of the call. Collapsing the sidebar empties the
// page buttons' texts, so a test has to look them up before it collapses.
QPushButton* find_button(QWidget* root, const QString& text) {
    for (auto* button : root->findChildren<QPushButton*>()) {
        if (button->text() == text) return button;
    }
    ADD_FAILURE() << "no button " << text.toStdString();
    return nullptr;
}

class ShellTest : public WindowTest {};

TEST_F(ShellTest, ScaleCommandsStepCheckAndStopAtTheEnds) {
    auto& window = open_window();
    auto* bigger = find_action(&window, "Увеличить шрифт");
    auto* smaller = find_action(&window, "Уменьшить шрифт");
    auto* reset = find_action(&window, "Сбросить размер");
    EXPECT_TRUE(window.scale_action(1)->isChecked());

    struct Step {
        QAction* action;
        double scale;
        std::size_t checked;
    };
    const Step steps[] = {
        {bigger, 1.1, 2}, {bigger, 1.25, 3}, {bigger, 1.25, 3},
        {reset, 1.0, 1},  {smaller, 0.9, 0}, {smaller, 0.9, 0},
    };
    for (const auto& step : steps) {
        step.action->trigger();
        EXPECT_DOUBLE_EQ(window.view_state().ui_scale, step.scale);
        EXPECT_TRUE(window.scale_action(step.checked)->isChecked()) << step.scale;
    }
    EXPECT_EQ(QApplication::font().pointSize(), 8);
    EXPECT_TRUE(bigger->shortcuts().contains(QKeySequence("Ctrl++")));
    EXPECT_TRUE(bigger->shortcuts().contains(QKeySequence("Ctrl+=")));
    EXPECT_EQ(reset->shortcut(), QKeySequence("Ctrl+0"));

    find_action(&window, "125%")->trigger();
    EXPECT_DOUBLE_EQ(window.view_state().ui_scale, 1.25);
    EXPECT_EQ(QApplication::font().pointSize(), 11);
    EXPECT_TRUE(window.styleSheet().contains("QLabel#pageTitle {\n    font-size: 19pt;"));
}

TEST_F(ShellTest, DensityAndScaleSetTheRowHeightsOfRegisteredTables) {
    auto& window = open_window();
    auto* data_table = new QTableWidget(3, 2, &window);
    window.register_table(data_table, desktop::TableKind::Data);
    auto* live = child<QTableWidget>(window, "liveLog");
    EXPECT_EQ(live->verticalHeader()->defaultSectionSize(), 30);
    EXPECT_EQ(data_table->rowHeight(2), 34);

    find_action(&window, "90%")->trigger();
    find_action(&window, "Компактная")->trigger();
    EXPECT_EQ(window.view_state().density, desktop::TableDensity::Compact);
    EXPECT_FALSE(window.density_action(desktop::TableDensity::Normal)->isChecked());
    EXPECT_EQ(data_table->rowHeight(0), 23);
    EXPECT_EQ(data_table->verticalHeader()->defaultSectionSize(), 23);
    EXPECT_EQ(live->verticalHeader()->defaultSectionSize(), 22);

    window.set_table_density(desktop::TableDensity::Normal);
    EXPECT_EQ(window.view_state().density, desktop::TableDensity::Normal);
    EXPECT_TRUE(window.density_action(desktop::TableDensity::Normal)->isChecked());
    EXPECT_EQ(data_table->rowHeight(1), 30);
}

TEST_F(ShellTest, CollapsedSidebarShowsIconsWithLabelsAsTooltips) {
    auto& window = open_window();
    auto* parser = find_button(&window, "Парсер");
    auto* help = find_button(&window, "Справка");
    auto* hamburger = find_button(&window, "☰");
    EXPECT_EQ(window.sidebar()->width(), 150);

    hamburger->click();
    EXPECT_TRUE(window.sidebar_collapsed());
    EXPECT_EQ(window.sidebar()->width(), 54);
    EXPECT_EQ(parser->text(), "");
    EXPECT_EQ(parser->toolTip(), "Парсер");
    EXPECT_EQ(help->toolTip(), "Справка");
    EXPECT_EQ(hamburger->text(), "☰");

    hamburger->click();
    EXPECT_EQ(window.sidebar()->width(), 150);
    EXPECT_EQ(parser->text(), "Парсер");
    EXPECT_EQ(parser->toolTip(), "");
}

TEST_F(ShellTest, PageButtonsSwitchPagesAndHelpKeepsTheirCheck) {
    auto& window = open_window();
    auto* parser = find_button(&window, "Парсер");
    auto* settings = find_button(&window, "Настройки");
    EXPECT_TRUE(parser->isChecked());

    settings->click();
    EXPECT_EQ(window.page_stack()->currentIndex(), ZentrikQtWindow::page_settings);
    EXPECT_TRUE(settings->isChecked());

    // Opening help changes the page but leaves the last page button checked, here the settings
    // one.
    find_button(&window, "Справка")->click();
    EXPECT_EQ(window.page_stack()->currentIndex(), ZentrikQtWindow::page_help);
    EXPECT_TRUE(settings->isChecked());

    window.switch_page(ZentrikQtWindow::page_parser);
    EXPECT_TRUE(parser->isChecked());
}

TEST_F(ShellTest, ViewModeEntriesExcludeEachOtherAndClearTogether) {
    store::create_search_run(std::vector<std::string>{"коучинг"});  // without a run "latest" unchecks itself
    auto& window = open_window();
    auto* latest = window.only_latest_action();
    auto* log = window.process_log_action();
    latest->trigger();
    EXPECT_TRUE(latest->isChecked());
    log->trigger();
    EXPECT_TRUE(log->isChecked());
    EXPECT_FALSE(latest->isChecked());
    window.clear_view_mode_actions();
    EXPECT_FALSE(log->isChecked());
    EXPECT_FALSE(latest->isChecked());
}

TEST_F(ShellTest, StartsWithTitleSizeAndStatusBar) {
    auto& window = open_window();
    EXPECT_EQ(window.windowTitle(), "Zentrik");
    // The window's own sizes, within the screen it opens on.
    const QSize room = window.screen()->availableGeometry().size();
    EXPECT_EQ(window.minimumSize(), QSize(1120, 720).boundedTo(room));
    EXPECT_EQ(window.size(), QSize(1460, 900).boundedTo(room));
    struct Fit {
        QSize available, expected;
    } fits[] = {{{1920, 1040}, {1460, 900}},
                {{1280, 680}, {1280, 680}},
                {{1366, 728}, {1366, 728}},
                {{2560, 1400}, {1460, 900}},
                {{0, 0}, {1460, 900}}};
    for (const auto& f : fits) EXPECT_EQ(desktop::fitted_window_size({1460, 900}, f.available), f.expected);
    QStringList labels;
    for (auto* label : window.statusBar()->findChildren<QLabel*>()) labels << label->text();
    // The first refresh_all has filled the history: the count label names runs.
    EXPECT_TRUE(labels.contains("Запусков: 0"));
    EXPECT_TRUE(labels.contains("Время: 00:00:00"));
    QStringList menus;
    for (auto* action : window.menuBar()->actions()) menus << action->text();
    EXPECT_EQ(menus, QStringList({"Файл", "Вид", "Справка"}));
}

TEST_F(ShellTest, AShortNoticeCoversTheStatusTextEvenBeforeTheWindowIsShown) {
    auto& window = open_window();
    window.hide();
    window.set_status_text("Готово");
    // The notice is set while the window is hidden, and its 60 seconds outlast the test, so only
    // clearMessage below ends it.
    window.show_status_message("Найдено: 40", 60000);
    // A child of a hidden window reports isVisible as false whatever its own state, so the check
    // means something only after show().
    window.show();
    QLabel* status = nullptr;
    for (auto* label : window.statusBar()->findChildren<QLabel*>())
        if (label->text() == "Готово") status = label;
    ASSERT_NE(status, nullptr);
    EXPECT_FALSE(status->isVisible()) << "both texts would be drawn on top of each other";
    window.statusBar()->clearMessage();
    EXPECT_TRUE(status->isVisible());
}

}  // namespace
}  // namespace desktop_test
