// The window without a mouse: a search is typed and started, a run opened,
// its filters reached with Ctrl+F, a contact card opened and closed, and an
// export written, each by keys alone; Enter, Delete and Tab where users
// expect them.
#include "support/recorded_prompts.h"
#include "support/sample_data.h"
#include "support/window_fixture.h"

#include "desktop/lead_dialog.h"

#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

#include <fstream>

namespace desktop_test {
namespace {

QWidget* focused() {
    return QApplication::focusWidget();
}

QString focused_name() {
    return focused() ? focused()->objectName() : QString("(nothing)");
}

void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    if (!focused()) {
        ADD_FAILURE() << "no widget has the focus";
        return;
    }
    QTest::keyClick(focused(), static_cast<Qt::Key>(key), modifiers);
    QApplication::processEvents();
}

// Types `text` into the focused widget key by key (QTest's own typing knows
// only Latin letters).
void type(const QString& text) {
    if (!focused()) {
        ADD_FAILURE() << "no widget has the focus";
        return;
    }
    for (const QChar c : text) {
        QKeyEvent down(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QKeyEvent up(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(focused(), &down);
        QApplication::sendEvent(focused(), &up);
    }
    QApplication::processEvents();
}

// Tab until the widget named `name` has the focus, as a user would.
bool tab_to(const QString& name) {
    for (int i = 0; i < 60; ++i) {
        if (focused_name() == name) return true;
        if (!focused()) return false;
        QTest::keyClick(focused(), Qt::Key_Tab);
        QApplication::processEvents();
    }
    return false;
}

class KeyboardTest : public WindowTest {
  protected:
    desktop::ZentrikQtWindow& shown_window() {
        auto& window = open_window();
        window.set_last_telegram_check(
            telegram::ConnectionCheck{true, "connected", "Telegram подключен", ""});
        window.resize(1366, 768);
        window.show();
        window.activateWindow();
        QApplication::setActiveWindow(&window);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
        // The window's first focus, as a user finds it.
        wait_for([] { return focused() != nullptr; });
        return window;
    }
    RecordedPrompts prompts_;
};

TEST_F(KeyboardTest, ASearchARunACardAndAnExportWithoutTheMouse) {
    const auto run = insert_run("Коучи, весна", "completed", "2026-12-10 10:00:00.000000",
                                "2026-12-10 10:42:00.000000", {"коуч"}, 40);
    insert_leads(run, 12, 1);
    const auto file = dir_ / "keyboard.csv";
    prompts_.save_answer = {QString::fromStdString(file.string()), "CSV (*.csv)"};
    auto& window = shown_window();
    auto* panel = dynamic_cast<QObject*>(window.results_panel());

    // A search: its name, the keywords (Tab leaves the editor), the start.
    child<QLineEdit>(*window.search_page(), "searchName")->setFocus();
    ASSERT_TRUE(wait_for([] { return focused_name() == "searchName"; }));
    type("психологи");
    press(Qt::Key_Tab);
    ASSERT_EQ(focused_name(), "keywords");
    type("психолог");
    press(Qt::Key_Tab);
    EXPECT_EQ(focused_name(), "includeComments") << "Tab stays in the editor";
    EXPECT_EQ(child<QPlainTextEdit>(*window.search_page(), "keywords")->toPlainText(), "психолог");
    ASSERT_TRUE(tab_to("startButton"));
    press(Qt::Key_Space);
    ASSERT_EQ(driver_->starts.size(), 1u);
    EXPECT_EQ(driver_->starts[0].run_name, "психологи");
    // Off the stop button, where a second Space would stop the run.
    EXPECT_EQ(focused_name(), "liveLog");
    driver_->running = false;
    window.refresh_runtime();

    // The history by Ctrl+F, the run by Enter.
    QSignalSpy loaded(panel, SIGNAL(leads_loaded()));
    press(Qt::Key_F, Qt::ControlModifier);
    ASSERT_EQ(focused_name(), "historyTable");
    press(Qt::Key_Return);
    ASSERT_TRUE(wait_for([&] { return loaded.count() >= 1; }));
    EXPECT_EQ(window.view_state().face, ResultsFace::Leads);
    EXPECT_EQ(focused_name(), "leadsTable");

    // Ctrl+F now reaches the filters: every lead of the run.
    press(Qt::Key_F, Qt::ControlModifier);
    ASSERT_EQ(focused_name(), "qualityFilter");
    press(Qt::Key_End);
    ASSERT_TRUE(wait_for([&] { return loaded.count() >= 2; }));
    EXPECT_EQ(window.view_state().filters.quality, "all");
    EXPECT_EQ(child<QTableWidget>(window, "leadsTable")->rowCount(), 12);

    // A card by Enter on a row, closed by Esc.
    ASSERT_TRUE(tab_to("leadsTable"));
    press(Qt::Key_Down);
    press(Qt::Key_Return);
    // The card deletes itself once closed: held by a guard, not a pointer.
    QPointer<desktop::LeadDialog> card = window.findChild<desktop::LeadDialog*>();
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(wait_for([&] { return card && card->isVisible(); }));
    QTest::keyClick(card, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_TRUE(!card || !card->isVisible());
    // The window manager gives the window back its activation; the focus is
    // where the card was opened from.
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    EXPECT_EQ(focused_name(), "leadsTable");

    // The export from its button.
    QSignalSpy exported(panel, SIGNAL(export_finished(bool)));
    ASSERT_TRUE(tab_to("exportButton"));
    press(Qt::Key_Space);
    ASSERT_TRUE(wait_for([&] { return exported.count() == 1; }));
    EXPECT_TRUE(exported.at(0).at(0).toBool());
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Человек 1"), std::string::npos);
}

TEST_F(KeyboardTest, DeleteAsksFirstAndNoIsTheAnswerOfEnter) {
    insert_run("Коучи, весна", "completed", "2026-12-10 10:00:00.000000", "2026-12-10 10:42:00.000000",
               {"коуч"}, 40);
    auto& window = shown_window();
    auto* history = child<QTableWidget>(window, "historyTable");
    press(Qt::Key_F, Qt::ControlModifier);
    ASSERT_EQ(focused_name(), "historyTable");
    prompts_.answers = {false};
    press(Qt::Key_Delete);
    ASSERT_EQ(prompts_.texts("question").size(), 1);
    EXPECT_TRUE(prompts_.texts("question")[0].startsWith("Удалить «Коучи, весна»?"));
    EXPECT_EQ(history->rowCount(), 1);  // kept
    prompts_.answers = {true};
    press(Qt::Key_Delete);
    EXPECT_EQ(history->rowCount(), 0);
    EXPECT_EQ(focused_name(), "historyTable");
    // The empty history says so.
    auto* hint = child<QLabel>(*history, "emptyHint");
    EXPECT_TRUE(hint->isVisible());
    EXPECT_EQ(hint->text(), "Запусков пока нет");
}

}  // namespace
}  // namespace desktop_test
