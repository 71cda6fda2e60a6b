// The read side of the lead store for the results pages, the history and the
// export: display-ready lead items, the lead card, runs with live counts and
// summary counts, all with Russian labels that the screens show as they are.
//
// Every call opens its own read-only connection to the database file, reads
// and closes it (also on failure), so the window can read while a run writes
// on another thread. Database errors reach the caller as store::ViewError;
// damaged keyword arrays, dates and pain-point arrays degrade to fallbacks.
#pragma once

#include "base/json_fwd.h"
#include "store/models.h"  // QUALIFIED_SCORE
#include "store/sql.h"     // ViewError

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace store {

struct Label {
    std::string key;
    std::string label;
    int rank = 0;
};

// A stored score that is not a whole number reaches these as nothing.
Label quality_from_score(std::optional<std::int64_t> score, std::string_view status = {});
Label result_state_from_score(std::optional<std::int64_t> score, std::string_view status = {});
std::string source_label(std::optional<std::string_view> source);
std::string human_date(std::string_view value);
std::string human_date(std::string_view value, std::chrono::year_month_day today);
std::string short_text(std::string_view value, std::size_t limit = 140);
std::string primary_reason(std::optional<std::string_view> pain_points,
                           std::optional<std::string_view> ai_reasoning, bool has_score);

// Absent keys of the window's filter record take these defaults.
struct LeadFilters {
    std::optional<std::int64_t> runId;
    std::string scope = "last";
    std::string quality = "best";
    std::string source = "all";
    std::string contact = "username";
    std::string date = "all";
    // A person's status key ("all" or anything unknown filters nothing).
    std::string personStatus = "all";
    // People marked "do not contact" left out (the export leaves them out
    // unless asked; the lists show them, marked).
    bool hideDoNotContact = false;

    static LeadFilters from_json(const base::Json& j);
};

struct LeadItem {
    std::int64_t id = 0;
    std::string name;
    std::string username;
    std::string state;
    std::string stateLabel;
    std::string quality;
    std::string qualityLabel;
    std::optional<std::int64_t> score;
    std::string reason;
    std::string message;
    std::string source;
    std::string sourceLabel;
    std::string foundAt;
    std::optional<std::int64_t> runId;
    // Where it was found: the channel's title and @username (empty when it
    // has none), the time as day.month.year hours:minutes, and the public
    // link of the comment or channel (empty when Telegram gives none).
    std::string channel;
    std::string channelUsername;
    std::string foundTime;
    std::string link;
    // The person behind the lead and the specialist's decisions about them:
    // their status, whether they were found in an earlier run or already have
    // a status, and the AI's own score when a manual one is shown instead.
    std::int64_t personId = 0;
    std::string personStatus;
    std::string personStatusLabel;
    bool seenBefore = false;
    std::optional<std::int64_t> aiScore;

    base::Json to_json() const;
};

struct LeadCard : LeadItem {
    std::string fullMessage;
    std::string aiReasoning;
    std::string context;

    base::Json to_json() const;
};

struct LeadPage {
    std::int64_t total = 0;
    std::vector<LeadItem> items;

    base::Json to_json() const;
};

struct RunItem {
    std::int64_t id = 0;
    std::string name;
    std::string status;
    std::string statusLabel;
    std::optional<std::string> startedAt;
    std::optional<std::string> finishedAt;
    std::vector<std::string> keywords;
    std::int64_t sourcesFound = 0;
    std::int64_t found = 0;
    std::int64_t checked = 0;
    std::int64_t qualified = 0;
    std::string error;

    base::Json to_json() const;
};

// A run item whose counters are recounted from the leads at the time of the call.
struct HistoryRunItem : RunItem {
    std::int64_t shown = 0;
    std::string duration;
    std::string title;

    base::Json to_json() const;
};

struct LeadCounts {
    std::int64_t found = 0;
    std::int64_t checked = 0;
    std::int64_t qualified = 0;
};

struct Summary {
    std::int64_t found = 0;
    std::int64_t checked = 0;
    std::int64_t qualified = 0;
    std::int64_t shown = 0;
    LeadCounts all;
    std::optional<RunItem> lastRun;

    base::Json to_json() const;
};

// The file of the database that init_db opened, for callers (the window) that
// read the process-wide database. Throws ViewError before init_db.
std::filesystem::path views_db_path();

// The leads of list_leads one at a time, in the same order, without keeping
// a list: `visit` sees one reused item (copy what you keep). The rows are read
// and the connection closed before the first visit. Returns the total.
std::int64_t visit_leads(const std::filesystem::path& db, const LeadFilters& filters, std::int64_t limit,
                         std::int64_t offset, const std::function<void(const LeadItem&)>& visit);

LeadPage list_leads(const std::filesystem::path& db, const LeadFilters& filters = {},
                    std::int64_t limit = 200, std::int64_t offset = 0);
std::optional<LeadCard> lead_detail(const std::filesystem::path& db, std::int64_t lead_id);
std::vector<HistoryRunItem> list_search_runs(const std::filesystem::path& db, std::int64_t limit = 100);
Summary stats(const std::filesystem::path& db, std::string_view scope = "last");

// Exposed for the run history and its tests.
std::string run_title(std::string_view name, const std::vector<std::string>& keywords);
std::string run_duration(std::optional<std::string_view> started_at,
                         std::optional<std::string_view> finished_at);

}  // namespace store
