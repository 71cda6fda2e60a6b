// Record operations on chats, leads, collection records and the exclusion
// list. Each opens its own unit of work and closes it; a writing operation
// that fails rolls back, logs "Ошибка при …: {e}" and rethrows (StoreError,
// also for a missing record). Reading operations pass
// database failures on without logging. Safe to call from any thread.
#pragma once

#include "base/json_fwd.h"
#include "store/models.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace store {

// Trimmed, lower-cased, empty ones dropped, first occurrence kept in order.
std::vector<std::string> normalize_keywords(const std::vector<std::string>& keywords);
// A stored discovery_keywords value read as an array and normalised; empty,
// unreadable or non-array values give an empty list.
std::vector<std::string> parse_discovery_keywords(const std::optional<std::string>& stored);

// ---- chats

struct ChatFields {
    std::optional<std::string> title;
    std::optional<std::string> username;
    std::optional<std::string> category;
    std::optional<std::string> chat_type;
    std::optional<std::int64_t> members_count;
    std::optional<std::string> added_by;
    std::vector<std::string> discovery_keywords;
    std::optional<std::string> discovery_keyword;  // used when discovery_keywords is empty
};

Chat get_or_create_chat(std::int64_t telegram_id, const ChatFields& fields = {});

// `fields` is a mapping of column names to values (null allowed), e.g.
// {"is_active": false, "last_parsed_at": "..."}. Unknown columns are refused.
// Throws "Чат с telegram_id={id} не найден" when there is no such chat.
Chat update_chat(std::int64_t telegram_id, const base::Json& fields);
// The two changes collection makes: a channel no longer readable, a channel read at `when`.
Chat mark_chat_inactive(std::int64_t telegram_id);
Chat mark_chat_parsed(std::int64_t telegram_id, const std::string& when);
std::vector<Chat> get_active_chats();
std::optional<Chat> get_chat(std::int64_t id);  // by chats.id

// ---- leads

struct LeadFields {
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> username;
    std::optional<std::string> full_name;
    std::optional<std::int64_t> chat_id;
    std::optional<std::string> source;  // "group_message" when not given
    std::string message_text;
    std::optional<std::string> message_context;  // JSON text (base::dump_json)
    std::optional<std::int64_t> run_id;
};

// The new lead, or nothing when the contact is a duplicate: within a run one
// lead per username (ignoring case); one lead per (user, chat, source) per run,
// or anywhere at all when no run is given.
std::optional<Lead> create_lead(const LeadFields& fields);
bool lead_exists(std::int64_t telegram_user_id, std::optional<std::int64_t> chat_id,
                 const std::string& source = SOURCE_GROUP_MESSAGE);
std::optional<Lead> get_lead(std::int64_t lead_id);
std::vector<Lead> get_leads_by_status(const std::string& status, std::int64_t limit = 50,
                                      std::optional<std::int64_t> run_id = std::nullopt,
                                      bool order_by_created = true);
std::vector<Lead> get_unscored_leads_for_analysis(std::optional<std::int64_t> limit = 50,
                                                  std::optional<std::int64_t> run_id = std::nullopt,
                                                  bool require_username = false,
                                                  const std::vector<std::string>& retry_statuses = {
                                                      LEAD_NEW, LEAD_ANALYSIS_ERROR});
// Column-name mapping as update_chat; updated_at becomes now. Throws
// "Лид с id={id} не найден" when there is no such lead.
Lead update_lead(std::int64_t lead_id, const base::Json& fields);
std::set<std::int64_t> get_parsed_admin_chat_ids();
std::int64_t delete_leads_without_username();
std::optional<Lead> get_analyzed_lead_by_user(std::int64_t telegram_user_id);

struct ReusableAnalysis {
    std::optional<std::int64_t> score;
    std::optional<std::string> pain_points;
    std::optional<std::string> niche;
    std::optional<bool> is_business_owner;
    std::optional<std::string> ai_reasoning;
    std::optional<std::string> status;
    std::optional<std::int64_t> analysis_version;
    std::int64_t source_lead_id = 0;
};

// An earlier scored lead with the same user, chat, source, text, context and
// analysis version (the latest by updated_at, then id).
std::optional<ReusableAnalysis> get_reusable_lead_analysis(std::int64_t lead_id,
                                                           std::int64_t analysis_version);

struct ResetCounts {
    std::int64_t leads = 0;
    std::int64_t parse_sessions = 0;
    std::int64_t search_runs = 0;
};
ResetCounts reset_leads(bool reset_chats_timer = true);

// ---- collection records

ParseSession create_parse_session(std::int64_t chat_id, std::optional<std::string> account_id = std::nullopt,
                                  std::optional<std::int64_t> run_id = std::nullopt);
// `posts_read`, when given, is the number of posts whose comments were read.
void finish_parse_session(std::int64_t session_id, std::int64_t messages_parsed, std::int64_t leads_found,
                          const std::string& status = SESSION_DONE,
                          std::optional<std::int64_t> posts_read = std::nullopt);

// ---- exclusion list

// Leading at signs removed, lower-cased, trimmed (in that order).
std::string normalize_blacklist_username(const std::string& username);
Blacklist add_to_blacklist(const std::string& username, std::optional<std::string> reason = std::nullopt);
void remove_from_blacklist(const std::string& username);
bool is_blacklisted(const std::string& username);

// The stored records' JSON forms, as the command line prints them.
base::Json to_json(const Chat& chat);
base::Json to_json(const Lead& lead);
base::Json to_json(const ParseSession& session);
base::Json to_json(const SearchRun& run);
base::Json to_json(const Blacklist& entry);
struct DeleteRunResult;  // runs.h
struct PurgeResult;      // runs.h
base::Json to_json(const DeleteRunResult& result);
base::Json to_json(const PurgeResult& result);

// The run's state; an empty object when it has none (runs of older versions).
base::Json read_run_state(std::int64_t run_id);
// The same, for callers that keep it without the full JSON library.
base::JsonValue load_run_state(std::int64_t run_id);
// Replaces the run's state, and its sources_found when given.
void save_run_state(std::int64_t run_id, const base::Json& state,
                    std::optional<std::int64_t> sources_found = std::nullopt);

}  // namespace store
