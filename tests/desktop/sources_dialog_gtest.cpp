// The sources view of a run: every recorded channel with its reason in plain
// Russian, sortable by its counts, and its export, on the fixed database of
// the report's figures.
#include "desktop/sources_dialog.h"

#include "base/json.h"
#include "desktop/qt_text.h"
#include "desktop/support/qt_app.h"
#include "desktop/support/recorded_prompts.h"
#include "store/export.h"
#include "store/export_zip.h"
#include "store/run_report_fixture.h"
#include "store/source_outcomes.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

namespace {

using desktop::q;

bool settle(const std::function<bool()>& done) {
    QDeadlineTimer limit(10000);
    while (!done() && !limit.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return done();
}

QStringList column(QTableWidget* t, int col) {
    QStringList out;
    for (int r = 0; r < t->rowCount(); ++r) out << t->item(r, col)->text();
    return out;
}

TEST(SourcesDialog, ListsEveryRecordedChannelWithItsReasonSortsAndExports) {
    desktop_test::ensure_application();
    zk_test::TempDb db;
    const auto w = zk_test::fill_report_world(db);
    const auto row = [&](int tg, const char* title, const char* reason, const char* detail, int comments,
                         int leads) {
        db.exec(
            "INSERT INTO run_sources (run_id, telegram_id, title, username, reason, detail, posts, comments,"
            " people, leads) VALUES (" +
            std::to_string(w.run) + ", " + std::to_string(tg) + ", '" + title + "', '', '" + reason + "', '" +
            detail + "', 1, " + std::to_string(comments) + ", " + std::to_string(leads) + ", " +
            std::to_string(leads) + ")");
    };
    row(1, "Читаемый", "read", "", 30, 5);
    row(2, "Без обсуждений", "comments_off", "", 0, 0);
    row(3, "Гороскопы", "dropped", "нет признаков ниши", 0, 0);
    row(4, "Болтливый", "only_noise", "", 50, 0);
    db.exec("INSERT INTO run_search_units (run_id, unit, kind, found, kept, dropped) VALUES (" +
            std::to_string(w.run) + ", '#психология', 'hashtag', 9, 4, 3)");

    db.exec("INSERT INTO run_plans (run_id, keywords_key, plan_json, actual_json) VALUES (" +
            std::to_string(w.run) +
            ", 'психолог', '{\"calls\": {\"contacts.search\": 4, \"messages.getReplies\": 40}, "
            "\"pause_seconds\": 125}',"
            " '{\"collection\": {\"calls\": {\"messages.getReplies\": 30}, \"pause_seconds\": 65},"
            " \"discovery\": {\"calls\": {\"contacts.search\": 4}, \"pause_seconds\": 9}}')");

    desktop_test::RecordedPrompts prompts;
    desktop::SourcesDialog dialog(nullptr, db.path(), w.run, q(db.dir().string()));
    auto* table = dialog.findChild<QTableWidget*>("sourcesTable");
    auto* units = dialog.findChild<QTableWidget*>("searchUnitsTable");
    ASSERT_TRUE(table && units);
    ASSERT_TRUE(settle([&] { return table->rowCount() == 4; }));
    EXPECT_EQ(column(table, 0), (QStringList{"Читаемый", "Болтливый", "Без обсуждений", "Гороскопы"}));
    EXPECT_EQ(column(table, 1),
              (QStringList{"прочитан", "только боты или комментарии без смысла", "комментарии отключены",
                           "отброшен при отборе: нет признаков ниши"}));
    EXPECT_EQ(column(units, 0), QStringList{"#психология"});
    // The plan beside what the run measured.
    auto* plan = dialog.findChild<QTableWidget*>("planTable");
    ASSERT_TRUE(plan);
    const QStringList what = column(plan, 0);
    const auto row_of = [&](const QString& name) { return what.indexOf(name); };
    ASSERT_GE(row_of("Запросы к Telegram"), 0);
    EXPECT_EQ(plan->item(row_of("Запросы к Telegram"), 1)->text(), "44");
    EXPECT_EQ(plan->item(row_of("Запросы к Telegram"), 2)->text(), "34");
    EXPECT_EQ(plan->item(row_of("Паузы Telegram подряд"), 1)->text(), "2 мин 05 с");
    EXPECT_EQ(plan->item(row_of("Паузы Telegram подряд"), 2)->text(), "1 мин 14 с");
    EXPECT_EQ(plan->item(row_of("  messages.getReplies"), 2)->text(), "30");
    EXPECT_EQ(column(units, 1), QStringList{"хэштег"});

    // Sorting by the comments goes by the number, not by its text.
    table->sortItems(3, Qt::AscendingOrder);
    EXPECT_EQ(column(table, 3), (QStringList{"0", "0", "30", "50"}));

    // The export in each format the leads' export knows: the reasons in
    // words (and in JSON also by code) beside the counts, then the units.
    const auto sources = store::list_run_sources(db.path(), w.run);
    auto* export_button = dialog.findChild<QPushButton*>("sourcesExportButton");
    ASSERT_TRUE(export_button && export_button->isEnabled());
    struct Case {
        const char* filter;
        const char* name;  // the user left the suffix off the xlsx one
        const char* file;
    };
    for (const Case& c : {Case{"CSV (*.csv)", "sources.csv", "sources.csv"},
                          Case{"Excel (*.xlsx)", "sources", "sources.xlsx"},
                          Case{"JSON (*.json)", "sources.json", "sources.json"}}) {
        SCOPED_TRACE(c.filter);
        prompts.shown.clear();
        prompts.save_answer.path = q((db.dir() / c.name).string());
        prompts.save_answer.filter = c.filter;
        export_button->click();
        ASSERT_TRUE(settle(
            [&] { return !prompts.texts("information").isEmpty() || !prompts.texts("warning").isEmpty(); }));
        ASSERT_FALSE(prompts.texts("information").isEmpty())
            << prompts.texts("warning").join("\n").toStdString();
        const auto file = db.dir() / c.file;
        std::string text;
        if (std::string(c.file).ends_with(".xlsx")) {
            text = zk_test::zip_member(file, "xl/worksheets/sheet1.xml").value_or("");
            EXPECT_NE(zk_test::zip_member(file, "xl/workbook.xml").value_or("").find("name=\"Источники\""),
                      std::string::npos);
        } else {
            std::ifstream in(file, std::ios::binary);
            text.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        ASSERT_FALSE(text.empty());
        if (std::string(c.file).ends_with(".csv")) {
            for (const auto& r : sources)
                EXPECT_NE(text.find(store::csv_field(r.title) + ",," + store::csv_field(r.reason) + ","),
                          std::string::npos)
                    << r.title;
            EXPECT_NE(text.find("#психология,хэштег,9,4,3"), std::string::npos);
        } else if (std::string(c.file).ends_with(".json")) {
            const auto j = base::parse_json(text);
            ASSERT_EQ(j["sources"].size(), sources.size());
            for (std::size_t i = 0; i < sources.size(); ++i) {
                EXPECT_EQ(j["sources"][i]["channel"], sources[i].title);
                EXPECT_EQ(j["sources"][i]["reason"], sources[i].reason);
                EXPECT_EQ(j["sources"][i]["reason_code"], sources[i].reason_code);
                EXPECT_EQ(j["sources"][i]["comments"], sources[i].comments);
            }
            EXPECT_EQ(j["search_units"][0]["unit"], "#психология");
            EXPECT_EQ(j["search_units"][0]["found"], 9);
        } else {
            // Every channel's row holds its title and its reason as cells.
            for (const auto& r : sources) {
                const auto at = text.find("<t>" + r.title + "</t>");
                ASSERT_NE(at, std::string::npos) << r.title;
                const auto row_end = text.find("</row>", at);
                EXPECT_NE(text.substr(at, row_end - at).find("<t>" + r.reason + "</t>"), std::string::npos)
                    << r.title;
            }
            EXPECT_NE(text.find("<t>#психология</t>"), std::string::npos);
        }
    }
}

}  // namespace
