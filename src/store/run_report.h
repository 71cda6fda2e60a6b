// The figures behind a run's charts and its report: the funnel from sources to
// hot and warm leads, leads per channel, the distribution of scores, the
// outcome of every channel the run read, its best leads, and the history of
// runs over time. Read-only views of the database file, like the lead views.
//
// Each call opens its own read connection (one snapshot for all its queries)
// and may run on any thread; the window calls them off its own thread.
// Failures of the database throw ViewError.
#pragma once

#include "store/lead_views.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace store {

// One step of the funnel; `count` is empty where the run did not record it
// (runs of earlier versions did not count the posts they read).
struct FunnelStep {
    std::string label;
    std::optional<std::int64_t> count;
};

struct ChannelLeads {
    std::string title;  // the channel's title, else its @username, else "Канал {id}"
    std::string username;
    std::int64_t leads = 0;
    std::int64_t qualified = 0;
};

// Scores in steps of five (0–4, 5–9, …, 95–100), so that the qualifying
// score of 45 falls on a boundary, and that score itself.
inline constexpr std::size_t SCORE_BUCKETS = 20;
inline constexpr int SCORE_BUCKET_WIDTH = 5;
struct ScoreDistribution {
    std::vector<std::int64_t> buckets = std::vector<std::int64_t>(SCORE_BUCKETS, 0);
    std::int64_t unscored = 0;
    int threshold = 0;
};

struct SourceOutcome {
    std::string title;
    std::string username;
    std::string outcome;  // in plain Russian
    std::optional<std::int64_t> posts;
    std::int64_t comments = 0;
    std::int64_t leads = 0;
    std::int64_t qualified = 0;
};

struct RunReport {
    HistoryRunItem run;
    std::vector<FunnelStep> funnel;
    std::vector<ChannelLeads> channels;  // most leads first, at most the top asked for
    ScoreDistribution scores;
    std::vector<SourceOutcome> sources;  // every channel the run touched, most leads first
    std::vector<LeadItem> top_leads;     // the best leads, as the results table lists them
};

inline constexpr std::size_t REPORT_TOP_CHANNELS = 10;
inline constexpr std::size_t REPORT_TOP_LEADS = 20;

// Nothing when the run does not exist. `top_leads` 0 reads no leads list
// (the charts need none).
std::optional<RunReport> run_report(const std::filesystem::path& db, std::int64_t run_id,
                                    std::size_t top_channels = REPORT_TOP_CHANNELS,
                                    std::size_t top_leads = REPORT_TOP_LEADS);

// The latest `limit` runs, oldest first, for a chart over time.
std::vector<HistoryRunItem> history_series(const std::filesystem::path& db, std::int64_t limit = 100);

}  // namespace store
