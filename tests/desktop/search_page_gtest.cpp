#include "app/app_paths.h"
#include "app/config_files.h"
#include "app/keywords.h"
#include "base/json.h"
#include "base/process_env.h"
#include "desktop/runtime_options.h"
#include "support/sample_data.h"
#include "support/window_fixture.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableWidget>

#include <fstream>

namespace desktop_test {
namespace {

using desktop::ZentrikQtWindow;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class SearchPageTest : public WindowTest {
  protected:
    // A window whose last Telegram check is `check`, as after the start-up check.
    ZentrikQtWindow& ready_window(telegram::ConnectionCheck check = {true, "connected", "Telegram подключен",
                                                                     ""}) {
        auto& window = open_window();
        window.set_last_telegram_check(check);
        return window;
    }
    void type_keywords(ZentrikQtWindow& window, const QString& text) {
        child<QPlainTextEdit>(*window.search_page(), "keywords")->setPlainText(text);
    }
    QStringList message_texts() const {
        QStringList out;
        for (const auto& m : messages_) out << m.title + ": " + m.text;
        return out;
    }
};

TEST_F(SearchPageTest, StartSavesKeywordsAndOptionsAndStartsTheRun) {
    std::ofstream(app::config_path()) << "parser:\n  delay: 3\ntelegram:\n  posts_limit_per_channel: 30\n";
    auto& window = ready_window();
    type_keywords(window, "  психолог \n\nкоуч\n");
    child<QLineEdit>(*window.search_page(), "searchName")->setText("  психологи Москва  ");
    child<QCheckBox>(*window.search_page(), "includeAdmins")->setChecked(false);

    child<QPushButton>(*window.search_page(), "startButton")->click();

    EXPECT_TRUE(messages_.empty()) << message_texts().join("\n").toStdString();
    ASSERT_EQ(driver_->starts.size(), 1u);
    EXPECT_EQ(driver_->starts[0].max_sources, 300);
    EXPECT_EQ(driver_->starts[0].run_name, "психологи Москва");
    EXPECT_TRUE(driver_->starts[0].include_comments);
    EXPECT_FALSE(driver_->starts[0].include_admins);
    EXPECT_EQ(app::get_keywords(), (std::vector<std::string>{"психолог", "коуч"}));
    EXPECT_EQ(window.view_state().face, ResultsFace::Live);
    EXPECT_FALSE(child<QPushButton>(*window.search_page(), "startButton")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(*window.search_page(), "stopButton")->isEnabled());

    const auto config = app::read_yaml_file(app::config_path());
    // A configuration without the groups setting keeps it unset while the box stays off.
    EXPECT_EQ(config.dump(),
              R"({"parser":{"delay":3},"telegram":{"posts_limit_per_channel":30,"collection_depth":"normal",)"
              R"("comments_per_post":100},"scoring":{"min_score_to_qualify":45,"ai_batch_limit":2000}})");
    EXPECT_FALSE(child<QCheckBox>(*window.search_page(), "includeGroups")->isChecked());

    // Ticked, it is stored and read back by the next window.
    child<QCheckBox>(*window.search_page(), "includeGroups")->setChecked(true);
    window.search_page()->start_search();
    EXPECT_TRUE(app::config_bool(app::read_yaml_file(app::config_path()), app::SOURCES_GROUPS_KEY, false));
    EXPECT_TRUE(desktop::stored_include_groups());
}

TEST_F(SearchPageTest, RefusedStartsSayWhyAndStartNothing) {
    struct Case {
        const char* name;
        QString keywords;
        bool comments, admins;
        std::optional<telegram::ConnectionCheck> check;
        bool ready;
        bool accept;
        QString expected;
        int page;
    };
    const telegram::ConnectionCheck ok{true, "connected", "Telegram подключен", ""};
    const Case cases[] = {
        {"no keywords", " \n ", true, true, ok, true, true, "Поиск: Добавьте хотя бы одно ключевое слово.",
         ZentrikQtWindow::page_parser},
        {"no source", "психолог", false, false, ok, true, true,
         "Поиск: Выберите, откуда собирать контакты: комментарии, описания каналов или группы.",
         ZentrikQtWindow::page_parser},
        {"telegram not ready", "психолог", true, true,
         telegram::ConnectionCheck{false, "needs_auth", "Нужна авторизация", "Сессия не авторизована"}, true,
         true, "Поиск: Telegram не готов: Сессия не авторизована", ZentrikQtWindow::page_settings},
        {"telegram without message", "психолог", true, true,
         telegram::ConnectionCheck{false, "error", "", ""}, true, true,
         "Поиск: Telegram не готов: нужна настройка", ZentrikQtWindow::page_settings},
        {"not ready", "психолог", true, true, ok, false, true,
         "Поиск: Сначала завершите настройку Telegram и ключевых слов.", ZentrikQtWindow::page_settings},
        {"already running", "психолог", true, true, ok, true, false, "Поиск: Поиск уже идет.",
         ZentrikQtWindow::page_parser},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        messages_.clear();
        driver_->starts.clear();
        driver_->ready.items.clear();
        driver_->ready.ok = c.ready;
        driver_->accept_start = c.accept;
        auto& window = ready_window(*c.check);
        type_keywords(window, c.keywords);
        child<QCheckBox>(*window.search_page(), "includeComments")->setChecked(c.comments);
        child<QCheckBox>(*window.search_page(), "includeAdmins")->setChecked(c.admins);
        child<QCheckBox>(*window.search_page(), "includeGroups")->setChecked(c.comments);

        window.search_page()->start_search();

        EXPECT_EQ(message_texts(), QStringList{c.expected});
        EXPECT_EQ(window.page_stack()->currentIndex(), c.page);
        EXPECT_EQ(driver_->starts.size(), c.accept ? 0u : 1u);
        EXPECT_EQ(window.view_state().face, ResultsFace::History);
        // The keywords and the run-time options are stored whatever the outcome.
        EXPECT_EQ(app::config_int(app::read_yaml_file(app::config_path()), "telegram.comments_per_post", 0),
                  100);
        EXPECT_EQ(app::get_keywords().size(), c.keywords == "психолог" ? 1u : 0u);
    }
}

TEST_F(SearchPageTest, ARefusedStartNamesWhatIsMissing) {
    driver_->ready = {
        false,
        {{"Telegram", false, true, "Сессия не найдена или не подтверждена. Авторизуйтесь заново."},
         {"Ключевые слова", false, false, "Добавьте ключевые слова"},
         {"ИИ-анализ", true, true, "ИИ подключен"}},
        "Нужно завершить настройку"};
    auto& window = ready_window();
    type_keywords(window, "психолог");
    window.search_page()->start_search();
    EXPECT_EQ(message_texts(),
              QStringList{"Поиск: Поиск не запущен. Не хватает:\nTelegram: Сессия не найдена или "
                          "не подтверждена. Авторизуйтесь заново."});
    EXPECT_TRUE(driver_->starts.empty());
    EXPECT_EQ(window.page_stack()->currentIndex(), ZentrikQtWindow::page_settings);
}

TEST_F(SearchPageTest, WithoutAFinishedCheckTheStartWaitsForItOnAWorker) {
    write_keywords({"психолог"});
    driver_->hold_checks();
    auto& window = open_window();
    window.search_page()->start_search();

    // The window keeps running while Telegram has not answered.
    EXPECT_TRUE(window.search_page()->start_pending());
    EXPECT_FALSE(child<QPushButton>(*window.search_page(), "startButton")->isEnabled());
    ASSERT_TRUE(wait_for([&] { return driver_->checks.load() == 1; }));
    window.refresh_runtime();  // a poll meanwhile keeps the button off
    EXPECT_FALSE(child<QPushButton>(*window.search_page(), "startButton")->isEnabled());
    window.search_page()->start_search();  // and a second start does not ask twice
    EXPECT_TRUE(driver_->starts.empty());

    driver_->release_checks();
    ASSERT_TRUE(wait_for([&] { return !driver_->starts.empty(); }));
    EXPECT_FALSE(window.search_page()->start_pending());
    EXPECT_EQ(driver_->checks.load(), 1);
    ASSERT_TRUE(window.last_telegram_check());
    EXPECT_TRUE(window.last_telegram_check()->ok);
    EXPECT_EQ(window.view_state().face, ResultsFace::Live);
    EXPECT_TRUE(messages_.empty());
}

TEST_F(SearchPageTest, AFailedCheckOnTheWorkerRefusesTheStart) {
    write_keywords({"психолог"});
    driver_->set_check(
        {false, "missing", "Нужно подключить Telegram", "Укажите API ID, API Hash и номер телефона."});
    auto& window = open_window();
    window.search_page()->start_search();
    ASSERT_TRUE(wait_for([&] { return !window.search_page()->start_pending(); }));
    EXPECT_EQ(message_texts(),
              QStringList{"Поиск: Telegram не готов: Укажите API ID, API Hash и номер телефона."});
    EXPECT_EQ(window.page_stack()->currentIndex(), ZentrikQtWindow::page_settings);
    EXPECT_TRUE(driver_->starts.empty());
    EXPECT_TRUE(child<QPushButton>(*window.search_page(), "startButton")->isEnabled());
}

TEST_F(SearchPageTest, UnreadableConfigurationRefusesTheStartAndStaysAsItWas) {
    write_keywords({"психолог"});
    const std::string broken = "telegram: [unclosed\n";
    std::ofstream(app::config_path()) << broken;
    auto& window = ready_window();
    window.search_page()->start_search();
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_TRUE(messages_[0].text.startsWith("Не удалось сохранить настройки запуска: "));
    EXPECT_EQ(read_file(app::config_path()), broken);
    EXPECT_TRUE(driver_->starts.empty());
}

TEST_F(SearchPageTest, PollFollowsARunFromBusyBarToChannelsAndStop) {
    auto& window = ready_window();
    const auto run_id = insert_run("поиск", "running", "2026-12-18 20:00:00.000000", "", {"психолог"}, 0);
    driver_->running = true;
    driver_->run_id = run_id;
    driver_->progress = {"running", "Идет поиск", 0, 25, "Ищем подходящие места", 65, false};
    window.refresh_runtime();

    auto* bar = child<QProgressBar>(*window.search_page(), "runProgress");
    EXPECT_EQ(bar->maximum(), 0);  // busy: no channel taken yet
    EXPECT_EQ(bar->format(), "В работе");
    EXPECT_EQ(child<QLabel>(*window.search_page(), "runStatus")->text(), "Идет поиск");
    EXPECT_EQ(child<QLabel>(*window.search_page(), "runStep")->text(), "Ищем подходящие места");
    EXPECT_FALSE(child<QPushButton>(*window.search_page(), "startButton")->isEnabled());
    EXPECT_TRUE(child<QPushButton>(*window.search_page(), "stopButton")->isEnabled());
    EXPECT_EQ(window.view_state().face, ResultsFace::Live);
    QStringList status;
    for (auto* label : window.statusBar()->findChildren<QLabel*>()) status << label->text();
    EXPECT_TRUE(status.contains("Идет поиск"));
    EXPECT_TRUE(status.contains("Время: 00:01:05"));

    insert_sessions(run_id, 12, 3);
    insert_leads(run_id, 7);
    driver_->progress.foundLeads = 7;
    window.refresh_runtime();
    EXPECT_EQ(bar->maximum(), 12);
    EXPECT_EQ(bar->value(), 3);
    EXPECT_EQ(bar->format(), "3/12 каналов");
    EXPECT_EQ(child<QLabel>(*window.search_page(), "runFound")->text(), "7");
    EXPECT_EQ(live_value(window, "liveChannels")->text(), "3/12");
    EXPECT_EQ(live_value(window, "liveCollected")->text(), "7");

    // "Завершить сейчас" beside "Остановить": asked once, then off until the run ends.
    auto* finish = child<QPushButton>(*window.search_page(), "finishButton");
    EXPECT_EQ(finish->text(), "Завершить сейчас");
    ASSERT_TRUE(finish->isEnabled());
    finish->click();
    EXPECT_EQ(driver_->finishes, 1);
    window.refresh_runtime();
    EXPECT_FALSE(finish->isEnabled());
    EXPECT_TRUE(child<QPushButton>(*window.search_page(), "stopButton")->isEnabled());

    child<QPushButton>(*window.search_page(), "stopButton")->click();
    EXPECT_EQ(driver_->stops, 1);

    driver_->running = false;
    driver_->progress = {"stopped", "Поиск остановлен", 0, 100, "Поиск остановлен", 0, true};
    window.process_log_action()->trigger();
    window.refresh_runtime();
    EXPECT_EQ(window.view_state().face, ResultsFace::History);  // the run ended with the log view checked
    EXPECT_TRUE(window.process_log_action()->isChecked());
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_EQ(bar->value(), 100);
    EXPECT_EQ(bar->format(), "%p%");
    EXPECT_TRUE(child<QPushButton>(*window.search_page(), "startButton")->isEnabled());
    EXPECT_FALSE(child<QPushButton>(*window.search_page(), "stopButton")->isEnabled());
}

TEST_F(SearchPageTest, LiveLogRedrawsOnlyWhenTheEventsChange) {
    auto& window = ready_window();
    driver_->running = true;
    emit_sample_run(driver_->bus);
    window.refresh_runtime();
    auto* table = child<QTableWidget>(window, "liveLog");
    ASSERT_GT(table->rowCount(), 5);
    EXPECT_EQ(table->item(0, 1)->text(), "В работе");
    EXPECT_EQ(table->item(0, 2)->text(), "Разговор с собой (@channel_3)");
    EXPECT_EQ(table->item(0, 2)->toolTip(), "Разговор с собой (@channel_3)");
    EXPECT_EQ(table->item(0, 0)->textAlignment(), Qt::AlignCenter);
    EXPECT_EQ(live_value(window, "liveStage")->text(), "В работе");

    // Unchanged events: the table is left as drawn.
    table->item(0, 3)->setText("marker");
    window.refresh_runtime();
    EXPECT_EQ(table->item(0, 3)->text(), "marker");

    driver_->bus.emit("Управление", "Останавливаем поиск сейчас", std::nullopt, "warning");
    window.refresh_runtime();
    EXPECT_EQ(table->item(0, 3)->text(), "Останавливаем поиск сейчас");
    EXPECT_EQ(live_value(window, "liveStage")->text(), "Управление");

    // The full log while a run goes on also shows the pause, the starting rows
    // of the two units that found channels and of the three finished channels.
    const int compact_rows = table->rowCount();
    window.process_log_action()->trigger();
    EXPECT_EQ(table->rowCount(), compact_rows + 6);
}

TEST_F(SearchPageTest, ClearAndSaveKeywords) {
    write_keywords({"психолог"});
    auto& window = ready_window();
    EXPECT_EQ(child<QPlainTextEdit>(*window.search_page(), "keywords")->toPlainText(), "психолог");
    child<QLineEdit>(*window.search_page(), "searchName")->setText("имя");
    child<QCheckBox>(*window.search_page(), "includeComments")->setChecked(false);
    child<QPushButton>(*window.search_page(), "clearButton")->click();
    EXPECT_EQ(child<QLineEdit>(*window.search_page(), "searchName")->text(), "");
    EXPECT_EQ(child<QPlainTextEdit>(*window.search_page(), "keywords")->toPlainText(), "");
    EXPECT_TRUE(child<QCheckBox>(*window.search_page(), "includeComments")->isChecked());
    EXPECT_EQ(window.statusBar()->currentMessage(), "Форма поиска очищена");
    EXPECT_EQ(app::get_keywords(), std::vector<std::string>{"психолог"});

    type_keywords(window, " коуч \n\n  логопед\n");
    child<QPushButton>(*window.search_page(), "saveKeywordsButton")->click();
    EXPECT_EQ(app::get_keywords(), (std::vector<std::string>{"коуч", "логопед"}));
    EXPECT_EQ(window.statusBar()->currentMessage(), "Сохранено ключевых слов: 2");
}

TEST_F(SearchPageTest, TimersPollWhileIdleAndCheckTelegramOnceAfterStart) {
    auto& window = open_window(true);
    const int after_start = driver_->progress_reads;
    EXPECT_EQ(driver_->checks.load(), 0);  // 300 ms later, not during construction
    ASSERT_TRUE(wait_for([&] { return window.last_telegram_check().has_value(); }));
    EXPECT_EQ(driver_->checks.load(), 1);
    EXPECT_EQ(window.statusBar()->currentMessage(), "Telegram подключен");
    ASSERT_TRUE(wait_for([&] { return driver_->progress_reads > after_start; }));
    EXPECT_EQ(child<QProgressBar>(*window.search_page(), "runProgress")->format(), "%p%");
    EXPECT_EQ(live_value(window, "liveStage")->text(), "Ожидаем запуск");
}

}  // namespace
}  // namespace desktop_test

namespace desktop_test {
namespace {

TEST_F(SearchPageTest, LiveLogColumnsGrowWithTheFontsAndGiveWayInANarrowWindow) {
    auto& window = ready_window();
    auto* table = child<QTableWidget>(window, "liveLog");
    driver_->running = true;
    window.refresh_runtime();  // the live face
    window.set_ui_scale(1.25);
    window.resize(1920, 1000);
    window.show();
    QApplication::processEvents();
    EXPECT_EQ(table->columnWidth(0), 97);
    EXPECT_EQ(table->columnWidth(1), 168);
    EXPECT_EQ(table->columnWidth(2), 300);
    window.resize(1120, 800);
    QApplication::processEvents();
    EXPECT_EQ(table->columnWidth(2), 160);  // the floor, so "Что произошло" keeps some room
    window.set_ui_scale(1.0);
    EXPECT_EQ(table->columnWidth(0), 78);
    EXPECT_EQ(table->columnWidth(1), 135);
}

}  // namespace
}  // namespace desktop_test

namespace desktop_test {
namespace {

// The window on the process's own driver: without Telegram credentials the
// start stops at the Telegram check, which runs on a worker.
TEST_F(SearchPageTest, TheRealDriverRefusesAStartWithoutTelegramCredentials) {
    if (std::filesystem::exists(app::project_root() / ".env"))
        GTEST_SKIP() << "the build tree has its own .env";
    for (const char* key : {"ACCOUNT_1_API_ID", "ACCOUNT_1_API_HASH", "ACCOUNT_1_PHONE", "TELEGRAM_API_ID",
                            "TELEGRAM_API_HASH", "TELEGRAM_PHONE"}) {
        base::unset_process_env(key);
    }
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    write_keywords({"психолог"});
    desktop::WindowOptions options;
    options.prepare_data = false;
    options.start_timers = false;
    options.message_sink = [this](QMessageBox::Icon icon, const QString& title, const QString& text) {
        messages_.push_back(Message{icon, title, text});
    };
    window_ = std::make_unique<ZentrikQtWindow>(desktop::make_run_driver(), options);
    window_->search_page()->start_search();
    const bool answered = wait_for([&] { return !window_->search_page()->start_pending(); });
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(answered);
    EXPECT_EQ(message_texts(),
              QStringList{"Поиск: Telegram не готов: Укажите API ID, API Hash и номер телефона."});
    EXPECT_FALSE(window_->driver().is_running());
    EXPECT_EQ(window_->page_stack()->currentIndex(), ZentrikQtWindow::page_settings);
}

}  // namespace
}  // namespace desktop_test

namespace desktop_test {
namespace {

// The plan follows the form: counted off the window's thread a moment after
// each change, without asking Telegram or the AI service anything.
TEST_F(SearchPageTest, ThePlanFollowsTheKeywordsAndTheChosenData) {
    auto& window = ready_window();
    auto* plan = child<QLabel>(*window.search_page(), "runPlan");
    type_keywords(window, "");
    ASSERT_TRUE(wait_for([&] { return plan->text().contains("Введите ключевые слова"); }))
        << plan->text().toStdString();
    type_keywords(window, "психолог\n");
    ASSERT_TRUE(wait_for([&] { return plan->text().contains("Запросов"); })) << plan->text().toStdString();
    EXPECT_TRUE(plan->text().contains("Telegram: ~")) << plan->text().toStdString();
    // The whole plan, the calls by method among it, is the tooltip.
    const QString with_comments = plan->toolTip();
    EXPECT_TRUE(with_comments.contains("messages.getReplies")) << with_comments.toStdString();
    EXPECT_TRUE(with_comments.contains("Время из пауз Telegram")) << with_comments.toStdString();
    // Groups are read without comments too (a forum's topics by
    // getReplies): without both nothing is.
    auto* groups = child<QCheckBox>(*window.search_page(), "includeGroups");
    groups->setChecked(false);
    ASSERT_TRUE(wait_for([&] { return plan->toolTip() != with_comments; }));
    EXPECT_FALSE(plan->toolTip().contains("channels.getParticipants")) << plan->toolTip().toStdString();
    const QString without_groups = plan->toolTip();
    child<QCheckBox>(*window.search_page(), "includeComments")->setChecked(false);
    ASSERT_TRUE(wait_for([&] { return plan->toolTip() != without_groups; }));
    EXPECT_FALSE(plan->toolTip().contains("messages.getReplies")) << plan->toolTip().toStdString();
    // A group asks for its admin list, a forum for its topics.
    const QString neither = plan->toolTip();
    groups->setChecked(true);
    ASSERT_TRUE(wait_for([&] { return plan->toolTip() != neither; }));
    EXPECT_TRUE(plan->toolTip().contains("channels.getParticipants")) << plan->toolTip().toStdString();
    EXPECT_TRUE(plan->toolTip().contains("messages.getForumTopics")) << plan->toolTip().toStdString();
}

}  // namespace
}  // namespace desktop_test
