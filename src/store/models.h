// The stored records, one plain struct per table of korvana.db. Field names
// are the column names; nullable columns are std::optional. Records handed
// out by the store are detached copies owned by the caller.
// Their JSON forms are declared in records.h, with the JSON columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace store {

inline constexpr const char* RUN_RUNNING = "running";
inline constexpr const char* RUN_COMPLETED = "completed";
inline constexpr const char* RUN_FAILED = "failed";
inline constexpr const char* RUN_STOPPED = "stopped";
// A run whose process died before it ended; found and recorded at the next start.
inline constexpr const char* RUN_INTERRUPTED = "interrupted";

// create_parse_session starts each session with this value, and finish_parse_session replaces it
// with the status it is given.
inline constexpr const char* SESSION_RUNNING = "running";
inline constexpr const char* SESSION_DONE = "done";
inline constexpr const char* SESSION_STOPPED = "stopped";

// The status create_lead gives a new lead, whatever its source.
inline constexpr const char* LEAD_NEW = "new";
inline constexpr const char* LEAD_QUEUED = "queued";
inline constexpr const char* LEAD_SKIPPED = "skipped";
inline constexpr const char* LEAD_ANALYSIS_ERROR = "analysis_error";

inline constexpr const char* SOURCE_CHANNEL_COMMENT = "channel_comment";
// get_parsed_admin_chat_ids finds the chats whose administrators were stored by this value.
inline constexpr const char* SOURCE_CHANNEL_ADMIN = "channel_admin";
// create_lead falls back to this source when none is given.
inline constexpr const char* SOURCE_GROUP_MESSAGE = "group_message";

// chats.chat_type of a public group read by its messages.
inline constexpr const char* CHAT_SUPERGROUP = "supergroup";

// The fixed threshold of "qualified" in run counters, views and exports,
// independent of the configurable scoring minimum.
inline constexpr int QUALIFIED_SCORE = 45;

struct Chat {
    std::int64_t id = 0;
    // The key by which chats are looked up for creation and update; the update operations do not
    // accept it as a field.
    std::int64_t telegram_id = 0;
    std::optional<std::string> title;
    std::optional<std::string> username;
    std::optional<std::string> category;
    std::optional<std::string> chat_type;
    std::optional<std::int64_t> members_count;
    // get_active_chats takes rows holding 1, so an unset value is left out just like false.
    std::optional<bool> is_active;
    std::optional<std::string> added_by;
    std::optional<std::string> discovery_keywords;  // JSON array text
    std::optional<std::string> last_discovered_at;
    // NULL until the first parse is recorded; reset_leads can set it back to NULL.
    std::optional<std::string> last_parsed_at;
    std::optional<std::string> created_at;
};

struct Lead {
    std::int64_t id = 0;
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> username;
    std::optional<std::string> full_name;
    // Duplicate checks compare this with IS, so two leads without a chat count as having the same
    // one.
    std::optional<std::int64_t> chat_id;
    std::optional<std::int64_t> run_id;
    std::optional<std::string> source;
    std::string message_text;
    std::optional<std::string> message_context;  // JSON record text
    // Empty means not yet analysed, which is how unscored leads are selected; 0 is a real score.
    std::optional<std::int64_t> score;
    std::optional<std::string> pain_points;  // JSON array text
    std::optional<std::string> niche;
    std::optional<bool> is_business_owner;
    std::optional<std::string> ai_reasoning;
    // An analysis is reused only when this equals the version asked for.
    std::optional<std::int64_t> analysis_version;
    std::optional<std::string> status;
    std::optional<std::string> created_at;
    std::optional<std::string> updated_at;
};

struct ParseSession {
    std::int64_t id = 0;
    std::optional<std::int64_t> chat_id;
    std::optional<std::int64_t> run_id;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::optional<std::int64_t> messages_parsed;
    std::optional<std::int64_t> leads_found;
    std::optional<std::string> status;
};

struct SearchRun {
    std::int64_t id = 0;
    std::optional<std::string> name;
    std::optional<std::string> started_at;
    std::optional<std::string> finished_at;
    std::optional<std::string> status;
    std::optional<std::string> keywords_json;
    std::optional<std::int64_t> sources_found;
    std::optional<std::int64_t> leads_found;
    std::optional<std::int64_t> leads_checked;
    std::optional<std::int64_t> leads_qualified;
    std::optional<std::string> error_message;
};

struct Blacklist {
    std::int64_t id = 0;
    // Stored in lower case without leading "@" signs, the form that lookups also use.
    std::string username;
    std::optional<std::string> reason;
    std::optional<std::string> added_at;
};

}  // namespace store
