// The results panel on a sample database: history, opening a run, filters,
// the contact card, deleting runs and exporting from the window.
#include "base/paths.h"
#include "desktop/qt_text.h"
#include "desktop/results_panel.h"

#include "base/json.h"
#include "desktop/lead_dialog.h"
#include "desktop/results_texts.h"
#include "desktop/support/qt_app.h"
#include "desktop/support/recorded_prompts.h"
#include "store/lead_views_fixture.h"
#include "store/persons.h"

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>

#include <gtest/gtest.h>

#include <fstream>
#include <future>

namespace {

namespace fs = std::filesystem;
using desktop::q;
using ResultsPanel = desktop::ResultsPanelView;

// The fixed id 7 matters only when the title is empty: the export name then falls back to it, as
// in search_7.
store::HistoryRunItem run_item(std::string title, std::optional<std::string> started,
                               std::vector<std::string> keywords = {}) {
    store::HistoryRunItem r;
    r.id = 7;
    r.title = std::move(title);
    r.startedAt = std::move(started);
    r.keywords = std::move(keywords);
    return r;
}

// Valid timestamps are reformatted, with T or a space as separator, and a bare date counts as
// midnight. Text that is no real date, such as 30 February, is not corrected but cut to its first
// 16 characters, which is why "вчера около полудня, кажется" ends at "полу".
TEST(ResultsTexts, DatesFileNamesAndExtensions) {
    struct Started {
        QString in, out;
    } started[] = {{"", "—"},
                   {"2025-03-07 14:05:09.123456", "07.03.2025 14:05"},
                   {"2025-03-07T04:05:00", "07.03.2025 04:05"},
                   {"2025-03-07", "07.03.2025 00:00"},
                   {"2025-02-30 10:00:00", "2025-02-30 10:00"},
                   {"вчера около полудня, кажется", "вчера около полу"}};
    for (const auto& c : started) EXPECT_EQ(desktop::human_run_started(c.in), c.out) << c.in.toStdString();

    // The colon and the space after it each become an underscore, hence the double one, and the
    // slash becomes one more. The time is written with a hyphen because a colon is not allowed in
    // Windows file names.
    const auto moscow = run_item("Психологи: Москва/СПб", "2025-03-07 14:05:00");
    EXPECT_EQ(desktop::default_export_filename(&moscow, "xlsx"),
              "Психологи__Москва_СПб_07-03-2025_14-05.xlsx");
    // A run without a start time keeps the dash in place of the date.
    const auto unstarted = run_item("Коучи", std::nullopt);
    EXPECT_EQ(desktop::default_export_filename(&unstarted, "csv"), "Коучи_—.csv");
    const auto untitled = run_item("", "2025-03-07 14:05:00");
    EXPECT_EQ(desktop::default_export_filename(&untitled, "json"), "search_7_07-03-2025_14-05.json");
    // A title with nothing but symbols and spaces leaves no usable name. Unlike the empty title it
    // does not fall back to the run id but to the general export prefix.
    const auto symbols = run_item("?!  //", "2025-03-07 14:05:00");
    EXPECT_EQ(desktop::default_export_filename(&symbols, "csv"), "zentrik_export_07-03-2025_14-05.csv");
    // The title has 30 + 1 + 24 = 55 characters and is cut to 50, so the last "_ёжик" goes. The
    // limit counts characters, not UTF-8 bytes, of which each Cyrillic letter takes two.
    const auto long_title =
        run_item(std::string(30, 'a') + " " + "ёжик-ёжик_ёжик_ёжик_ёжик", "2025-03-07 14:05");
    const QString cut = desktop::default_export_filename(&long_title, "csv");
    EXPECT_EQ(cut, QString(30, 'a') + "_ёжик-ёжик_ёжик_ёжик_07-03-2025_14-05.csv");
    // With no run the moment passed in names the file, and its date is written year first, unlike
    // the day-first dates of the run names above.
    EXPECT_EQ(desktop::default_export_filename(nullptr, "xlsx", QDateTime(QDate(2025, 3, 7), QTime(14, 5))),
              "zentrik_export_2025-03-07_14-05.xlsx");

    // An extension that already fits stays as typed, whatever its case; another one is replaced.
    // Only the last suffix counts, so leads.tar.gz becomes leads.tar.json. A dot in a folder name
    // or at the start of a file name is not taken for an extension.
    struct Ext {
        QString path, format, out;
    } exts[] = {{"/d/leads", "csv", "/d/leads.csv"},
                {"/d/leads.XLSX", "xlsx", "/d/leads.XLSX"},
                {"/d/leads.xlsx", "csv", "/d/leads.csv"},
                {"/d/my.folder/leads", "json", "/d/my.folder/leads.json"},
                {"/d/leads.tar.gz", "json", "/d/leads.tar.json"},
                {"/d/.hidden", "csv", "/d/.hidden.csv"}};
    for (const auto& c : exts) EXPECT_EQ(desktop::ensure_export_extension(c.path, c.format), c.out);

    // The filter chosen in the dialog decides. The second argument is used only when the filter
    // names no format, so "Excel" with a csv fallback is still xlsx.
    EXPECT_EQ(desktop::export_format_from_filter("CSV (*.csv)"), "csv");
    EXPECT_EQ(desktop::export_format_from_filter("JSON (*.json)"), "json");
    EXPECT_EQ(desktop::export_format_from_filter("Excel (*.xlsx)", "csv"), "xlsx");
    EXPECT_EQ(desktop::export_format_from_filter("", "csv"), "csv");
}

TEST(ResultsTexts, RunContextTooltipAndPostContext) {
    auto run = run_item(" Психологи ", "2025-03-07 14:05:00",
                        {"тревога", " ", "страх", "сон", "выгорание", "стресс", "паника", "апатия"});
    run.statusLabel = "Завершено";
    run.found = 12;
    run.checked = 10;
    run.qualified = 3;
    EXPECT_EQ(desktop::opened_run_context_text(&run),
              "Психологи · Завершено · 07.03.2025 14:05 · тревога, страх, сон, выгорание, стресс +2");
    EXPECT_EQ(desktop::opened_run_context_text(nullptr), "запуск не выбран");
    auto bare = run_item("", std::nullopt);
    EXPECT_EQ(desktop::opened_run_context_text(&bare), "Запуск · — · ключевые слова не указаны");
    bare.name = "черновик";
    EXPECT_EQ(desktop::run_tooltip(bare),
              "Название: черновик\nЗапуск\nЗапуск: —\nДлительность: —\nКлючевые слова: не указаны\n"
              "Собрано: 0\nПроверено: 0\nЛиды: 0");
    run.duration = "2 мин";
    EXPECT_TRUE(
        desktop::run_tooltip(run).startsWith("Название: Психологи\nЗавершено\nЗапуск: 07.03.2025 14:05\n"
                                             "Длительность: 2 мин\nКлючевые слова: тревога,  , страх"));

    struct Ctx {
        QString raw, out;
    } contexts[] = {
        {"", "Контекст поста не сохранен."},
        {"не json {", "не json {"},
        {"[1, 2]", "[1, 2]"},
        {"\"строка\"", "строка"},
        {R"({"channel": "Психология", "post_date": "2025-03-01", "post_text": "Как справиться?"})",
         "Канал: Психология\nДата поста: 2025-03-01\n\nТекст поста:\nКак справиться?"},
        {R"({"channel": "", "post_context_note": "ответ на комментарий"})",
         "Канал: не указан\nДата поста: не указана\nПримечание: ответ на комментарий\n\nТекст поста:\n"
         "Текст поста короткий или недоступен."},
        {R"({"channel": "Казань: вопросы", "topic": "Ищу специалиста", "post_text": "", "post_date": "2025-03-02"})",
         "Группа: Казань: вопросы\nТема: Ищу специалиста\nДата сообщения: 2025-03-02"},
        {R"({"channel": "Казань — чат", "topic": "", "post_text": "", "post_date": ""})",
         "Группа: Казань — чат\nДата сообщения: не указана"},
    };
    for (const auto& c : contexts) EXPECT_EQ(desktop::_format_context(c.raw), c.out) << c.raw.toStdString();
}

class ResultsPanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        desktop_test::ensure_application();
        older_ = db_.add_run("2025-03-06 10:00:00", "2025-03-06 10:30:00", R"(["коучинг"])", "Коучи");
        run_ = db_.add_run("2025-03-07 14:05:00", "2025-03-07 14:35:00", R"(["тревога", "страх"])",
                           "Психологи: Москва/СПб");
        const auto channel = db_.add_chat("Психология «тревоги»", 1200, std::nullopt);
        db_.exec("UPDATE chats SET username = 'anxiety_ch' WHERE id = " + std::to_string(channel));
        for (int i = 0; i < 350; ++i) {
            zk_test::LeadRow row;
            row.run_id = run_;
            row.chat_id = channel;
            row.username = "user" + std::to_string(i);
            row.full_name = "Человек " + std::to_string(i);
            row.score = 60 + i % 30;
            row.ai_reasoning = "Просит помощи прямо.";
            db_.add_lead(row);
        }
        for (int i = 0; i < 4; ++i) {  // unscored, with a username
            zk_test::LeadRow row;
            row.run_id = run_;
            row.username = "wait" + std::to_string(i);
            row.status = "new";
            db_.add_lead(row);
        }
        zk_test::LeadRow nameless;  // qualified but without a username: never listed
        nameless.run_id = run_;
        nameless.username.reset();
        nameless.score = 90;
        db_.add_lead(nameless);
        zk_test::LeadRow old_lead;
        old_lead.run_id = older_;
        old_lead.score = 50;
        db_.add_lead(old_lead);

        hooks_.is_running = [this] { return running_; };
        hooks_.current_run_id = [this] { return current_; };
        hooks_.show_status = [this](const QString& t, int ms) {
            status_ = t;
            status_ms_ = ms;
        };
        hooks_.set_count_text = [this](const QString& t) { count_ = t; };
        hooks_.clear_view_mode_actions = [this] { ++cleared_; };
        hooks_.refresh_settings = [this] { ++settings_refreshed_; };
        hooks_.export_folder = QString::fromStdString((db_.dir() / "Desktop").string());
        fs::create_directories(db_.dir() / "Desktop");
        panel_ = std::make_unique<ResultsPanel>(hooks_);
        panel_->resize(1200, 700);
        panel_->show();
    }

    int history_row_of(std::int64_t id) {
        for (std::size_t i = 0; i < panel_->runs().size(); ++i) {
            if (panel_->runs()[i].id == id) return static_cast<int>(i);
        }
        return -1;
    }
    // Runs `action` and waits until the leads it asked for are shown.
    void loaded(const std::function<void()>& action) {
        QSignalSpy spy(panel_.get(), &ResultsPanel::leads_loaded);
        action();
        ASSERT_TRUE(spy.wait(20000));
    }
    void open_run(std::int64_t id) {
        panel_->refresh_history();
        desktop_test::child<QTableWidget>(*panel_, "historyTable")->setCurrentCell(history_row_of(id), 1);
        loaded([&] { panel_->open_selected_run(); });
    }

    // Members are destroyed in reverse order, so the panel goes before the hooks, the values they
    // refer to and the database. Keep panel_ below them.
    zk_test::TempDb db_;
    std::int64_t older_ = 0, run_ = 0;
    bool running_ = false;
    std::optional<std::int64_t> current_;
    QString status_, count_;
    int status_ms_ = 0, cleared_ = 0, settings_refreshed_ = 0;
    ResultsPanel::Hooks hooks_;
    std::unique_ptr<ResultsPanel> panel_;
    // Holds the shown messages in order, the opened links and the prepared answers for questions
    // and the save dialog.
    desktop_test::RecordedPrompts prompts_;
};

TEST_F(ResultsPanelTest, HistoryThenARunsLeadsWithFiltersAndCounts) {
    panel_->refresh_history();
    EXPECT_EQ(desktop_test::child<QLabel>(*panel_, "resultsTitle")->text(), "История поисков");
    EXPECT_EQ(desktop_test::child<QLabel>(*panel_, "resultsContext")->text(),
              "двойной клик по строке откроет результаты запуска");
    EXPECT_EQ(count_, "Запусков: 2");
    ASSERT_EQ(desktop_test::child<QTableWidget>(*panel_, "historyTable")->rowCount(), 2);
    auto* t = desktop_test::child<QTableWidget>(*panel_, "historyTable");
    EXPECT_EQ(t->item(0, 1)->text(), "Психологи: Москва/СПб");  // newest first
    EXPECT_EQ(t->item(0, 3)->text(), "07.03.2025 14:05");
    EXPECT_EQ(t->item(0, 5)->text(), "355");
    EXPECT_EQ(t->item(0, 6)->text(), "351");
    EXPECT_EQ(t->item(0, 7)->text(), "351");
    EXPECT_EQ(t->item(1, 0)->text(), "2");
    EXPECT_TRUE(t->item(0, 4)->toolTip().contains("Ключевые слова: тревога, страх"));
    EXPECT_TRUE(desktop_test::child<QPushButton>(*panel_, "openRunButton")->isVisible());
    EXPECT_FALSE(desktop_test::child<QPushButton>(*panel_, "exportButton")->isVisible());
    EXPECT_FALSE(desktop_test::child<QComboBox>(*panel_, "qualityFilter")->isVisible());

    panel_->open_selected_run();  // no current row: nothing happens
    EXPECT_EQ(panel_->view_state().face, desktop::ResultsFace::History);

    t->setCurrentCell(0, 2);
    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->visualItemRect(t->item(0, 2)).center());
    loaded([&] {
        QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, t->visualItemRect(t->item(0, 2)).center());
    });
    EXPECT_EQ(panel_->view_state().face, desktop::ResultsFace::Leads);
    EXPECT_EQ(panel_->view_state().filters.runId, run_);
    EXPECT_EQ(desktop_test::child<QStackedWidget>(*panel_, "resultsStack")->currentWidget(),
              desktop_test::child<QTableWidget>(*panel_, "leadsTable"));
    EXPECT_EQ(desktop_test::child<QLabel>(*panel_, "resultsTitle")->text(), "Лиды запуска");
    EXPECT_EQ(desktop_test::child<QLabel>(*panel_, "resultsContext")->text(),
              "Психологи: Москва/СПб · Завершен · 07.03.2025 14:05 · тревога, страх");
    EXPECT_EQ(desktop_test::child<QTableWidget>(*panel_, "leadsTable")->rowCount(), 300);
    EXPECT_EQ(count_, "Записей: 350");
    EXPECT_EQ(status_, "Найдено: 355   Проверено: 351   Лиды: 351");
    EXPECT_EQ(status_ms_, 2500);
    EXPECT_GE(cleared_, 1);
    EXPECT_TRUE(desktop_test::child<QPushButton>(*panel_, "exportButton")->isVisible());
    EXPECT_TRUE(desktop_test::child<QPushButton>(*panel_, "historyButton")->isVisible());
    EXPECT_FALSE(desktop_test::child<QPushButton>(*panel_, "openRunButton")->isVisible());

    loaded([&] {
        desktop_test::child<QComboBox>(*panel_, "qualityFilter")
            ->setCurrentIndex(
                desktop_test::child<QComboBox>(*panel_, "qualityFilter")->findData("unverified"));
    });
    EXPECT_EQ(panel_->lead_filters().quality, "unverified");
    ASSERT_EQ(desktop_test::child<QTableWidget>(*panel_, "leadsTable")->rowCount(), 4);
    EXPECT_EQ(count_, "Записей: 4");
    EXPECT_EQ(desktop_test::child<QTableWidget>(*panel_, "leadsTable")->item(0, 5)->text(), "Не проверен");

    loaded([&] { panel_->reset_filters(); });
    EXPECT_EQ(desktop_test::child<QComboBox>(*panel_, "qualityFilter")->currentData().toString(), "best");
    EXPECT_EQ(count_, "Записей: 350");

    // While a run works the live face stays, whatever is opened.
    running_ = true;
    panel_->set_results_mode(true);
    EXPECT_EQ(desktop_test::child<QLabel>(*panel_, "resultsTitle")->text(), "Ход парсинга");
    EXPECT_EQ(desktop_test::child<QLabel>(*panel_, "resultsContext")->text(), "идет поиск");
    EXPECT_FALSE(desktop_test::child<QWidget>(*panel_, "resultsActions")->isVisible());
    loaded([&] { panel_->refresh_leads(); });
    EXPECT_EQ(desktop_test::child<QStackedWidget>(*panel_, "resultsStack")->currentIndex(), 2);
    running_ = false;

    panel_->show_history();
    EXPECT_FALSE(panel_->view_state().filters.runId);
    EXPECT_EQ(desktop_test::child<QStackedWidget>(*panel_, "resultsStack")->currentWidget(),
              desktop_test::child<QTableWidget>(*panel_, "historyTable"));

    // A page that arrives after the user went back to the history is dropped.
    t->setCurrentCell(0, 1);
    loaded([&] {
        panel_->open_selected_run();
        panel_->show_history();
    });
    EXPECT_EQ(desktop_test::child<QStackedWidget>(*panel_, "resultsStack")->currentWidget(),
              desktop_test::child<QTableWidget>(*panel_, "historyTable"));
    EXPECT_EQ(count_, "Запусков: 2");
}

TEST_F(ResultsPanelTest, StatusColumnBulkChangeFilterAndThePersonTab) {
    open_run(run_);
    auto* t = desktop_test::child<QTableWidget>(*panel_, "leadsTable");
    EXPECT_EQ(t->horizontalHeaderItem(3)->text(), "Статус");
    EXPECT_EQ(t->item(0, 3)->text(), "Новый");
    const auto first = panel_->leads()[0].personId, second = panel_->leads()[1].personId;

    // Two rows selected, Ctrl+2: both people are "written to".
    t->setFocus();
    t->setCurrentCell(0, 1);
    t->selectionModel()->select(t->model()->index(1, 1),
                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
    loaded([&] { QTest::keyClick(t, Qt::Key_2, Qt::ControlModifier); });
    EXPECT_EQ(t->item(0, 3)->text(), "↻ Написали");
    EXPECT_EQ(t->item(1, 3)->text(), "↻ Написали");
    EXPECT_EQ(t->item(2, 3)->text(), "Новый");
    EXPECT_EQ(status_, "Статус «Написали»: людей 2");
    EXPECT_EQ(store::person_card(db_.path(), second)->status, "written");

    auto* filter = desktop_test::child<QComboBox>(*panel_, "statusFilter");
    loaded([&] { filter->setCurrentIndex(filter->findData("written")); });
    ASSERT_EQ(panel_->leads().size(), 2u);
    loaded([&] { filter->setCurrentIndex(filter->findData("all")); });

    // The card's person tab saves a note and a status, on the timeline.
    t->setCurrentCell(0, 1);
    panel_->open_selected_lead();
    auto* card = panel_->findChild<desktop::LeadDialog*>();
    ASSERT_NE(card, nullptr);
    auto* status = desktop_test::child<QComboBox>(*card, "personStatus");
    EXPECT_EQ(status->currentData().toString(), "written");
    status->setCurrentIndex(status->findData("do_not_contact"));
    desktop_test::child<QPlainTextEdit>(*card, "personNote")->setPlainText("Просила не писать");
    loaded([&] { desktop_test::child<QPushButton>(*card, "personSave")->click(); });
    const auto saved = store::person_card(db_.path(), first);
    EXPECT_EQ(saved->status, "do_not_contact");
    EXPECT_EQ(saved->note, "Просила не писать");
    const auto timeline = desktop_test::child<QTextBrowser>(*card, "personTimeline")->toPlainText();
    EXPECT_TRUE(timeline.contains("Статус: Не писать")) << timeline.toStdString();
    EXPECT_TRUE(timeline.contains("Заметка: Просила не писать"));
    EXPECT_TRUE(timeline.contains("Психология «тревоги»"));
    card->close();
    delete card;  // closed cards go later; the next one must be the only one
    const auto& row = *std::find_if(panel_->leads().begin(), panel_->leads().end(),
                                    [&](const store::LeadItem& it) { return it.personId == first; });
    EXPECT_EQ(row.personStatusLabel, "Не писать");

    // Forgetting asks first; "no" keeps everything, "yes" removes the person from the list.
    const auto total = panel_->leads().size();
    t->setCurrentCell(1, 1);
    const auto forgotten = panel_->leads()[1].personId;
    panel_->open_selected_lead();
    card = panel_->findChild<desktop::LeadDialog*>();
    ASSERT_NE(card, nullptr);
    prompts_.answers = {false};
    desktop_test::child<QPushButton>(*card, "personForget")->click();
    EXPECT_TRUE(store::person_card(db_.path(), forgotten));
    prompts_.answers = {true};
    loaded([&] { desktop_test::child<QPushButton>(*card, "personForget")->click(); });
    EXPECT_FALSE(store::person_card(db_.path(), forgotten));
    EXPECT_EQ(panel_->leads().size(), total);  // the page is full: the next lead moves up
    for (const auto& it : panel_->leads()) EXPECT_NE(it.personId, forgotten);
}

TEST_F(ResultsPanelTest, UsernameLinksAndTheContactCard) {
    open_run(run_);
    auto* t = desktop_test::child<QTableWidget>(*panel_, "leadsTable");
    auto* user = t->item(0, 2);
    const QString shown = q(panel_->leads()[0].username);
    ASSERT_TRUE(shown.startsWith("@user"));
    EXPECT_EQ(user->text(), shown);
    EXPECT_EQ(user->foreground().color(), QColor("#0067c0"));
    EXPECT_TRUE(user->font().underline());
    EXPECT_EQ(user->toolTip(), "Открыть профиль в Telegram");

    QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, t->visualItemRect(user).center());
    ASSERT_EQ(prompts_.opened.size(), 1u);
    EXPECT_EQ(prompts_.opened[0].toString(), "https://t.me/" + shown.mid(1));
    panel_->open_username_link(0, 1);    // not the username column
    panel_->open_username_link(999, 2);  // no such row
    desktop_test::child<QTableWidget>(*panel_, "leadsTable")->item(1, 2)->setText("—");
    panel_->open_username_link(1, 2);
    EXPECT_EQ(prompts_.opened.size(), 1u);

    t->setCurrentCell(0, 1);
    panel_->open_selected_lead();
    auto* card = panel_->findChild<desktop::LeadDialog*>();
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(card->isModal());
    EXPECT_EQ(card->windowTitle(), "Карточка контакта");
    EXPECT_EQ(desktop_test::child<QLabel>(*card, "nameLabel")->text(), q(panel_->leads()[0].name));
    EXPECT_EQ(desktop_test::child<QLabel>(*card, "badge")->text(), q(panel_->leads()[0].qualityLabel));
    EXPECT_EQ(desktop_test::child<QPlainTextEdit>(*card, "reasoningText")->toPlainText(),
              "Просит помощи прямо.");
    EXPECT_EQ(desktop_test::child<QPlainTextEdit>(*card, "contextText")->toPlainText(),
              "Контекст поста не сохранен.");
    // Without a context record there is no comment to link to.
    EXPECT_EQ(desktop_test::child<QLabel>(*card, "leadChannel")->text(),
              "Канал: Психология «тревоги» (@anxiety_ch)");
    // The channel is the table's last column, its @username the tooltip.
    EXPECT_EQ(t->horizontalHeaderItem(10)->text(), "Канал");
    EXPECT_EQ(t->item(0, 10)->text(), "Психология «тревоги»");
    EXPECT_EQ(t->item(0, 10)->toolTip(), "@anxiety_ch");
    card->close();

    // A lead deleted since the list was read gives no card and no message.
    db_.exec("DELETE FROM leads WHERE id = " + std::to_string(panel_->leads()[2].id));
    QApplication::processEvents();
    delete panel_->findChild<desktop::LeadDialog*>();
    t->setCurrentCell(2, 1);
    panel_->open_selected_lead();
    EXPECT_EQ(panel_->findChild<desktop::LeadDialog*>(), nullptr);
    EXPECT_TRUE(prompts_.shown.empty());
}

TEST(LeadDialogTest, TheChannelLineLinksToTheComment) {
    desktop_test::ensure_application();
    desktop_test::RecordedPrompts prompts;
    store::LeadCard card;
    card.channel = "Клуб <мам>";
    card.channelUsername = "@mom_club";
    card.link = "https://t.me/mom_club/7?comment=301";
    desktop::LeadDialog d(card);
    auto* line = desktop_test::child<QLabel>(d, "leadChannel");
    EXPECT_EQ(line->text(),
              "Канал: Клуб &lt;мам&gt; (@mom_club) · <a href=\"https://t.me/mom_club/7?comment=301\">"
              "Открыть в Telegram</a>");
    Q_EMIT line->linkActivated(q(card.link));
    ASSERT_EQ(prompts.opened.size(), 1u);
    EXPECT_EQ(prompts.opened[0].toString(), q(card.link));
}

TEST(LeadDialogTest, EmptyCardFallsBackToItsPlaceholders) {
    desktop_test::ensure_application();
    store::LeadCard card;
    desktop::LeadDialog d(card);
    EXPECT_EQ(desktop_test::child<QLabel>(d, "nameLabel")->text(), "Без имени");
    EXPECT_EQ(desktop_test::child<QLabel>(d, "usernameLabel")->text(), "—");
    EXPECT_EQ(desktop_test::child<QLabel>(d, "badge")->text(), "Не проверен");
    EXPECT_EQ(desktop_test::child<QLabel>(d, "reasonLabel")->text(), "Причина пока не определена");
    EXPECT_EQ(desktop_test::child<QPlainTextEdit>(d, "messageText")->toPlainText(), "Фраза не сохранена.");
    EXPECT_EQ(desktop_test::child<QPlainTextEdit>(d, "reasoningText")->toPlainText(),
              "Объяснение пока не сохранено.");
    EXPECT_EQ(d.minimumSize(), QSize(720, 460));
    EXPECT_EQ(desktop_test::child<QLabel>(d, "leadChannel")->text(), "Канал: не указан");
    card.message = "короткая";
    EXPECT_EQ(desktop_test::child<QPlainTextEdit>(desktop::LeadDialog(card), "messageText")->toPlainText(),
              "короткая");
    card.fullMessage = "полная фраза";
    EXPECT_EQ(desktop_test::child<QPlainTextEdit>(desktop::LeadDialog(card), "messageText")->toPlainText(),
              "полная фраза");
}

TEST_F(ResultsPanelTest, DeletingRuns) {
    panel_->refresh_history();
    running_ = true;
    panel_->delete_selected_run();
    EXPECT_EQ(prompts_.texts("warning").value(0),
              "Сейчас идет поиск. Дождитесь завершения или остановите его, потом удалите нужный запуск.");
    running_ = false;
    panel_->delete_selected_run();
    EXPECT_EQ(prompts_.texts("information").value(0), "Выберите запуск в истории.");

    desktop_test::child<QTableWidget>(*panel_, "historyTable")->setCurrentCell(history_row_of(older_), 0);
    current_ = older_;
    panel_->delete_selected_run();
    EXPECT_EQ(prompts_.texts("warning").value(1),
              "Этот запуск сейчас выполняется. Его нельзя удалить во время работы.");
    current_.reset();

    prompts_.answers = {false};
    panel_->delete_selected_run();
    ASSERT_EQ(prompts_.shown.back().kind, "question");
    EXPECT_EQ(prompts_.shown.back().title, "Удалить запуск?");
    EXPECT_EQ(
        prompts_.shown.back().text,
        "Удалить «Коучи»?\n\nБудут удалены контакты и статистика этого запуска:\n"
        "собрано: 1, проверено: 1, лидов: 1.\n\nКлючевые слова, настройки и найденные каналы останутся.");
    EXPECT_EQ(store::list_search_runs(db_.path()).size(), 2u);

    // Deleting from the opened run's leads.
    open_run(run_);
    panel_->delete_selected_run();
    EXPECT_EQ(status_, "Запуск удален. Удалено контактов: 355");
    EXPECT_EQ(status_ms_, 4000);
    EXPECT_EQ(panel_->view_state().face, desktop::ResultsFace::History);
    EXPECT_EQ(desktop_test::child<QTableWidget>(*panel_, "historyTable")->rowCount(), 1);
    EXPECT_EQ(settings_refreshed_, 1);

    // Another window deleted the run meanwhile.
    desktop_test::child<QTableWidget>(*panel_, "historyTable")->setCurrentCell(0, 0);
    db_.exec("DELETE FROM search_runs");
    panel_->delete_selected_run();
    EXPECT_EQ(prompts_.texts("information").back(), "Запуск уже удален или не найден.");
    EXPECT_EQ(desktop_test::child<QTableWidget>(*panel_, "historyTable")->rowCount(), 0);
    EXPECT_EQ(count_, "Запусков: 0");

    // A failing deletion leaves the view as it was.
    hooks_.delete_run = [](std::int64_t) -> store::DeleteRunResult {
        throw std::runtime_error("диск занят");
    };
    db_.add_run("2025-03-08 09:00:00");
    ResultsPanel failing(hooks_);
    failing.refresh_history();
    desktop_test::child<QTableWidget>(failing, "historyTable")->setCurrentCell(0, 0);
    failing.delete_selected_run();
    EXPECT_EQ(prompts_.texts("warning").back(), "Не удалось удалить запуск:\nдиск занят");
    EXPECT_EQ(desktop_test::child<QTableWidget>(failing, "historyTable")->rowCount(), 1);
}

// #25: "Продолжить" takes an interrupted run of the history up again.
TEST_F(ResultsPanelTest, ContinuingARunFromTheHistory) {
    std::vector<std::int64_t> continued;
    bool accept = true;
    hooks_.continue_run = [&](std::int64_t id) {
        continued.push_back(id);
        return accept;
    };
    ResultsPanel panel(hooks_);
    const auto dead =
        db_.add_run("2025-03-08 09:00:00", std::nullopt, R"(["тревога"])", "Ночной", "interrupted");
    panel.refresh_history();
    auto* table = desktop_test::child<QTableWidget>(panel, "historyTable");
    auto* button = desktop_test::child<QPushButton>(panel, "continueRunButton");
    EXPECT_EQ(button->text(), "Продолжить");
    const auto row_of = [&](std::int64_t id) {
        for (std::size_t i = 0; i < panel.runs().size(); ++i)
            if (panel.runs()[i].id == id) return static_cast<int>(i);
        return -1;
    };
    EXPECT_EQ(table->item(row_of(dead), 2)->text(), "Прерван");

    button->click();
    EXPECT_EQ(prompts_.texts("information").value(0), "Выберите запуск в истории.");
    table->setCurrentCell(row_of(run_), 0);  // completed
    button->click();
    EXPECT_TRUE(prompts_.texts("information").value(1).startsWith("Этот запуск нельзя продолжить."));
    EXPECT_TRUE(continued.empty());

    table->setCurrentCell(row_of(dead), 0);
    running_ = true;
    button->click();
    EXPECT_EQ(prompts_.texts("warning").value(0),
              "Сейчас идет поиск. Дождитесь его завершения, потом продолжите нужный запуск.");
    running_ = false;
    button->click();
    EXPECT_EQ(continued, std::vector<std::int64_t>{dead});
    EXPECT_EQ(panel.view_state().face, desktop::ResultsFace::Live);
    EXPECT_EQ(status_, "Продолжаем запуск №" + QString::number(dead));

    accept = false;
    button->click();
    EXPECT_EQ(prompts_.texts("information").back(), "Поиск уже идет.");
}

// Binary mode keeps the byte order mark and line ends as written. A file that cannot be opened
// gives an empty string.
std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST_F(ResultsPanelTest, ExportWritesEveryMatchingLeadInTheChosenFormat) {
    panel_->export_current();
    EXPECT_EQ(prompts_.texts("information").value(0), "Сначала откройте нужный запуск из истории.");

    open_run(run_);
    const fs::path desk = db_.dir() / "Desktop";
    struct Case {
        const char* combo;
        QString filter;
        std::string typed;
        std::string written;
        std::string starts;
    } cases[] = {
        {"xlsx", "Excel (*.xlsx)", "leads", "leads.xlsx", "PK"},
        {"xlsx", "CSV (*.csv)", "leads.xlsx", "leads.csv", "\xEF\xBB\xBF"},
        {"csv", "JSON (*.json)", "выгрузка.txt", "выгрузка.json", "["},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        desktop_test::child<QComboBox>(*panel_, "exportFormat")
            ->setCurrentIndex(desktop_test::child<QComboBox>(*panel_, "exportFormat")->findData(c.combo));
        prompts_.save_answer = {QString::fromStdString(base::path_text(desk / base::u8path(c.typed))),
                                c.filter};
        QSignalSpy done(panel_.get(), &ResultsPanel::export_finished);
        panel_->export_current();
        EXPECT_EQ(QDir::fromNativeSeparators(prompts_.save_start),
                  QDir::fromNativeSeparators(QString::fromStdString(
                      base::path_text(desk / base::u8path("Психологи__Москва_СПб_07-03-2025_14-05.")))) +
                      c.combo);
        EXPECT_EQ(prompts_.save_selected_filter, desktop::export_filter_for(c.combo));
        ASSERT_TRUE(done.wait(20000));
        EXPECT_TRUE(done.at(0).at(0).toBool());
        const fs::path out = desk / base::u8path(c.written);
        ASSERT_TRUE(fs::exists(out));
        EXPECT_EQ(read_all(out).substr(0, std::string(c.starts).size()), c.starts);
        EXPECT_EQ(status_, "Экспортировано 350 контактов: " + QString::fromStdString(base::path_text(out)));
        EXPECT_EQ(status_ms_, 5000);
        EXPECT_EQ(prompts_.texts("information").back(),
                  "Файл готов:\n" + QString::fromStdString(base::path_text(out)));
    }
    const auto json = base::parse_json(read_all(desk / base::u8path("выгрузка.json")));
    EXPECT_EQ(json.size(), 350u);  // all of them, not the 300 shown

    prompts_.save_answer = {};  // cancelled: nothing is written
    const auto before = prompts_.shown.size();
    panel_->export_current();
    EXPECT_EQ(prompts_.shown.size(), before);
    EXPECT_FALSE(panel_->export_running());
}

// Issue #30: the charts and the report of the run the actions are for.
TEST_F(ResultsPanelTest, ChartsAndTheReportOfTheChosenRun) {
    panel_->refresh_history();
    desktop_test::child<QTableWidget>(*panel_, "historyTable")->setCurrentCell(-1, -1);
    panel_->write_report();
    EXPECT_EQ(prompts_.texts("information").value(0), "Выберите запуск в истории.");

    desktop_test::child<QTableWidget>(*panel_, "historyTable")->setCurrentCell(history_row_of(run_), 1);
    panel_->show_charts();
    auto* charts = panel_->findChild<QDialog*>("chartsDialog");
    ASSERT_TRUE(charts);
    auto* tabs = charts->findChild<QTabWidget*>("chartTabs");
    ASSERT_TRUE(tabs);
    ASSERT_TRUE(QTest::qWaitFor([&] { return tabs->count() == 4; }, 20000));
    EXPECT_EQ(tabs->tabText(0), "Воронка");
    EXPECT_EQ(tabs->tabText(3), "История запусков");
    charts->close();

    const fs::path desk = db_.dir() / "Desktop";
    struct Case {
        QString filter;
        std::string typed, written, starts;
    } cases[] = {
        {"PDF (*.pdf)", "отчёт", "отчёт.pdf", "%PDF"},
        {"HTML (*.html)", "report.pdf", "report.html", "<!DOCTYPE html>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        prompts_.save_answer = {QString::fromStdString(base::path_text(desk / base::u8path(c.typed))),
                                c.filter};
        const auto before = prompts_.shown.size();
        panel_->write_report();
        EXPECT_EQ(prompts_.save_start,
                  QDir::fromNativeSeparators(QString::fromStdString(
                      base::path_text(desk / base::u8path("Психологи__Москва_СПб_07-03-2025_14-05.pdf")))));
        ASSERT_TRUE(QTest::qWaitFor([&] { return prompts_.shown.size() > before; }, 20000));
        const fs::path out = desk / base::u8path(c.written);
        EXPECT_EQ(prompts_.shown.back().text, "Файл готов:\n" + QString::fromStdString(base::path_text(out)));
        ASSERT_TRUE(fs::exists(out));
        EXPECT_EQ(read_all(out).substr(0, c.starts.size()), c.starts);
        EXPECT_EQ(status_, "Отчёт сохранён: " + QString::fromStdString(base::path_text(out)));
    }
}

TEST_F(ResultsPanelTest, ExportRunsOffTheWindowThreadAndReportsFailures) {
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    hooks_.export_leads = [gate](const store::LeadFilters& f, const QString& format, const QString& path,
                                 const store::ExportOptions&) {
        gate.wait();
        if (path.contains("nope")) throw store::ExportError("Нет доступа к папке");
        store::ExportResult r;
        r.path = path.toStdString();
        r.count = f.runId.value_or(-1);
        r.format = format.toStdString();
        return r;
    };
    panel_ = std::make_unique<ResultsPanel>(hooks_);
    panel_->show();
    open_run(run_);
    QSignalSpy done(panel_.get(), &ResultsPanel::export_finished);
    prompts_.save_answer = {"/x/nope/leads", "Excel (*.xlsx)"};
    panel_->export_current();
    // The window thread is back before the file is written and shows it works.
    EXPECT_TRUE(panel_->export_running());
    EXPECT_FALSE(desktop_test::child<QPushButton>(*panel_, "exportButton")->isEnabled());
    EXPECT_TRUE(desktop_test::child<QProgressBar>(*panel_, "exportProgress")->isVisible());
    panel_->export_current();  // a second press while one runs does nothing
    release.set_value();
    ASSERT_TRUE(done.wait(5000));
    EXPECT_FALSE(done.at(0).at(0).toBool());
    EXPECT_EQ(prompts_.texts("warning").value(0), "Не удалось экспортировать контакты:\nНет доступа к папке");
    EXPECT_TRUE(desktop_test::child<QPushButton>(*panel_, "exportButton")->isEnabled());
    EXPECT_FALSE(desktop_test::child<QProgressBar>(*panel_, "exportProgress")->isVisible());
}

}  // namespace
