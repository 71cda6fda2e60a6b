#include "store/lead_views_dashboard.h"

#include "store/lead_views_reader.h"

namespace store {

// Counts are exact over every lead: capping the read at a page of leads, as a
// list would, under-reports big databases.
DashboardData dashboard_data(const std::filesystem::path& file) {
    views::ReadOnlyDb db(file);
    DashboardData d;
    {
        auto st = db.prepare(
            "SELECT COUNT(*), COALESCE(SUM(status = 'new'), 0), COALESCE(SUM(status = 'queued'), 0),"
            " COALESCE(SUM(status = 'skipped'), 0) FROM leads");
        if (st.step()) {
            d.total = st.int64(0);
            d.new_leads = st.int64(1);
            d.queued = st.int64(2);
            d.skipped = st.int64(3);
        }
    }
    {
        auto st = db.prepare(
            "SELECT username, score, niche, pain_points, created_at FROM leads WHERE status = 'queued'"
            " ORDER BY COALESCE(score, 0) DESC, id ASC LIMIT ?");
        st.bind(1, static_cast<std::int64_t>(DASHBOARD_TOP_LEADS));
        while (st.step())
            d.top.push_back({st.opt_text(0), st.whole_number(1), st.opt_text(2), st.opt_text(3), st.opt_text(4)});
    }
    {
        auto st = db.prepare(
            "SELECT title, members_count, last_parsed_at, added_by FROM chats WHERE is_active = 1"
            " ORDER BY id LIMIT ?");
        st.bind(1, static_cast<std::int64_t>(DASHBOARD_CHATS));
        while (st.step()) d.chats.push_back({st.opt_text(0), st.opt_int64(1), st.opt_text(2), st.opt_text(3)});
    }
    return d;
}

}  // namespace store
