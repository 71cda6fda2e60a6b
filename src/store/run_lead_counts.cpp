#include "store/run_lead_counts.h"

#include "store/models.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

namespace store {
namespace {

constexpr const char* TRIGGERS[] = {"tr_leads_run_counts_insert", "tr_leads_run_counts_delete",
                                    "tr_leads_run_counts_update"};

// What one lead adds to or takes from its run's counts, in the terms of the
// live count (count_run_leads): the same comparisons on the same stored
// values, so a NULL or a score of another type counts exactly as there. Only
// a whole-number run id can equal a run's id (INTEGER affinity has already
// turned '5' and 5.0 into 5); other values belong to no run there either,
// and would not fit the table's key. The terms are found, checked, qualified
// and shown, 0 or 1 each, bracketed to stand beside a minus sign.
std::array<std::string, 4> lead_terms(const char* row) {
    return {"1", fmt::format("({}.score IS NOT NULL)", row),
            fmt::format("COALESCE({}.score >= {}, 0)", row, QUALIFIED_SCORE),
            fmt::format("COALESCE({0}.score >= {1} AND {0}.username IS NOT NULL AND {0}.username <> '', 0)",
                        row, QUALIFIED_SCORE)};
}

// One upsert per added lead (a third of the cost of a look-up and an update).
// Unlike a conflict clause, an upsert in a trigger holds whatever clause the
// writing statement has (OR REPLACE, OR ROLLBACK).
std::string add_lead(const char* row) {
    const auto t = lead_terms(row);
    return fmt::format(
        "INSERT INTO run_lead_counts (run_id, found, checked, qualified, shown)"
        " SELECT {0}.run_id, {1}, {2}, {3}, {4} WHERE typeof({0}.run_id) = 'integer'"
        " ON CONFLICT (run_id) DO UPDATE SET found = found + excluded.found,"
        " checked = checked + excluded.checked, qualified = qualified + excluded.qualified,"
        " shown = shown + excluded.shown;",
        row, t[0], t[1], t[2], t[3]);
}

std::string take_lead(const char* row) {
    const auto t = lead_terms(row);
    return fmt::format(
        "UPDATE run_lead_counts SET found = found - {1}, checked = checked - {2},"
        " qualified = qualified - {3}, shown = shown - {4}"
        " WHERE run_id = {0}.run_id AND typeof({0}.run_id) = 'integer';",
        row, t[0], t[1], t[2], t[3]);
}

struct Object {
    std::string name, sql;
};

// The table and its triggers, each as sqlite_master keeps its statement:
// a file whose objects read otherwise (an earlier form of them) is recounted.
const std::vector<Object>& objects() {
    static const std::vector<Object> all = [] {
        const auto insert = add_lead("NEW"), remove = take_lead("OLD");
        return std::vector<Object>{
            {"run_lead_counts",
             "CREATE TABLE run_lead_counts (run_id INTEGER NOT NULL PRIMARY KEY, found INTEGER NOT NULL,"
             " checked INTEGER NOT NULL, qualified INTEGER NOT NULL, shown INTEGER NOT NULL)"},
            {TRIGGERS[0],
             fmt::format("CREATE TRIGGER {} AFTER INSERT ON leads BEGIN {} END", TRIGGERS[0], insert)},
            {TRIGGERS[1],
             fmt::format("CREATE TRIGGER {} AFTER DELETE ON leads BEGIN {} END", TRIGGERS[1], remove)},
            {TRIGGERS[2],
             fmt::format("CREATE TRIGGER {} AFTER UPDATE OF run_id, score, username ON leads BEGIN {} {} END",
                         TRIGGERS[2], remove, insert)},
        };
    }();
    return all;
}

}  // namespace

bool run_lead_counts_kept(Connection& c) {
    std::size_t same = 0;
    auto st = c.prepare("SELECT name, sql FROM sqlite_master WHERE name IN (?, ?, ?, ?)");
    for (std::size_t i = 0; i < objects().size(); ++i) st.bind(static_cast<int>(i + 1), objects()[i].name);
    while (st.step())
        for (const auto& o : objects())
            if (st.text(0) == o.name && !st.is_null(1) && st.text(1) == o.sql) ++same;
    return same == objects().size();
}

void ensure_run_lead_counts(Connection& c) {
    if (run_lead_counts_kept(c)) return;
    for (const char* name : TRIGGERS) c.exec(std::string("DROP TRIGGER IF EXISTS ") + name);
    c.exec("DROP TABLE IF EXISTS run_lead_counts");
    for (const auto& o : objects()) c.exec(o.sql);
    c.exec(
        fmt::format("INSERT INTO run_lead_counts (run_id, found, checked, qualified, shown)"
                    " SELECT run_id, COUNT(*), COUNT(score), COALESCE(SUM(score >= {0}), 0),"
                    " COALESCE(SUM(score >= {0} AND username IS NOT NULL AND username <> ''), 0)"
                    " FROM leads WHERE typeof(run_id) = 'integer' GROUP BY run_id",
                    QUALIFIED_SCORE));
}

std::optional<std::map<std::int64_t, RunLeadCounts>> read_run_lead_counts(Connection& c) {
    if (!run_lead_counts_kept(c)) return std::nullopt;
    std::map<std::int64_t, RunLeadCounts> out;
    auto st = c.prepare("SELECT run_id, found, checked, qualified, shown FROM run_lead_counts");
    while (st.step()) out[st.int64(0)] = {st.int64(1), st.int64(2), st.int64(3), st.int64(4)};
    return out;
}

RunLeadCounts count_run_leads(Connection& c, std::int64_t run_id) {
    auto st =
        c.prepare(fmt::format("SELECT COUNT(*), COUNT(score), COALESCE(SUM(score >= {0}), 0),"
                              " COALESCE(SUM(score >= {0} AND username IS NOT NULL AND username <> ''), 0)"
                              " FROM leads WHERE run_id = ?",
                              QUALIFIED_SCORE));
    st.bind(1, run_id);
    RunLeadCounts r;
    if (st.step()) r = {st.int64(0), st.int64(1), st.int64(2), st.int64(3)};
    return r;
}

}  // namespace store
