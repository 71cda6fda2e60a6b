// The history's lead counts per run: kept by the database as leads come,
// change and go, and the same as counting the leads themselves.
#include "store/lead_views.h"
#include "store/lead_views_fixture.h"
#include "store/run_lead_counts.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using store::RunLeadCounts;
using zk_test::LeadRow;
using zk_test::TempDb;

std::map<std::int64_t, RunLeadCounts> history_counts(const TempDb& db) {
    std::map<std::int64_t, RunLeadCounts> out;
    for (const auto& r : store::list_search_runs(db.path()))
        out[r.id] = {r.found, r.checked, r.qualified, r.shown};
    return out;
}

std::string show(const std::map<std::int64_t, RunLeadCounts>& m) {
    std::string s;
    for (const auto& [id, c] : m)
        s += "run " + std::to_string(id) + ": " + std::to_string(c.found) + "/" + std::to_string(c.checked) +
             "/" + std::to_string(c.qualified) + "/" + std::to_string(c.shown) + "\n";
    return s;
}

LeadRow lead(std::optional<std::int64_t> run, std::optional<std::int64_t> score,
             std::optional<std::string> username) {
    LeadRow r;
    r.run_id = run;
    r.score = score;
    r.username = std::move(username);
    return r;
}

TEST(HistoryCounts, FollowEveryChangeOfTheLeads) {
    TempDb db;
    const auto a = db.add_run("2025-03-07 10:00:00");
    const auto b = db.add_run("2025-03-07 11:00:00");
    const auto c = db.add_run("2025-03-07 12:00:00");  // never has leads until step 7
    db.add_lead(lead(a, 45, "anna"));
    db.add_lead(lead(a, 44, "bob"));
    db.add_lead(lead(a, std::nullopt, "cat"));
    db.add_lead(lead(a, 90, std::nullopt));
    db.add_lead(lead(a, 90, ""));
    db.add_lead(lead(a, 100, "dan"));
    db.add_lead(lead(b, 45, "eve"));
    db.add_lead(lead(std::nullopt, 90, "zed"));  // outside any run

    struct Step {
        const char* what;
        std::string sql;
        RunLeadCounts a, b, c;  // found / checked / qualified / shown
    };
    const auto in = [](std::int64_t run) { return std::to_string(run); };
    const auto insert = [](const char* clause, int user, const char* name, std::int64_t run, int score) {
        return fmt::format(
            "INSERT {} INTO leads (telegram_user_id, username, run_id, message_text, score)"
            " VALUES ({}, '{}', {}, 'm', {})",
            clause, user, name, run, score);
    };
    const RunLeadCounts none{};
    const std::vector<Step> steps = {
        {"as stored", "", {6, 5, 4, 2}, {1, 1, 1, 1}, none},
        {"an unscored lead scored 45",
         "UPDATE leads SET score = 45 WHERE username = 'cat'",
         {6, 6, 5, 3},
         {1, 1, 1, 1},
         none},
        {"a username emptied",
         "UPDATE leads SET username = '' WHERE username = 'anna'",
         {6, 6, 5, 2},
         {1, 1, 1, 1},
         none},
        {"a NULL username set",
         "UPDATE leads SET username = 'fay' WHERE username IS NULL AND run_id = " + in(a),
         {6, 6, 5, 3},
         {1, 1, 1, 1},
         none},
        {"a lead moved to another run",
         "UPDATE leads SET run_id = " + in(b) + " WHERE username = 'dan'",
         {5, 5, 4, 2},
         {2, 2, 2, 2},
         none},
        {"a score of 44 taken away",
         "UPDATE leads SET score = NULL WHERE username = 'bob'",
         {5, 4, 4, 2},
         {2, 2, 2, 2},
         none},
        {"a qualified lead without username deleted",
         "DELETE FROM leads WHERE username = '' AND score = 90",
         {4, 3, 3, 2},
         {2, 2, 2, 2},
         none},
        {"a lead outside any run moved into the empty run",
         "UPDATE leads SET run_id = " + in(c) + " WHERE username = 'zed'",
         {4, 3, 3, 2},
         {2, 2, 2, 2},
         {1, 1, 1, 1}},
        {"a transaction rolled back",
         "BEGIN; " + insert("", 1, "x", c, 50) + "; DELETE FROM leads WHERE run_id = " + in(b) + "; ROLLBACK",
         {4, 3, 3, 2},
         {2, 2, 2, 2},
         {1, 1, 1, 1}},
        {"a run's leads purged",
         "DELETE FROM leads WHERE run_id = " + in(a),
         none,
         {2, 2, 2, 2},
         {1, 1, 1, 1}},
        // New leads (no conflict) written by statements with a conflict clause.
        {"a lead written with OR ROLLBACK",
         insert("OR ROLLBACK", 2, "gil", b, 50),
         none,
         {3, 3, 3, 3},
         {1, 1, 1, 1}},
        {"a lead written with OR REPLACE",
         insert("OR REPLACE", 3, "hal", c, 44),
         none,
         {3, 3, 3, 3},
         {2, 2, 1, 1}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        if (!step.sql.empty()) db.exec(step.sql);
        const std::map<std::int64_t, RunLeadCounts> want = {{a, step.a}, {b, step.b}, {c, step.c}};
        const auto got = history_counts(db);
        EXPECT_EQ(got, want) << show(got);
    }
}

// Values no part of the program writes, as a hand-edited or older file may
// hold them: the kept counts must still equal the count over the leads.
void add_odd_leads(TempDb& db, std::int64_t run, std::int64_t other) {
    db.exec(fmt::format(
        R"sql(INSERT INTO leads (telegram_user_id, username, run_id, message_text, score) VALUES
            (1, 'a', {r}, 'm', 44), (2, 'b', {r}, 'm', 45), (3, 'c', {r}, 'm', 44.5),
            (4, 'd', {r}, 'm', 45.0), (5, 'e', {r}, 'm', 'high'), (6, 'f', {r}, 'm', x'00'),
            (7, ' ', {r}, 'm', 80), (8, x'', {r}, 'm', 80), (9, '', {r}, 'm', 'high'),
            (10, NULL, {r}, 'm', NULL),
            (11, 'g', '{o}', 'm', 60), (12, 'h', {o}.0, 'm', 60), (13, 'i', {o}.5, 'm', 60),
            (14, 'j', 'run', 'm', 60), (15, 'k', NULL, 'm', 60))sql",
        fmt::arg("r", run), fmt::arg("o", other)));
}

TEST(HistoryCounts, SameAsCountingTheLeadsHoweverTheFileCameToBe) {
    const auto drop_kept_counts = [](TempDb& db) {
        db.exec(
            "DROP TRIGGER tr_leads_run_counts_insert; DROP TRIGGER tr_leads_run_counts_delete;"
            " DROP TRIGGER tr_leads_run_counts_update; DROP TABLE run_lead_counts");
    };
    // An update trigger that keeps nothing, as an earlier form might have been.
    const auto replace_update_trigger = [](TempDb& db) {
        db.exec(
            "DROP TRIGGER tr_leads_run_counts_update;"
            " CREATE TRIGGER tr_leads_run_counts_update AFTER UPDATE ON leads BEGIN SELECT 1; END");
    };
    struct Case {
        const char* what;
        void (*before_leads)(TempDb&);  // after init_db, before the leads are written
        bool reopen;                    // init_db again once the leads are in
        bool kept;                      // the file keeps the counts when they are read
    };
    const Case cases[] = {
        {"kept from the start", [](TempDb&) {}, false, true},
        {"written by a version that kept none, read as it is", drop_kept_counts, false, false},
        {"written by a version that kept none, then opened", drop_kept_counts, true, true},
        {"one trigger lost, then opened",
         [](TempDb& db) { db.exec("DROP TRIGGER tr_leads_run_counts_update"); }, true, true},
        {"a trigger of another form, read as it is", replace_update_trigger, false, false},
        {"a trigger of another form, then opened", replace_update_trigger, true, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        TempDb db;
        const auto run = db.add_run("2025-03-07 10:00:00");
        const auto other = db.add_run("2025-03-07 11:00:00");
        const auto empty = db.add_run("2025-03-07 12:00:00");
        k.before_leads(db);
        add_odd_leads(db, run, other);
        db.exec("UPDATE leads SET score = 46 WHERE telegram_user_id = 4");
        if (k.reopen) store::init_db(db.path());

        auto conn = store::Connection::open_view(db.path());
        EXPECT_EQ(store::read_run_lead_counts(conn).has_value(), k.kept);
        const auto got = history_counts(db);
        for (const auto id : {run, other, empty})
            EXPECT_EQ(got.at(id), store::count_run_leads(conn, id)) << "run " << id << "\n" << show(got);
        // Hand-counted: 45, 46, 'high' (twice, once with an empty name), x'00'
        // and 80 (twice) qualify, 44 and 44.5 do not; a name of ' ' or x''
        // (a blob, not the empty text) shows. The other run holds the leads
        // whose run id reads as its id ('N' and N.0), not N.5 or 'run'.
        EXPECT_EQ(got.at(run), (RunLeadCounts{10, 9, 7, 6})) << show(got);
        EXPECT_EQ(got.at(other), (RunLeadCounts{2, 2, 2, 2})) << show(got);
        EXPECT_EQ(got.at(empty), RunLeadCounts{});
    }
}

}  // namespace
