#include "store/lead_views_detail.h"

#include "base/time.h"
#include "store/persons.h"

#include <fmt/format.h>

namespace store {
namespace detail {

// NB: only fixed SQL fragments are chosen by the filter values; ids are bound.
Where build_where(Connection& db, const LeadFilters& f) {
    std::vector<std::string> parts;
    Where w;
    if (f.runId) {
        parts.push_back("run_id = ?");
        w.ints.push_back(*f.runId);
        w.run = f.runId;
    } else if (f.scope != "all") {
        const auto run = latest_run_id(db);
        if (run) {
            parts.push_back("run_id = ?");
            w.ints.push_back(*run);
            w.run = run;
        } else {
            parts.push_back("0");
            w.none = true;
        }
    }
    const std::string& q = f.quality;
    const std::string sc = score_expression(db);
    if (q == "best")
        parts.push_back(sc + " >= 45");
    else if (q == "hot" || q == "high")
        parts.push_back(fmt::format("{0} >= 80 AND {0} <= 100", sc));
    else if (q == "warm" || q == "medium")
        parts.push_back(fmt::format("{0} >= 65 AND {0} <= 79", sc));
    else if (q == "cool" || q == "low")
        parts.push_back(fmt::format("{0} >= 45 AND {0} <= 64", sc));
    else if (q == "not_lead" || q == "not_fit")
        parts.push_back(sc + " < 45");
    else if (q == "unverified")
        parts.push_back(sc + " IS NULL");

    if (f.source == "comments")
        parts.push_back("source = 'channel_comment'");
    else if (f.source == "admins")
        parts.push_back("source = 'channel_admin'");

    if (f.contact == "username") parts.push_back("username IS NOT NULL AND username <> ''");

    constexpr const char* changed = "COALESCE(NULLIF(updated_at, ''), created_at)";
    // Today's date and the cutoffs come from the one clock rather than the
    // engine's 'now'; the cutoff keeps the engine's UTC form.
    const auto days_ago = [](int days) {
        return base::format_utc_seconds(base::now() - std::chrono::hours(24 * days));
    };
    if (f.date == "today") {
        parts.push_back(fmt::format("date({}) = ?", changed));
        w.texts.push_back(base::format_local_seconds(base::now()).substr(0, 10));
    } else if (f.date == "7d") {
        parts.push_back(fmt::format("{} >= ?", changed));
        w.texts.push_back(days_ago(7));
    } else if (f.date == "30d") {
        parts.push_back(fmt::format("{} >= ?", changed));
        w.texts.push_back(days_ago(30));
    }

    // After the date: its texts are bound in the order of the parts.
    const bool persons = db.has_table("persons");
    if (persons && is_person_status(f.personStatus)) {
        parts.push_back("telegram_user_id IN (SELECT telegram_user_id FROM persons WHERE status = ?)");
        w.texts.push_back(f.personStatus);
    }
    if (persons && f.hideDoNotContact) {
        // "<> 'new'" lets both read the index of decided people instead of
        // every person.
        Statement any = db.prepare(
            "SELECT EXISTS (SELECT 1 FROM persons WHERE status = 'do_not_contact' AND status <> 'new')");
        if (any.step() && any.int64(0) != 0)
            parts.push_back(
                "telegram_user_id NOT IN (SELECT telegram_user_id FROM persons WHERE status = "
                "'do_not_contact' AND status <> 'new')");
    }

    for (std::size_t i = 0; i < parts.size(); ++i) {
        w.sql += i == 0 ? " WHERE " : " AND ";
        w.sql += "(" + parts[i] + ")";
    }
    return w;
}

void bind_all(Statement& st, const Where& w) {
    int i = 1;
    for (const auto v : w.ints) st.bind(i++, v);
    for (const auto& t : w.texts) st.bind(i++, std::string_view(t));
}

LeadCounts count_summary(Connection& db, std::optional<std::int64_t> run_id) {
    // The comparison gives 1, 0 or NULL per row, so SUM counts the qualified leads and passes over
    // unscored ones. Over no rows SUM is NULL, hence the COALESCE. With a threshold of 45, scores
    // 80, 30 and NULL give 3 found, 2 checked, 1 qualified.
    std::string sql = fmt::format("SELECT COUNT(*), COUNT(score), COALESCE(SUM(score >= {}), 0) FROM leads",
                                  QUALIFIED_SCORE);
    if (run_id) sql += " WHERE run_id = ?";
    Statement st = db.prepare(sql);
    if (run_id) st.bind(1, *run_id);
    LeadCounts c;
    if (st.step()) {
        c.found = st.int64(0);
        c.checked = st.int64(1);
        c.qualified = st.int64(2);
    }
    return c;
}

std::int64_t count_matching(Connection& db, const LeadFilters& f) {
    const Where w = build_where(db, f);
    Statement st = db.prepare("SELECT COUNT(*) FROM leads" + w.sql);
    bind_all(st, w);
    return st.step() ? st.int64(0) : 0;
}

}  // namespace detail

}  // namespace store
