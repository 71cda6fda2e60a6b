#include "store/lead_status_counts.h"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace store {
namespace {

constexpr const char* TRIGGERS[] = {"tr_leads_status_counts_insert", "tr_leads_status_counts_delete",
                                    "tr_leads_status_counts_update"};
// The states as the dashboard compares them (status = 'new'): the same
// comparison on the same stored value counts exactly as a COUNT(*) would.
constexpr const char* SHOWN_STATES = "('new', 'queued', 'skipped')";

// One upsert per added lead for the whole count and one for its state. The
// WHERE keeps the upsert's ON from reading as a join.
std::string add_lead() {
    return fmt::format(
        "INSERT INTO lead_status_counts (status, n) SELECT '', 1 WHERE 1"
        " ON CONFLICT (status) DO UPDATE SET n = n + 1;"
        " INSERT INTO lead_status_counts (status, n) SELECT NEW.status, 1 WHERE NEW.status IN {}"
        " ON CONFLICT (status) DO UPDATE SET n = n + 1;",
        SHOWN_STATES);
}

std::string take_lead() {
    return fmt::format(
        "UPDATE lead_status_counts SET n = n - 1 WHERE status = '';"
        " UPDATE lead_status_counts SET n = n - 1 WHERE status = OLD.status AND OLD.status IN {};",
        SHOWN_STATES);
}

std::string move_lead() {
    return fmt::format(
        "UPDATE lead_status_counts SET n = n - 1 WHERE status = OLD.status AND OLD.status IN {0};"
        " INSERT INTO lead_status_counts (status, n) SELECT NEW.status, 1 WHERE NEW.status IN {0}"
        " ON CONFLICT (status) DO UPDATE SET n = n + 1;",
        SHOWN_STATES);
}

struct Object {
    std::string name, sql;
};

// Each as sqlite_master keeps its statement: a file whose objects read
// otherwise (an earlier form of them) is recounted.
const std::vector<Object>& objects() {
    static const std::vector<Object> all{
        {"lead_status_counts",
         "CREATE TABLE lead_status_counts (status TEXT NOT NULL PRIMARY KEY, n INTEGER NOT NULL)"},
        {TRIGGERS[0],
         fmt::format("CREATE TRIGGER {} AFTER INSERT ON leads BEGIN {} END", TRIGGERS[0], add_lead())},
        {TRIGGERS[1],
         fmt::format("CREATE TRIGGER {} AFTER DELETE ON leads BEGIN {} END", TRIGGERS[1], take_lead())},
        {TRIGGERS[2], fmt::format("CREATE TRIGGER {} AFTER UPDATE OF status ON leads BEGIN {} END",
                                  TRIGGERS[2], move_lead())},
    };
    return all;
}

}  // namespace

bool lead_status_counts_kept(Connection& c) {
    std::size_t same = 0;
    auto st = c.prepare("SELECT name, sql FROM sqlite_master WHERE name IN (?, ?, ?, ?)");
    for (std::size_t i = 0; i < objects().size(); ++i) st.bind(static_cast<int>(i + 1), objects()[i].name);
    while (st.step())
        for (const auto& o : objects())
            if (st.text(0) == o.name && !st.is_null(1) && st.text(1) == o.sql) ++same;
    return same == objects().size();
}

void ensure_lead_status_counts(Connection& c) {
    if (lead_status_counts_kept(c)) return;
    for (const char* name : TRIGGERS) c.exec(std::string("DROP TRIGGER IF EXISTS ") + name);
    c.exec("DROP TABLE IF EXISTS lead_status_counts");
    for (const auto& o : objects()) c.exec(o.sql);
    c.exec("INSERT INTO lead_status_counts (status, n) SELECT '', COUNT(*) FROM leads");
    c.exec(
        fmt::format("INSERT INTO lead_status_counts (status, n) SELECT status, COUNT(*) FROM leads"
                    " WHERE status IN {} GROUP BY status",
                    SHOWN_STATES));
}

std::optional<LeadStatusCounts> read_lead_status_counts(Connection& c) {
    if (!lead_status_counts_kept(c)) return std::nullopt;
    LeadStatusCounts out;
    auto st = c.prepare("SELECT status, n FROM lead_status_counts");
    while (st.step()) {
        const std::string status = st.text(0);
        const std::int64_t n = st.int64(1);
        if (status.empty())
            out.total = n;
        else if (status == "new")
            out.new_leads = n;
        else if (status == "queued")
            out.queued = n;
        else if (status == "skipped")
            out.skipped = n;
    }
    return out;
}

}  // namespace store
