/*
 * Turns the current row of a SELECT into a record by position, not by column name. Each column
 * list fixes the order in which its reader takes values, so the two must change together. The
 * readers neither step the statement nor check names, so the caller selects the matching list and
 * steps onto a row first.
 */
#include "store/rows.h"

namespace store {

const char* const CHAT_COLUMNS =
    "id, telegram_id, title, username, category, chat_type, members_count, is_active, added_by, "
    "discovery_keywords, last_discovered_at, last_parsed_at, created_at";
// chat_id and run_id are neighbours read by the same call, so swapping them here alone would still
// compile and silently exchange the two values.
const char* const LEAD_COLUMNS =
    "id, telegram_user_id, username, full_name, chat_id, run_id, source, message_text, message_context, "
    "score, "
    "pain_points, niche, is_business_owner, ai_reasoning, analysis_version, status, created_at, updated_at";
const char* const PARSE_SESSION_COLUMNS =
    "id, chat_id, run_id, started_at, finished_at, messages_parsed, leads_found, status";
const char* const SEARCH_RUN_COLUMNS =
    "id, name, started_at, finished_at, status, keywords_json, sources_found, leads_found, leads_checked, "
    "leads_qualified, error_message";
const char* const BLACKLIST_COLUMNS = "id, username, reason, added_at";

// `i` is the zero-based position of id, and the rest follow without gaps: with i = 3, id comes
// from column 3 and created_at from column 15.
Chat read_chat(const Statement& st, int i) {
    Chat c;
    c.id = st.int64(i++);
    c.telegram_id = st.int64(i++);
    c.title = st.opt_text(i++);
    c.username = st.opt_text(i++);
    c.category = st.opt_text(i++);
    c.chat_type = st.opt_text(i++);
    c.members_count = st.opt_int64(i++);
    c.is_active = st.opt_bool(i++);
    c.added_by = st.opt_text(i++);
    // Kept as the stored text; parse_discovery_keywords makes the list from it.
    c.discovery_keywords = st.opt_text(i++);
    c.last_discovered_at = st.opt_text(i++);
    c.last_parsed_at = st.opt_text(i++);
    c.created_at = st.opt_text(i++);
    return c;
}

Lead read_lead(const Statement& st, int i) {
    Lead l;
    l.id = st.int64(i++);
    l.telegram_user_id = st.int64(i++);
    l.username = st.opt_text(i++);
    l.full_name = st.opt_text(i++);
    l.chat_id = st.opt_int64(i++);
    l.run_id = st.opt_int64(i++);
    l.source = st.opt_text(i++);
    // Read as plain text, unlike the optional texts around it, so the record has no separate state
    // for a missing message.
    l.message_text = st.text(i++);
    l.message_context = st.opt_text(i++);
    l.score = st.opt_int64(i++);
    l.pain_points = st.opt_text(i++);
    l.niche = st.opt_text(i++);
    l.is_business_owner = st.opt_bool(i++);
    l.ai_reasoning = st.opt_text(i++);
    l.analysis_version = st.opt_int64(i++);
    l.status = st.opt_text(i++);
    l.created_at = st.opt_text(i++);
    l.updated_at = st.opt_text(i++);
    return l;
}

ParseSession read_parse_session(const Statement& st, int i) {
    ParseSession p;
    p.id = st.int64(i++);
    p.chat_id = st.opt_int64(i++);
    p.run_id = st.opt_int64(i++);
    p.started_at = st.opt_text(i++);
    p.finished_at = st.opt_text(i++);
    p.messages_parsed = st.opt_int64(i++);
    p.leads_found = st.opt_int64(i++);
    p.status = st.opt_text(i++);
    return p;
}

SearchRun read_search_run(const Statement& st, int i) {
    SearchRun r;
    r.id = st.int64(i++);
    r.name = st.opt_text(i++);
    r.started_at = st.opt_text(i++);
    r.finished_at = st.opt_text(i++);
    r.status = st.opt_text(i++);
    r.keywords_json = st.opt_text(i++);
    // With i = 0 the four counts are columns 6 to 9, in the order sources, found, checked,
    // qualified.
    r.sources_found = st.opt_int64(i++);
    r.leads_found = st.opt_int64(i++);
    r.leads_checked = st.opt_int64(i++);
    r.leads_qualified = st.opt_int64(i++);
    r.error_message = st.opt_text(i++);
    return r;
}

Blacklist read_blacklist(const Statement& st, int i) {
    Blacklist b;
    b.id = st.int64(i++);
    // Taken as stored, without the normalising that normalize_blacklist_username does.
    b.username = st.text(i++);
    b.reason = st.opt_text(i++);
    b.added_at = st.opt_text(i++);
    return b;
}

}  // namespace store
