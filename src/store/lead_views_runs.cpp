#include "store/lead_views_detail.h"

#include "base/time.h"
#include "store/run_lead_counts.h"
#include "store/run_resume.h"
#include "store/runs.h"

#include <algorithm>

namespace store {
namespace detail {

// read_run takes these columns by position, so the order here and the indexes there must change
// together.
constexpr const char* RUN_COLUMNS =
    "id, name, status, started_at, finished_at, keywords_json, sources_found, leads_found, leads_checked, "
    "leads_qualified, error_message";

RunItem read_run(const Statement& st) {
    RunItem r;
    r.id = st.int64(0);
    r.name = st.text(1);
    r.status = st.text(2);
    r.statusLabel = status_label(r.status);
    r.startedAt = st.opt_text(3);
    r.finishedAt = st.opt_text(4);
    r.keywords = parse_keywords(st.opt_text(5));
    r.sourcesFound = st.opt_int64(6).value_or(0);
    r.found = st.opt_int64(7).value_or(0);
    r.checked = st.opt_int64(8).value_or(0);
    r.qualified = st.opt_int64(9).value_or(0);
    r.error = st.text(10);
    if (r.status == RUN_COMPLETED && r.error == RUN_ENDED_EARLY_NOTE) r.statusLabel = "Завершен досрочно";
    return r;
}

// Newest first by the parsed start time, ties by the larger id; a start time
// that does not parse sorts as the oldest.
std::vector<RunItem> runs_newest_first(Connection& db) {
    std::vector<RunItem> runs;
    if (!db.has_table("search_runs")) return runs;
    Statement st = db.prepare(std::string("SELECT ") + RUN_COLUMNS + " FROM search_runs");
    std::vector<std::pair<RunStart, std::size_t>> keys;
    while (st.step()) {
        runs.push_back(read_run(st));
        // This reference points into the vector and is used before the next push_back, which may
        // move the elements.
        const auto& started = runs.back().startedAt;
        keys.emplace_back(
            run_start(started ? std::optional<std::string_view>(*started) : std::nullopt, runs.back().id),
            runs.size() - 1);
    }
    // Sorting pairs of key and index leaves the larger run records in place; each is then moved
    // once into its final position.
    std::sort(keys.begin(), keys.end(),
              [](const auto& a, const auto& b) { return started_later(a.first, b.first); });
    std::vector<RunItem> sorted;
    sorted.reserve(runs.size());
    for (const auto& k : keys) sorted.push_back(std::move(runs[k.second]));
    return sorted;
}

std::optional<RunItem> latest_run(Connection& db) {
    auto runs = runs_newest_first(db);
    if (runs.empty()) return std::nullopt;
    return std::move(runs.front());
}

// The same choice as latest_run, reading only what the choice needs.
std::optional<std::int64_t> latest_run_id(Connection& db) {
    if (!db.has_table("search_runs")) return std::nullopt;
    Statement st = db.prepare("SELECT id, started_at FROM search_runs");
    std::optional<RunStart> best;
    while (st.step()) {
        const auto raw = st.opt_text(1);
        const RunStart r = run_start(raw ? std::optional<std::string_view>(*raw) : std::nullopt, st.int64(0));
        // The first row is taken unconditionally, and a later one replaces it only if it sorts
        // ahead.
        if (!best || started_later(r, *best)) best = r;
    }
    if (!best) return std::nullopt;
    return best->id;
}

}  // namespace detail

using namespace detail;

std::vector<HistoryRunItem> list_search_runs(const std::filesystem::path& file, std::int64_t limit) {
    Connection db = Connection::open_view(file);
    auto runs = runs_newest_first(db);
    // A negative limit means no limit, and 0 gives an empty list. Cutting before the counting loop
    // spares the dropped runs a count.
    if (limit >= 0 && runs.size() > static_cast<std::size_t>(limit))
        runs.resize(static_cast<std::size_t>(limit));
    // A file that does not keep the counts (not yet opened by init_db of
    // this version) is counted from its leads, run by run.
    const auto kept = read_run_lead_counts(db);
    std::vector<HistoryRunItem> out;
    out.reserve(runs.size());
    for (auto& r : runs) {
        HistoryRunItem h;
        static_cast<RunItem&>(h) = std::move(r);
        // When the kept counts exist but hold no entry for this run, these default counts stand
        // and the leads are not counted again.
        RunLeadCounts counts;
        if (!kept)
            counts = count_run_leads(db, h.id);
        else if (const auto it = kept->find(h.id); it != kept->end())
            counts = it->second;
        h.found = counts.found;
        h.checked = counts.checked;
        h.qualified = counts.qualified;
        h.shown = counts.shown;
        h.duration = run_duration(h.startedAt, h.finishedAt);
        h.title = run_title(h.name, h.keywords);
        out.push_back(std::move(h));
    }
    return out;
}

Summary stats(const std::filesystem::path& file, std::string_view scope) {
    Connection db = Connection::open_view(file);
    Summary s;
    // Any scope other than "all" selects the latest run here; with no runs, the selected counts
    // keep their defaults. The shown count below instead receives the scope text itself as a
    // filter.
    const auto last = latest_run(db);
    LeadCounts selected;
    if (scope == "all")
        selected = count_summary(db, std::nullopt);
    else if (last)
        selected = count_summary(db, last->id);
    s.found = selected.found;
    s.checked = selected.checked;
    s.qualified = selected.qualified;
    s.all = count_summary(db, std::nullopt);
    LeadFilters shown;
    shown.scope = std::string(scope);
    s.shown = count_matching(db, shown);
    s.lastRun = last;
    return s;
}

}  // namespace store
