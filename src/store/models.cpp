// The JSON forms of the stored records (and of the runs' removal results), in
// one file so that the rest of the store compiles without the JSON library.
#include "store/models.h"

#include "base/json.h"
#include "store/runs.h"

namespace store {
namespace {

// Tests presence, not truth: a stored false, 0 or empty text keeps its value, and an empty
// optional gives null. Both branches name the JSON type because the conditional needs a common
// one.
template <class T>
base::Json opt(const std::optional<T>& v) {
    return v ? base::Json(*v) : base::Json(nullptr);
}

}  // namespace

base::Json Chat::to_json() const {
    // The JSON library reads a braced list as an object only when each inner element is a pair
    // starting with a string; otherwise the result would be an array.
    return {{"id", id},
            {"telegram_id", telegram_id},
            {"title", opt(title)},
            {"username", opt(username)},
            {"category", opt(category)},
            {"chat_type", opt(chat_type)},
            {"members_count", opt(members_count)},
            {"is_active", opt(is_active)},
            {"added_by", opt(added_by)},
            {"discovery_keywords", opt(discovery_keywords)},
            {"last_discovered_at", opt(last_discovered_at)},
            {"last_parsed_at", opt(last_parsed_at)},
            {"created_at", opt(created_at)}};
}

base::Json Lead::to_json() const {
    // The pain points and message context stay encoded: a stored ["x"] leaves as a string, which
    // the receiver has to parse itself.
    return {{"id", id},
            {"telegram_user_id", telegram_user_id},
            {"username", opt(username)},
            {"full_name", opt(full_name)},
            {"chat_id", opt(chat_id)},
            {"run_id", opt(run_id)},
            {"source", opt(source)},
            {"message_text", message_text},
            {"message_context", opt(message_context)},
            {"score", opt(score)},
            {"pain_points", opt(pain_points)},
            {"niche", opt(niche)},
            {"is_business_owner", opt(is_business_owner)},
            {"ai_reasoning", opt(ai_reasoning)},
            {"analysis_version", opt(analysis_version)},
            {"status", opt(status)},
            {"created_at", opt(created_at)},
            {"updated_at", opt(updated_at)}};
}

base::Json ParseSession::to_json() const {
    return {{"id", id},
            {"chat_id", opt(chat_id)},
            {"run_id", opt(run_id)},
            {"started_at", opt(started_at)},
            {"finished_at", opt(finished_at)},
            {"messages_parsed", opt(messages_parsed)},
            {"leads_found", opt(leads_found)},
            {"status", opt(status)}};
}

base::Json SearchRun::to_json() const {
    // The counters are the stored ones, and an unset counter stays null instead of turning into 0.
    return {{"id", id},
            {"name", opt(name)},
            {"started_at", opt(started_at)},
            {"finished_at", opt(finished_at)},
            {"status", opt(status)},
            {"keywords_json", opt(keywords_json)},
            {"sources_found", opt(sources_found)},
            {"leads_found", opt(leads_found)},
            {"leads_checked", opt(leads_checked)},
            {"leads_qualified", opt(leads_qualified)},
            {"error_message", opt(error_message)}};
}

base::Json Blacklist::to_json() const {
    return {{"id", id}, {"username", username}, {"reason", opt(reason)}, {"added_at", opt(added_at)}};
}

base::Json PurgeResult::to_json() const {
    return {{"ok", ok}, {"leads", leads}, {"parse_sessions", parse_sessions}};
}

base::Json DeleteRunResult::to_json() const {
    return {{"ok", ok}, {"leads", leads}, {"parse_sessions", parse_sessions}, {"search_runs", search_runs}};
}

}  // namespace store
