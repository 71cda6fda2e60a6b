// The dashboard's lead counts by state: kept by the database as leads come,
// change and go, and the same as counting the leads themselves.
#include "store/lead_status_counts.h"
#include "store/lead_views_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using store::LeadStatusCounts;
using zk_test::TempDb;

LeadStatusCounts counted(store::Connection& c) {
    auto st = c.prepare(
        "SELECT COUNT(*), COUNT(*) FILTER (WHERE status = 'new'), COUNT(*) FILTER (WHERE status = 'queued'),"
        " COUNT(*) FILTER (WHERE status = 'skipped') FROM leads");
    st.step();
    return {st.int64(0), st.int64(1), st.int64(2), st.int64(3)};
}

std::string show(const LeadStatusCounts& c) {
    return std::to_string(c.total) + "/" + std::to_string(c.new_leads) + "/" + std::to_string(c.queued) +
           "/" + std::to_string(c.skipped);
}

std::string insert(int user, const std::string& status, const char* clause = "") {
    return "INSERT " + std::string(clause) +
           " INTO leads (telegram_user_id, username, message_text, status) VALUES (" + std::to_string(user) +
           ", 'u', 'm', " + status + ")";
}

TEST(StatusCounts, FollowEveryChangeOfTheLeads) {
    TempDb db;
    struct Step {
        const char* what;
        std::string sql;
        LeadStatusCounts want;  // total / new / queued / skipped
    };
    const Step steps[] = {
        {"empty", "", {0, 0, 0, 0}},
        {"three new leads",
         insert(1, "'new'") + ";" + insert(2, "'new'") + ";" + insert(3, "'new'"),
         {3, 3, 0, 0}},
        {"one qualified", "UPDATE leads SET status = 'queued' WHERE telegram_user_id = 1", {3, 2, 1, 0}},
        {"one skipped", "UPDATE leads SET status = 'skipped' WHERE telegram_user_id = 2", {3, 1, 1, 1}},
        {"a status set to what it is",
         "UPDATE leads SET status = 'new' WHERE telegram_user_id = 3",
         {3, 1, 1, 1}},
        {"other columns changed", "UPDATE leads SET score = 50, username = 'x'", {3, 1, 1, 1}},
        // States the dashboard does not show count in the whole only, as
        // spellings a comparison does not take for them.
        {"leads of other states",
         insert(4, "'queued_for_ai'") + ";" + insert(5, "NULL") + ";" + insert(6, "'QUEUED'") + ";" +
             insert(7, "''") + ";" + insert(8, "7"),
         {8, 1, 1, 1}},
        {"one of them qualified",
         "UPDATE leads SET status = 'queued' WHERE telegram_user_id = 5",
         {8, 1, 2, 1}},
        {"a shown state left for another",
         "UPDATE leads SET status = 'analysis_error' WHERE telegram_user_id = 3",
         {8, 0, 2, 1}},
        {"a transaction rolled back",
         "BEGIN; " + insert(9, "'new'") + "; DELETE FROM leads WHERE status = 'queued'; ROLLBACK",
         {8, 0, 2, 1}},
        {"a lead written with OR ROLLBACK", insert(10, "'skipped'", "OR ROLLBACK"), {9, 0, 2, 2}},
        {"qualified leads deleted", "DELETE FROM leads WHERE status = 'queued'", {7, 0, 0, 2}},
        {"every lead deleted", "DELETE FROM leads", {0, 0, 0, 0}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (!step.sql.empty()) db.exec(step.sql);
        auto conn = store::Connection::open_view(db.path());
        const auto kept = store::read_lead_status_counts(conn);
        ASSERT_TRUE(kept);
        EXPECT_EQ(*kept, counted(conn)) << show(*kept);
        EXPECT_EQ(*kept, step.want) << show(*kept);
    }
}

TEST(StatusCounts, FileOfAnEarlierVersionIsCountedWhenOpened) {
    const auto drop_all = [](TempDb& db) {
        db.exec(
            "DROP TRIGGER tr_leads_status_counts_insert; DROP TRIGGER tr_leads_status_counts_delete;"
            " DROP TRIGGER tr_leads_status_counts_update; DROP TABLE lead_status_counts");
    };
    struct Case {
        const char* what;
        void (*before_leads)(TempDb&);
    };
    const Case cases[] = {
        {"kept nothing", drop_all},
        {"lost one trigger", [](TempDb& db) { db.exec("DROP TRIGGER tr_leads_status_counts_update"); }},
        {"a trigger of another form",
         [](TempDb& db) {
             db.exec(
                 "DROP TRIGGER tr_leads_status_counts_insert;"
                 " CREATE TRIGGER tr_leads_status_counts_insert AFTER INSERT ON leads BEGIN SELECT 1; END");
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TempDb db;
        k.before_leads(db);
        db.exec(insert(1, "'new'") + ";" + insert(2, "'queued'") + ";" + insert(3, "'skipped'") + ";" +
                insert(4, "'queued'") + ";" + insert(5, "NULL"));
        db.exec("UPDATE leads SET status = 'skipped' WHERE telegram_user_id = 1");
        {
            auto conn = store::Connection::open_view(db.path());
            EXPECT_FALSE(store::read_lead_status_counts(conn)) << "counts of another form are not read";
        }
        store::init_db(db.path());
        auto conn = store::Connection::open_view(db.path());
        const auto kept = store::read_lead_status_counts(conn);
        ASSERT_TRUE(kept);
        EXPECT_EQ(*kept, (LeadStatusCounts{5, 0, 2, 2})) << show(*kept);
    }
}

}  // namespace
