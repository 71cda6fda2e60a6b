// The live process view's reading of the event stream: which events it
// shows, how it condenses them, the four texts of a row, and the figures of
// its summary. Pure functions of the events (and of the counts and times
// they are given); no window state.
//
// Missing keys never fail: a detail read as a number is its integer value,
// 0 when missing, null or not a number; a detail read as text is empty when
// missing or null.
#pragma once

#include "app/events.h"
#include "desktop/run_counts.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

struct EventRow {
    std::string time;
    std::string type;
    std::string source;
    std::string text;  // what happened
    bool operator==(const EventRow&) const = default;
};

bool is_process_event(const app::ProcessEvent& event);
// Drops a channel's "started" row once it has a result, search units'
// starting rows once they found something, their empty results and the
// pauses between units; the rest keep their order.
std::vector<app::ProcessEvent> compact_process_events(const std::vector<app::ProcessEvent>& events);
EventRow process_event_row(const app::ProcessEvent& event);

std::string channel_comments_result(const base::Json& details, const app::ProcessEvent& event);
std::string channel_admins_result(const base::Json& details, const app::ProcessEvent& event);
std::string source_search_result(const base::Json& details, const app::ProcessEvent& event);
std::string readable_event(const app::ProcessEvent& event);
// "--:--:--" when empty, the clock time of an ISO date-time, else the first 8 characters.
std::string event_time(std::string_view value);

bool is_comment_event(const app::ProcessEvent& event);
std::string latest_keyword_progress(const std::vector<app::ProcessEvent>& events);
std::int64_t latest_sources_found(const std::vector<app::ProcessEvent>& events);
std::string latest_planned_channel_count(const std::vector<app::ProcessEvent>& events);
std::string latest_channel_plan_text(const std::vector<app::ProcessEvent>& events);
std::int64_t latest_leads_found(const std::vector<app::ProcessEvent>& events);
std::string format_channel_count(const std::optional<RunCounts>& counts);
// The running search's start to `now`; "00:00:00" without a start time.
std::string running_elapsed_text(std::optional<std::chrono::system_clock::time_point> started_at,
                                 std::chrono::system_clock::time_point now);

// A wait Telegram imposed that is still running at `now` (a discovery unit's,
// a channel's or a description's, of more than a few seconds): what waits
// and a countdown, "Ждём Telegram: «Канал» · осталось 4:05". None when no
// such wait is running or a later event of the same step shows it is over.
std::optional<std::string> running_wait_text(const std::vector<app::ProcessEvent>& events,
                                             std::chrono::system_clock::time_point now);

// The summary above the log.
struct LiveSummary {
    std::string stage;
    std::string keywords;
    std::string channels;
    std::string collected;
    std::string detail;
    bool operator==(const LiveSummary&) const = default;
};
inline constexpr const char* LIVE_DETAIL_INITIAL =
    "Здесь будет отображаться ход поиска, сбор комментариев и проверка каналов.";
LiveSummary live_summary(const std::vector<app::ProcessEvent>& events, bool running,
                         const std::optional<RunCounts>& counts, const std::string& elapsed);

// The rows of the log, newest first: every event when `full`, else the last 90
// of the condensed events.
inline constexpr std::size_t LIVE_LOG_WINDOW = 120;
inline constexpr std::size_t LIVE_LOG_ROWS = 90;
std::vector<app::ProcessEvent> live_log_events(const std::vector<app::ProcessEvent>& history, bool full);
std::vector<EventRow> live_log_rows(const std::vector<app::ProcessEvent>& events, bool full);

}  // namespace desktop
