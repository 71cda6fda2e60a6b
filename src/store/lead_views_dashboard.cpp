#include "store/lead_views_dashboard.h"

#include "store/lead_status_counts.h"
#include "store/sql.h"

namespace store {

// Counts are exact over every lead: capping the read at a page of leads, as a
// list would, under-reports big databases.
DashboardData dashboard_data(const std::filesystem::path& file) {
    // A few index pages are all it reads: mapping the file would cost a
    // one-shot process more in setting the map up and tearing it down.
    Connection db = Connection::open_view(file, false);
    DashboardData d;
    bool counted = false;
    if (const auto kept = read_lead_status_counts(db)) {
        d.total = kept->total;
        d.new_leads = kept->new_leads;
        d.queued = kept->queued;
        d.skipped = kept->skipped;
        counted = true;
    }
    if (!counted) {
        auto has_index =
            db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = 'ix_leads_status_score'");
        if (has_index.step()) {
            // On the status index: the total counts pages rather than rows,
            // new and skipped are ranges of it, and queued is what remains
            // once the (rare) other statuses are counted in the gaps around
            // them. A third of the work of grouping every row.
            auto st = db.prepare(
                "SELECT (SELECT COUNT(*) FROM leads),"
                " (SELECT COUNT(*) FROM leads WHERE status = 'new'),"
                " (SELECT COUNT(*) FROM leads WHERE status = 'skipped'),"
                " (SELECT COUNT(*) FROM leads WHERE status IS NULL)"
                " + (SELECT COUNT(*) FROM leads WHERE status < 'new')"
                " + (SELECT COUNT(*) FROM leads WHERE status > 'new' AND status < 'queued')"
                " + (SELECT COUNT(*) FROM leads WHERE status > 'queued' AND status < 'skipped')"
                " + (SELECT COUNT(*) FROM leads WHERE status > 'skipped')");
            if (st.step()) {
                d.total = st.int64(0);
                d.new_leads = st.int64(1);
                d.skipped = st.int64(2);
                d.queued = d.total - d.new_leads - d.skipped - st.int64(3);
                counted = true;
            }
        }
    }
    if (!counted) {
        // Without the index one pass over the table beats one per status.
        auto st = db.prepare("SELECT status, COUNT(*) FROM leads GROUP BY status");
        while (st.step()) {
            const std::string status = st.text(0);
            const std::int64_t n = st.int64(1);
            d.total += n;
            if (status == "new")
                d.new_leads = n;
            else if (status == "queued")
                d.queued = n;
            else if (status == "skipped")
                d.skipped = n;
        }
    }
    {
        // A missing score ranks as 0 and ties go to the lower id. Positive
        // scores come straight off the (status, score) index; only when they
        // are too few are the zero and missing ones ranked among themselves.
        auto read = [&d](Statement& st) {
            while (st.step())
                d.top.push_back(
                    {st.opt_text(0), st.whole_number(1), st.opt_text(2), st.opt_text(3), st.opt_text(4)});
        };
        // The ranking reads the index alone (ties at the top score are
        // thousands of rows at a million leads); only the ten are read whole.
        auto best = db.prepare(
            "SELECT username, score, niche, pain_points, created_at FROM leads WHERE id IN"
            " (SELECT id FROM leads WHERE status = 'queued' AND score > 0 ORDER BY score DESC, id ASC LIMIT "
            "?)"
            " ORDER BY score DESC, id ASC");
        best.bind(1, static_cast<std::int64_t>(DASHBOARD_TOP_LEADS));
        read(best);
        if (d.top.size() < DASHBOARD_TOP_LEADS) {
            auto rest = db.prepare(
                "SELECT username, score, niche, pain_points, created_at FROM leads WHERE id IN"
                " (SELECT id FROM leads WHERE status = 'queued' AND (score IS NULL OR score <= 0)"
                " ORDER BY COALESCE(score, 0) DESC, id ASC LIMIT ?)"
                " ORDER BY COALESCE(score, 0) DESC, id ASC");
            rest.bind(1, static_cast<std::int64_t>(DASHBOARD_TOP_LEADS - d.top.size()));
            read(rest);
        }
    }
    {
        auto st = db.prepare(
            "SELECT title, members_count, last_parsed_at, added_by FROM chats WHERE is_active = 1"
            " ORDER BY id LIMIT ?");
        st.bind(1, static_cast<std::int64_t>(DASHBOARD_CHATS));
        while (st.step())
            d.chats.push_back({st.opt_text(0), st.opt_int64(1), st.opt_text(2), st.opt_text(3)});
    }
    return d;
}

}  // namespace store
