#include "store/records.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "store/db.h"
#include "store/models.h"
#include "store/persons.h"
#include "store/rows.h"
#include "store/run_resume.h"
#include "store/runs.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace store {
namespace {

// Columns that the update operations accept by name; anything else is
// refused, so a field name can never change the shape of the SQL.
constexpr std::array<std::string_view, 11> CHAT_UPDATABLE{
    "title",    "username",           "category",           "chat_type",      "members_count", "is_active",
    "added_by", "discovery_keywords", "last_discovered_at", "last_parsed_at", "created_at"};
// The id is absent, so an update cannot change a row's key. The name updated_at is accepted, but
// update_lead discards the given value and sets its own time.
constexpr std::array<std::string_view, 17> LEAD_UPDATABLE{
    "telegram_user_id", "username",         "full_name", "chat_id",     "run_id",    "source",
    "message_text",     "message_context",  "score",     "pain_points", "niche",     "is_business_owner",
    "ai_reasoning",     "analysis_version", "status",    "created_at",  "updated_at"};

// The match is exact and case-sensitive: "Score" is refused, although SQLite itself would treat it
// as the column score.
template <std::size_t N>
bool allowed(const std::array<std::string_view, N>& cols, std::string_view name) {
    return std::find(cols.begin(), cols.end(), name) != cols.end();
}

// Picks the SQLite type from the JSON type: 45 is bound as an integer, 45.5 as a real, "45" as
// text, and null as NULL, which clears the column.
void bind_json(Statement& st, int index, const base::Json& v) {
    switch (v.type()) {
        case base::Json::value_t::null:
            st.bind(index, nullptr);
            break;
        case base::Json::value_t::boolean:
            st.bind(index, v.get<bool>());
            break;
        case base::Json::value_t::number_integer:
        // The JSON parser yields unsigned for non-negative whole numbers. Without this case they
        // would reach the default branch and be stored as text.
        case base::Json::value_t::number_unsigned:
            st.bind(index, v.get<std::int64_t>());
            break;
        case base::Json::value_t::number_float:
            st.bind(index, v.get<double>());
            break;
        case base::Json::value_t::string:
            st.bind(index, v.get_ref<const std::string&>());
            break;
        default:
            st.bind(index, base::dump_json(v));
            break;  // lists and records are stored as JSON text
    }
}

// Builds the statement first and binds in the same order afterwards. For a lead, {"score": 60,
// "status": "new"} becomes "SET score = ?, status = ?, updated_at = ? WHERE id = ?" with
// parameters 1 to 4. The table and key column are joined into the SQL unchecked, so callers must
// pass fixed names.
template <std::size_t N>
void update_columns(Connection& c, const char* table, const std::array<std::string_view, N>& cols,
                    const base::Json& fields, const char* key_column, std::int64_t key,
                    const std::optional<std::string>& updated_at = std::nullopt) {
    // Null is accepted as "no fields"; a list, text or number is refused.
    if (!fields.is_null() && !fields.is_object()) throw StoreError("поля для обновления должны быть записью");
    std::string sql = std::string("UPDATE ") + table + " SET ";
    std::vector<const base::Json*> values;
    bool first = true;
    if (fields.is_object()) {
        for (const auto& [name, value] : fields.items()) {
            // One unknown name rejects the whole update before any SQL runs, so the permitted
            // fields beside it are not written either.
            if (!allowed(cols, name)) throw StoreError("неизвестное поле: " + name);
            // The time is appended once after the loop; keeping the caller's value too would
            // assign the column twice.
            if (updated_at && name == "updated_at") continue;
            if (!first) sql += ", ";
            first = false;
            sql += name + " = ?";
            // Holds a pointer into the caller's record, which stays alive and unchanged until the
            // values are bound below.
            values.push_back(&value);
        }
    }
    if (updated_at) {
        if (!first) sql += ", ";
        first = false;
        sql += "updated_at = ?";
    }
    // With nothing to assign, the SQL would have an empty SET clause and fail to prepare. An
    // update that carries a time never ends here.
    if (first) return;
    sql += std::string(" WHERE ") + key_column + " = ?";
    auto st = c.prepare(sql);
    int i = 0;
    for (const auto* v : values) bind_json(st, ++i, *v);
    if (updated_at) st.bind(++i, *updated_at);
    st.bind(++i, key);
    st.run();
}

// Works on the caller's connection instead of opening a session, so a writer sees its own
// uncommitted changes when it reads the row back.
std::optional<Chat> chat_by_telegram_id(Connection& c, std::int64_t telegram_id) {
    auto st =
        c.query(std::string("SELECT ") + CHAT_COLUMNS + " FROM chats WHERE telegram_id = ?", telegram_id);
    if (!st.step()) return std::nullopt;
    return read_chat(st);
}

// Shares the caller's connection for the same reason; create_lead and update_lead rely on it to
// return the row as just written.
std::optional<Lead> lead_by_id(Connection& c, std::int64_t id) {
    auto st = c.query(std::string("SELECT ") + LEAD_COLUMNS + " FROM leads WHERE id = ?", id);
    if (!st.step()) return std::nullopt;
    return read_lead(st);
}

// Expects a statement with its parameters already bound and runs it to the end; no rows give an
// empty list.
std::vector<Lead> read_leads(Statement& st) {
    std::vector<Lead> out;
    while (st.step()) out.push_back(read_lead(st));
    return out;
}

// The JSON writer takes care of quoting, so a keyword holding a quote or a comma survives a later
// parse.
std::string keywords_text(const std::vector<std::string>& kws) {
    base::Json arr = base::Json::array();
    for (const auto& k : kws) arr.push_back(k);
    return base::dump_json(arr);
}

// Leads of people marked "do not contact" never reach qualification.
constexpr const char* NOT_DO_NOT_CONTACT =
    " AND telegram_user_id NOT IN (SELECT telegram_user_id FROM persons WHERE status = 'do_not_contact')";

// The cast matters where char is signed: a byte of 0x80 or more would be negative and pass as
// ASCII.
bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

// Rule 1 of create_lead: a username occurs at most once per run, ignoring
// case. Telegram usernames are ASCII, which the NOCASE index answers; other
// text falls back to full Unicode lower case over the run's usernames.
bool run_has_username(Connection& c, std::int64_t run_id, const std::string& username) {
    // NOCASE folds the letters A to Z and no others, which is enough for an ASCII name.
    if (is_ascii(username))
        return c.scalar_int(
                   "SELECT EXISTS (SELECT 1 FROM leads WHERE run_id = ? AND username = ? COLLATE NOCASE)",
                   run_id, username) != 0;
    // SQLite cannot fold this text by itself, so the run's usernames are lowered one by one until
    // a match turns up.
    const auto wanted = base::to_lower(username);
    auto st = c.query("SELECT username FROM leads WHERE run_id = ? AND username IS NOT NULL", run_id);
    while (st.step())
        if (base::to_lower(st.text(0)) == wanted) return true;
    return false;
}

}  // namespace

// Trims and lowers each keyword, drops blanks and keeps the first of equal ones in its place: {"
// CRM ", "shop", "", "crm"} gives {"crm", "shop"}.
std::vector<std::string> normalize_keywords(const std::vector<std::string>& keywords) {
    std::vector<std::string> out;
    for (const auto& k : keywords) {
        auto n = base::to_lower(base::trim(k));
        if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) continue;
        out.push_back(std::move(n));
    }
    return out;
}

// Missing, malformed or non-array text gives an empty list instead of an error. ["CRM", 5, null]
// gives {"crm", "5"}.
std::vector<std::string> parse_discovery_keywords(const std::optional<std::string>& stored) {
    if (!stored || stored->empty()) return {};
    const auto j = base::parse_json(*stored);
    if (j.is_discarded() || !j.is_array()) return {};
    std::vector<std::string> items;
    for (const auto& v : j) {
        if (v.is_string())
            items.push_back(v.get<std::string>());
        else if (!v.is_null())
            items.push_back(v.dump());  // a number or other value found by text, as str() would give
    }
    return normalize_keywords(items);
}

// ---- chats

Chat get_or_create_chat(std::int64_t telegram_id, const ChatFields& f) {
    try {
        std::vector<std::string> given = f.discovery_keywords;
        // The single keyword is a fallback for a list that is empty after normalising: {"  "} with
        // "CRM" gives {"crm"}, while {"shop"} with "CRM" stays {"shop"}.
        if (normalize_keywords(given).empty() && f.discovery_keyword) given = {*f.discovery_keyword};
        const auto keywords = normalize_keywords(given);

        auto s = get_session();
        const auto now = base::now_local();
        if (auto existing = chat_by_telegram_id(s.conn(), telegram_id)) {
            // For a known chat, only the values actually given are collected, so a caller that
            // knows less does not erase what is stored. If none are collected, update_columns runs
            // no SQL.
            base::Json set = base::Json::object();
            auto text_field = [&](const char* name, const std::optional<std::string>& v) {
                // Empty text counts as not given, unlike in update_chat, where it would overwrite
                // the column.
                if (v && !v->empty()) set[name] = *v;
            };
            text_field("title", f.title);
            text_field("username", f.username);
            text_field("category", f.category);
            text_field("chat_type", f.chat_type);
            // Here presence alone decides, so a member count of 0 does replace the stored one.
            if (f.members_count) set["members_count"] = *f.members_count;
            text_field("added_by", f.added_by);
            if (!keywords.empty()) {
                // Stored keywords keep their order and new ones go to the end: stored {"crm"} with
                // given {"shop", "crm"} becomes {"crm", "shop"}.
                auto merged = parse_discovery_keywords(existing->discovery_keywords);
                for (const auto& k : keywords)
                    if (std::find(merged.begin(), merged.end(), k) == merged.end()) merged.push_back(k);
                set["discovery_keywords"] = keywords_text(merged);
                // The discovery time moves forward whenever keywords are given, even if all of
                // them were already stored.
                set["last_discovered_at"] = now;
            }
            update_columns(s.conn(), "chats", CHAT_UPDATABLE, set, "id", existing->id);
            // Reading back also returns the columns this call did not touch. The row must exist,
            // as it was found earlier in this session and telegram_id is not changed.
            auto chat = *chat_by_telegram_id(s.conn(), telegram_id);
            s.commit();
            return chat;
        }
        std::optional<std::string> kw_text, discovered_at;
        if (!keywords.empty()) {
            kw_text = keywords_text(keywords);
            discovered_at = now;
        }
        // A new chat starts active and never parsed. Absent values take defaults, "group", 0
        // members and "auto", whereas a given empty text is stored as it is.
        s->execute(
            "INSERT INTO chats (telegram_id, title, username, category, chat_type, members_count, is_active, "
            "added_by,"
            " discovery_keywords, last_discovered_at, last_parsed_at, created_at)"
            " VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?, ?, NULL, ?)",
            telegram_id, f.title, f.username, f.category, f.chat_type.value_or("group"),
            f.members_count.value_or(0), f.added_by.value_or("auto"), kw_text, discovered_at, now);
        auto chat = *chat_by_telegram_id(s.conn(), telegram_id);
        s.commit();
        ZK_LOG_INFO("Создан новый чат: {}",
                    f.title && !f.title->empty() ? *f.title : std::to_string(telegram_id));
        return chat;
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при создании чата: {}", e.what());
        throw;
    }
}

// Unlike get_or_create_chat, this refuses an unknown chat, and a field set to null clears its
// column.
Chat update_chat(std::int64_t telegram_id, const base::Json& fields) {
    try {
        auto s = get_session();
        auto existing = chat_by_telegram_id(s.conn(), telegram_id);
        if (!existing) throw StoreError("Чат с telegram_id=" + std::to_string(telegram_id) + " не найден");
        update_columns(s.conn(), "chats", CHAT_UPDATABLE, fields, "id", existing->id);
        auto chat = *chat_by_telegram_id(s.conn(), telegram_id);
        s.commit();
        ZK_LOG_INFO("Обновлён чат: {}", chat.title.value_or(""));
        return chat;
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при обновлении чата: {}", e.what());
        throw;
    }
}

Chat mark_chat_inactive(std::int64_t telegram_id) {
    return update_chat(telegram_id, base::Json{{"is_active", false}});
}

Chat mark_chat_parsed(std::int64_t telegram_id, const std::string& when) {
    return update_chat(telegram_id, base::Json{{"last_parsed_at", when}});
}

// The query sets no order, so callers must not rely on one.
std::vector<Chat> get_active_chats() {
    auto s = get_session(TxMode::Read);
    auto st = s->prepare(std::string("SELECT ") + CHAT_COLUMNS + " FROM chats WHERE is_active = 1");
    std::vector<Chat> out;
    while (st.step()) out.push_back(read_chat(st));
    return out;
}

// Looks up by the table's own id, not by telegram_id.
std::optional<Chat> get_chat(std::int64_t id) {
    auto s = get_session(TxMode::Read);
    auto st = s->query(std::string("SELECT ") + CHAT_COLUMNS + " FROM chats WHERE id = ?", id);
    if (!st.step()) return std::nullopt;
    return read_chat(st);
}

// ---- leads

std::optional<Lead> create_lead(const LeadFields& f) {
    const std::string source = f.source.value_or(SOURCE_GROUP_MESSAGE);
    try {
        auto s = get_session();
        if (f.run_id && f.username) {
            const auto trimmed = base::trim(*f.username);
            if (!trimmed.empty() && run_has_username(s.conn(), *f.run_id, trimmed)) return std::nullopt;
        }
        const bool duplicate =
            f.run_id ? s->scalar_int(
                           "SELECT EXISTS (SELECT 1 FROM leads WHERE telegram_user_id = ? AND chat_id IS ?"
                           " AND source IS ? AND run_id = ?)",
                           f.telegram_user_id, f.chat_id, source, *f.run_id) != 0
                     : s->scalar_int(
                           "SELECT EXISTS (SELECT 1 FROM leads WHERE telegram_user_id = ? AND chat_id IS ?"
                           " AND source IS ?)",
                           f.telegram_user_id, f.chat_id, source) != 0;
        if (duplicate) return std::nullopt;
        if (collection_excluded(s.conn(), f.telegram_user_id, f.username)) return std::nullopt;
        // Someone the specialist must not write to is kept as evidence but never qualified.
        const bool do_not_contact =
            s->scalar_int("SELECT EXISTS (SELECT 1 FROM persons WHERE telegram_user_id = ? AND status = ?)",
                          f.telegram_user_id, PERSON_DO_NOT_CONTACT) != 0;
        const auto now = base::now_local();
        try {
            s->execute(
                "INSERT INTO leads (telegram_user_id, username, full_name, chat_id, run_id, source, "
                "message_text,"
                " message_context, score, pain_points, niche, is_business_owner, ai_reasoning, "
                "analysis_version,"
                " status, created_at, updated_at)"
                " VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL, NULL, NULL, ?, NULL, ?, ?, ?)",
                f.telegram_user_id, f.username, f.full_name, f.chat_id, f.run_id, source, f.message_text,
                f.message_context,
                do_not_contact ? std::optional<std::string>(DO_NOT_CONTACT_REASON) : std::nullopt,
                do_not_contact ? LEAD_SKIPPED : LEAD_NEW, now, now);
        } catch (const StoreError& e) {
            // Another writer stored the same contact of the run between our
            // check and the insert: the constraint makes it a duplicate.
            if (e.code() == 19 /* SQLITE_CONSTRAINT */ && f.run_id) return std::nullopt;
            throw;
        }
        auto lead = *lead_by_id(s.conn(), s->last_insert_rowid());
        s.commit();
        ZK_LOG_INFO("Создан лид [{}]: @{}", source, f.username ? *f.username : std::string("N/A"));
        return lead;
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при создании лида: {}", e.what());
        throw;
    }
}

bool lead_exists(std::int64_t telegram_user_id, std::optional<std::int64_t> chat_id,
                 const std::string& source) {
    // Searches across all runs, as create_lead does for a lead without a run; a missing chat
    // matches only leads that have none.
    auto s = get_session(TxMode::Read);
    return s->scalar_int(
               "SELECT EXISTS (SELECT 1 FROM leads WHERE telegram_user_id = ? AND chat_id IS ? AND source IS "
               "?)",
               telegram_user_id, chat_id, source) != 0;
}

std::optional<Lead> get_lead(std::int64_t lead_id) {
    auto s = get_session(TxMode::Read);
    return lead_by_id(s.conn(), lead_id);
}

std::vector<Lead> get_leads_by_status(const std::string& status, std::int64_t limit,
                                      std::optional<std::int64_t> run_id, bool order_by_created) {
    auto s = get_session(TxMode::Read);
    std::string sql = std::string("SELECT ") + LEAD_COLUMNS + " FROM leads WHERE status = ?";
    // The queue of qualification: never anyone not to be written to.
    if (status == LEAD_NEW || status == LEAD_ANALYSIS_ERROR) sql += NOT_DO_NOT_CONTACT;
    if (run_id) sql += " AND run_id = ?";
    if (order_by_created) sql += " ORDER BY id";
    sql += " LIMIT ?";
    auto st = s->prepare(sql);
    int i = 0;
    st.bind(++i, status);
    if (run_id) st.bind(++i, *run_id);
    st.bind(++i, std::max<std::int64_t>(limit, 0));
    return read_leads(st);
}

std::vector<Lead> get_unscored_leads_for_analysis(std::optional<std::int64_t> limit,
                                                  std::optional<std::int64_t> run_id, bool require_username,
                                                  const std::vector<std::string>& retry_statuses) {
    auto s = get_session(TxMode::Read);
    std::string sql =
        std::string("SELECT ") + LEAD_COLUMNS + " FROM leads WHERE score IS NULL" + NOT_DO_NOT_CONTACT;
    if (!retry_statuses.empty()) {
        sql += " AND status IN (";
        for (std::size_t k = 0; k < retry_statuses.size(); ++k) sql += k ? ", ?" : "?";
        sql += ")";
    }
    if (run_id) sql += " AND run_id = ?";
    if (require_username) sql += " AND username IS NOT NULL AND username <> ''";
    sql += " ORDER BY id LIMIT ?";
    auto st = s->prepare(sql);
    int i = 0;
    for (const auto& status : retry_statuses) st.bind(++i, status);
    if (run_id) st.bind(++i, *run_id);
    st.bind(++i, std::max<std::int64_t>(1, limit.value_or(1)));
    return read_leads(st);
}

Lead update_lead(std::int64_t lead_id, const base::Json& fields) {
    try {
        auto s = get_session();
        // An UPDATE that matches no row succeeds silently, so a missing lead has to be detected
        // beforehand.
        if (!lead_by_id(s.conn(), lead_id))
            throw StoreError("Лид с id=" + std::to_string(lead_id) + " не найден");
        // Passing the time means that even an empty set of fields refreshes updated_at, which
        // get_reusable_lead_analysis sorts by.
        update_columns(s.conn(), "leads", LEAD_UPDATABLE, fields, "id", lead_id, base::now_local());
        auto lead = *lead_by_id(s.conn(), lead_id);
        s.commit();
        ZK_LOG_INFO("Обновлён лид: {}", lead_id);
        return lead;
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при обновлении лида: {}", e.what());
        throw;
    }
}

std::set<std::int64_t> get_parsed_admin_chat_ids() {
    auto s = get_session(TxMode::Read);
    // NULL chats are filtered out because reading one as an integer would add a chat id of 0 to
    // the set.
    auto st = s->query("SELECT DISTINCT chat_id FROM leads WHERE source = ? AND chat_id IS NOT NULL",
                       SOURCE_CHANNEL_ADMIN);
    std::set<std::int64_t> out;
    while (st.step()) out.insert(st.int64(0));
    return out;
}

// Counts both NULL and empty text as having no username and returns the number of rows removed.
std::int64_t delete_leads_without_username() {
    try {
        auto s = get_session();
        const auto deleted = s->execute("DELETE FROM leads WHERE username IS NULL OR username = ''");
        s.commit();
        ZK_LOG_INFO("Удалено лидов без username: {}", deleted);
        return deleted;
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при удалении лидов без username: {}", e.what());
        throw;
    }
}

std::optional<Lead> get_analyzed_lead_by_user(std::int64_t telegram_user_id) {
    // Takes the scored lead with the lowest id, whatever its chat, source or run; a score of 0
    // counts as analysed.
    auto s = get_session(TxMode::Read);
    auto st = s->query(std::string("SELECT ") + LEAD_COLUMNS +
                           " FROM leads WHERE telegram_user_id = ? AND score IS NOT NULL ORDER BY id LIMIT 1",
                       telegram_user_id);
    if (!st.step()) return std::nullopt;
    return read_lead(st);
}

std::optional<ReusableAnalysis> get_reusable_lead_analysis(std::int64_t lead_id,
                                                           std::int64_t analysis_version) {
    // Loads the lead first and uses its own values to look for a different, already scored lead
    // with the same user, chat, source, message and context. An unknown lead and a search without
    // a match both give nothing.
    auto s = get_session(TxMode::Read);
    const auto lead = lead_by_id(s.conn(), lead_id);
    if (!lead) return std::nullopt;
    // NULL and empty contexts are treated as equal. This flag selects the SQL condition and later
    // the binding, so both must use it.
    const bool has_context = lead->message_context && !lead->message_context->empty();
    std::string sql =
        "SELECT id, score, pain_points, niche, is_business_owner, ai_reasoning, status, analysis_version "
        "FROM leads"
        " WHERE telegram_user_id = ? AND chat_id IS ? AND source IS ? AND id <> ? AND message_text = ?"
        " AND score IS NOT NULL AND analysis_version = ?";
    sql +=
        has_context ? " AND message_context = ?" : " AND (message_context IS NULL OR message_context = '')";
    // The most recently updated analysis wins, and equal times go to the larger id.
    sql += " ORDER BY updated_at DESC, id DESC LIMIT 1";
    auto st = s->prepare(sql);
    st.bind_all(lead->telegram_user_id, lead->chat_id, lead->source, lead->id, lead->message_text,
                analysis_version);
    // The first six parameters are filled above, so the context is the seventh; its placeholder
    // exists only in this case.
    if (has_context) st.bind(7, *lead->message_context);
    if (!st.step()) return std::nullopt;
    ReusableAnalysis r;
    // Names the lead the analysis came from, not the one that was asked about. The indexes follow
    // the SELECT list above.
    r.source_lead_id = st.int64(0);
    r.score = st.opt_int64(1);
    r.pain_points = st.opt_text(2);
    r.niche = st.opt_text(3);
    r.is_business_owner = st.opt_bool(4);
    r.ai_reasoning = st.opt_text(5);
    r.status = st.opt_text(6);
    r.analysis_version = st.opt_int64(7);
    return r;
}

ResetCounts reset_leads(bool reset_chats_timer) {
    try {
        auto s = get_session();
        ResetCounts r;
        r.leads = s->execute("DELETE FROM leads");
        r.parse_sessions = s->execute("DELETE FROM parse_sessions");
        s->execute("DELETE FROM run_description_checks");
        for (const char* table : {"run_sources", "run_search_units", "run_plans"})
            s->execute(std::string("DELETE FROM ") + table);
        r.search_runs = s->execute("DELETE FROM search_runs");
        if (reset_chats_timer) s->execute("UPDATE chats SET last_parsed_at = NULL");
        s.commit();
        ZK_LOG_INFO("Сброс базы: удалено {} лидов, {} сессий парсинга", r.leads, r.parse_sessions);
        return r;
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при сбросе базы: {}", e.what());
        throw;
    }
}

// ---- collection records

ParseSession create_parse_session(std::int64_t chat_id, std::optional<std::string> /*account_id*/,
                                  std::optional<std::int64_t> run_id) {
    try {
        auto s = get_session();
        s->execute(
            "INSERT INTO parse_sessions (chat_id, run_id, started_at, finished_at, messages_parsed, "
            "leads_found, status)"
            " VALUES (?, ?, ?, NULL, 0, 0, ?)",
            chat_id, run_id, base::now_local(), SESSION_RUNNING);
        // The new row is read back before the commit, so the caller receives its id and start time
        // as stored.
        auto st =
            s->query(std::string("SELECT ") + PARSE_SESSION_COLUMNS + " FROM parse_sessions WHERE id = ?",
                     s->last_insert_rowid());
        st.step();
        auto out = read_parse_session(st);
        s.commit();
        ZK_LOG_INFO("Создана сессия парсинга для чата: {}", chat_id);
        return out;
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при создании сессии парсинга: {}", e.what());
        throw;
    }
}

void finish_parse_session(std::int64_t session_id, std::int64_t messages_parsed, std::int64_t leads_found,
                          const std::string& status, std::optional<std::int64_t> posts_read) {
    try {
        auto s = get_session();
        const auto changed = s->execute(
            "UPDATE parse_sessions SET finished_at = ?, messages_parsed = ?, leads_found = ?, status = ?, "
            "posts_read = COALESCE(?, posts_read) WHERE id = ?",
            base::now_local(), messages_parsed, leads_found, status, posts_read, session_id);
        if (changed == 0)
            throw StoreError("Сессия парсинга с id=" + std::to_string(session_id) + " не найдена");
        s.commit();
        ZK_LOG_INFO("Завершена сессия парсинга: {}, сообщений={}, лидов={}", session_id, messages_parsed,
                    leads_found);
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при завершении сессии парсинга: {}", e.what());
        throw;
    }
}

// ---- exclusion list

std::string normalize_blacklist_username(const std::string& username) {
    // Removes all leading "@" signs, then lowers and trims the rest: "@@Shop " becomes "shop".
    // Adding, removing and checking all go through this form, so they agree on what counts as the
    // same name.
    std::string_view v(username);
    while (!v.empty() && v.front() == '@') v.remove_prefix(1);
    return base::trim(base::to_lower(v));
}

Blacklist add_to_blacklist(const std::string& username, std::optional<std::string> reason) {
    try {
        // A name of nothing but "@" signs is empty after normalising and is refused before a
        // session is opened.
        const auto name = normalize_blacklist_username(username);
        if (name.empty()) throw StoreError("пустое имя пользователя");
        auto s = get_session();
        // Runs once to look for an existing entry and once to read the new one. The statement is
        // local to the lambda, so it is gone before the insert and the commit.
        auto find = [&] {
            auto st = s->query(
                std::string("SELECT ") + BLACKLIST_COLUMNS + " FROM blacklist WHERE username = ?", name);
            return st.step() ? std::optional<Blacklist>(read_blacklist(st)) : std::nullopt;
        };
        // An entry already present is returned unchanged: the new reason is not stored and the
        // date stays.
        if (auto existing = find()) return *existing;
        s->execute("INSERT INTO blacklist (username, reason, added_at) VALUES (?, ?, ?)", name, reason,
                   base::now_local());
        auto entry = *find();
        s.commit();
        ZK_LOG_INFO("Добавлен в чёрный список: @{}", name);
        return entry;
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при добавлении в ЧС: {}", e.what());
        throw;
    }
}

void remove_from_blacklist(const std::string& username) {
    try {
        const auto name = normalize_blacklist_username(username);
        auto s = get_session();
        // Removing a name that is not listed is not an error; the count is used only to decide
        // whether to log.
        const auto deleted = s->execute("DELETE FROM blacklist WHERE username = ?", name);
        s.commit();
        if (deleted > 0) ZK_LOG_INFO("Удалён из чёрного списка: @{}", name);
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при удалении из ЧС: {}", e.what());
        throw;
    }
}

bool is_blacklisted(const std::string& username) {
    const auto name = normalize_blacklist_username(username);
    // An empty name is never listed, so the answer needs no session.
    if (name.empty()) return false;
    auto s = get_session(TxMode::Read);
    return s->scalar_int("SELECT EXISTS (SELECT 1 FROM blacklist WHERE username = ?)", name) != 0;
}

// A run's state is one more JSON column (run_resume.h).
base::Json read_run_state(std::int64_t run_id) {
    auto s = get_session(TxMode::Read);
    auto st = s->query("SELECT run_state FROM search_runs WHERE id = ?", run_id);
    if (!st.step() || st.is_null(0)) return base::Json::object();
    auto j = base::parse_json(st.text(0));
    return j.is_object() ? j : base::Json::object();
}

base::JsonValue load_run_state(std::int64_t run_id) {
    return read_run_state(run_id);
}

void save_run_state(std::int64_t run_id, const base::Json& state, std::optional<std::int64_t> sources_found) {
    try {
        auto s = get_session();
        s->execute("UPDATE search_runs SET run_state = ? WHERE id = ?", base::dump_json(state), run_id);
        if (sources_found)
            s->execute("UPDATE search_runs SET sources_found = ? WHERE id = ?", *sources_found, run_id);
        s.commit();
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при сохранении состояния запуска {}: {}", run_id, e.what());
        throw;
    }
}

// The JSON forms of the stored records and of the runs' removal results, kept
// here with the JSON columns so that the rest of the store compiles without
// the JSON library.

namespace {

template <class T>
base::Json opt_json(const std::optional<T>& v) {
    return v ? base::Json(*v) : base::Json(nullptr);
}

}  // namespace

base::Json to_json(const Chat& chat) {
    return {{"id", chat.id},
            {"telegram_id", chat.telegram_id},
            {"title", opt_json(chat.title)},
            {"username", opt_json(chat.username)},
            {"category", opt_json(chat.category)},
            {"chat_type", opt_json(chat.chat_type)},
            {"members_count", opt_json(chat.members_count)},
            {"is_active", opt_json(chat.is_active)},
            {"added_by", opt_json(chat.added_by)},
            {"discovery_keywords", opt_json(chat.discovery_keywords)},
            {"last_discovered_at", opt_json(chat.last_discovered_at)},
            {"last_parsed_at", opt_json(chat.last_parsed_at)},
            {"created_at", opt_json(chat.created_at)}};
}

base::Json to_json(const Lead& lead) {
    return {{"id", lead.id},
            {"telegram_user_id", lead.telegram_user_id},
            {"username", opt_json(lead.username)},
            {"full_name", opt_json(lead.full_name)},
            {"chat_id", opt_json(lead.chat_id)},
            {"run_id", opt_json(lead.run_id)},
            {"source", opt_json(lead.source)},
            {"message_text", lead.message_text},
            {"message_context", opt_json(lead.message_context)},
            {"score", opt_json(lead.score)},
            {"pain_points", opt_json(lead.pain_points)},
            {"niche", opt_json(lead.niche)},
            {"is_business_owner", opt_json(lead.is_business_owner)},
            {"ai_reasoning", opt_json(lead.ai_reasoning)},
            {"analysis_version", opt_json(lead.analysis_version)},
            {"status", opt_json(lead.status)},
            {"created_at", opt_json(lead.created_at)},
            {"updated_at", opt_json(lead.updated_at)}};
}

base::Json to_json(const ParseSession& session) {
    return {{"id", session.id},
            {"chat_id", opt_json(session.chat_id)},
            {"run_id", opt_json(session.run_id)},
            {"started_at", opt_json(session.started_at)},
            {"finished_at", opt_json(session.finished_at)},
            {"messages_parsed", opt_json(session.messages_parsed)},
            {"leads_found", opt_json(session.leads_found)},
            {"status", opt_json(session.status)}};
}

base::Json to_json(const SearchRun& run) {
    return {{"id", run.id},
            {"name", opt_json(run.name)},
            {"started_at", opt_json(run.started_at)},
            {"finished_at", opt_json(run.finished_at)},
            {"status", opt_json(run.status)},
            {"keywords_json", opt_json(run.keywords_json)},
            {"sources_found", opt_json(run.sources_found)},
            {"leads_found", opt_json(run.leads_found)},
            {"leads_checked", opt_json(run.leads_checked)},
            {"leads_qualified", opt_json(run.leads_qualified)},
            {"error_message", opt_json(run.error_message)}};
}

base::Json to_json(const Blacklist& entry) {
    return {{"id", entry.id},
            {"username", entry.username},
            {"reason", opt_json(entry.reason)},
            {"added_at", opt_json(entry.added_at)}};
}

base::Json to_json(const PurgeResult& result) {
    return {{"ok", result.ok}, {"leads", result.leads}, {"parse_sessions", result.parse_sessions}};
}

base::Json to_json(const DeleteRunResult& result) {
    return {{"ok", result.ok},
            {"leads", result.leads},
            {"parse_sessions", result.parse_sessions},
            {"search_runs", result.search_runs}};
}

}  // namespace store
