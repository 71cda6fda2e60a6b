#include "store/persons.h"

#include "app/config_files.h"
#include "base/log.h"
#include "base/time.h"
#include "store/db.h"
#include "store/lead_views_detail.h"
#include "store/records.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <set>

namespace store {
namespace {

const std::vector<PersonStatus> STATUSES{
    {"new", "Новый"},
    {"written", "Написали"},
    {"answered", "Ответил"},
    {"client", "Клиент"},
    {"not_interested", "Не интересно"},
    {"do_not_contact", "Не писать"},
};

constexpr const char* TABLES = R"sql(
CREATE TABLE IF NOT EXISTS persons (
    telegram_user_id BIGINT NOT NULL PRIMARY KEY,
    username VARCHAR(255),
    full_name VARCHAR(255),
    status VARCHAR(50) NOT NULL DEFAULT 'new',
    note TEXT,
    manual_score INTEGER,
    manual_reason TEXT,
    first_run_id INTEGER,
    first_seen_at DATETIME,
    last_seen_at DATETIME,
    updated_at DATETIME
);
CREATE TABLE IF NOT EXISTS person_usernames (
    telegram_user_id BIGINT NOT NULL,
    username VARCHAR(255) NOT NULL COLLATE NOCASE,
    first_seen_at DATETIME,
    last_seen_at DATETIME,
    PRIMARY KEY (telegram_user_id, username)
);
CREATE TABLE IF NOT EXISTS person_events (
    id INTEGER NOT NULL PRIMARY KEY,
    telegram_user_id BIGINT NOT NULL,
    at DATETIME NOT NULL,
    kind VARCHAR(20) NOT NULL,
    value TEXT
);
CREATE TABLE IF NOT EXISTS privacy_key (
    id INTEGER NOT NULL PRIMARY KEY CHECK (id = 1),
    key BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS ix_persons_status ON persons (status) WHERE status <> 'new';
CREATE INDEX IF NOT EXISTS ix_persons_manual ON persons (telegram_user_id) WHERE manual_score IS NOT NULL;
CREATE INDEX IF NOT EXISTS ix_person_events_user ON person_events (telegram_user_id, at);
)sql";

constexpr const char* INSERT_TRIGGER = "tr_leads_persons_insert";
constexpr const char* DELETE_TRIGGER = "tr_leads_persons_delete";

// A lead's person keeps the newest name and username that are not empty,
// every username seen and the first run they were found in.
const char* const INSERT_TRIGGER_SQL =
    "CREATE TRIGGER tr_leads_persons_insert AFTER INSERT ON leads BEGIN"
    " INSERT INTO persons (telegram_user_id, username, full_name, status, first_run_id, first_seen_at,"
    " last_seen_at) VALUES (NEW.telegram_user_id, NULLIF(NEW.username, ''), NULLIF(NEW.full_name, ''),"
    " 'new', NEW.run_id, NEW.created_at, NEW.created_at)"
    " ON CONFLICT (telegram_user_id) DO UPDATE SET"
    " username = COALESCE(excluded.username, username),"
    " full_name = COALESCE(excluded.full_name, full_name),"
    " first_run_id = CASE WHEN first_run_id IS NULL OR excluded.first_run_id < first_run_id"
    " THEN excluded.first_run_id ELSE first_run_id END,"
    " last_seen_at = excluded.last_seen_at;"
    " INSERT INTO person_usernames (telegram_user_id, username, first_seen_at, last_seen_at)"
    " SELECT NEW.telegram_user_id, NEW.username, NEW.created_at, NEW.created_at"
    " WHERE NEW.username IS NOT NULL AND NEW.username <> ''"
    " ON CONFLICT (telegram_user_id, username) DO UPDATE SET last_seen_at = excluded.last_seen_at;"
    " END";

// A purged run must not leave its people "seen before" by a run that is gone.
const char* const DELETE_TRIGGER_SQL =
    "CREATE TRIGGER tr_leads_persons_delete AFTER DELETE ON leads BEGIN"
    " UPDATE persons SET first_run_id = (SELECT MIN(run_id) FROM leads"
    " WHERE leads.telegram_user_id = OLD.telegram_user_id)"
    " WHERE telegram_user_id = OLD.telegram_user_id AND first_run_id IS OLD.run_id;"
    " END";

constexpr const char* BACKFILL = R"sql(
INSERT INTO persons (telegram_user_id, username, full_name, status, first_run_id, first_seen_at, last_seen_at)
SELECT l.telegram_user_id,
       (SELECT username FROM leads n WHERE n.telegram_user_id = l.telegram_user_id
            AND n.username IS NOT NULL AND n.username <> '' ORDER BY n.id DESC LIMIT 1),
       (SELECT full_name FROM leads n WHERE n.telegram_user_id = l.telegram_user_id
            AND n.full_name IS NOT NULL AND n.full_name <> '' ORDER BY n.id DESC LIMIT 1),
       'new', MIN(l.run_id), MIN(l.created_at), MAX(l.created_at)
FROM leads l GROUP BY l.telegram_user_id;
INSERT OR IGNORE INTO person_usernames (telegram_user_id, username, first_seen_at, last_seen_at)
SELECT telegram_user_id, username, MIN(created_at), MAX(created_at) FROM leads
WHERE username IS NOT NULL AND username <> '' GROUP BY telegram_user_id, username COLLATE NOCASE;
)sql";

bool trigger_is(Connection& c, const char* name, const char* sql) {
    auto st = c.prepare("SELECT sql FROM sqlite_master WHERE type = 'trigger' AND name = ?");
    st.bind(1, name);
    return st.step() && !st.is_null(0) && st.text(0) == sql;
}

void add_event(Connection& c, std::int64_t user_id, const std::string& at, const char* kind,
               const std::optional<std::string>& value) {
    c.execute("INSERT INTO person_events (telegram_user_id, at, kind, value) VALUES (?, ?, ?, ?)", user_id,
              at, kind, value);
}

// A decision about someone not found yet (only through a lead's id, which
// always has its person) still gets a row to hold it.
void ensure_person(Connection& c, std::int64_t user_id, const std::string& now) {
    c.execute(
        "INSERT INTO persons (telegram_user_id, status, first_seen_at, last_seen_at) VALUES (?, 'new', ?, ?)"
        " ON CONFLICT (telegram_user_id) DO NOTHING",
        user_id, now, now);
}

std::string key_of(Connection& c) {
    {
        auto st = c.prepare("SELECT key FROM privacy_key WHERE id = 1");
        if (st.step()) return st.text(0);
    }
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw StoreError("не удалось получить случайный ключ");
    std::string key;
    for (unsigned char b : bytes) key += fmt::format("{:02x}", b);
    c.execute("INSERT INTO privacy_key (id, key) VALUES (1, ?)", key);
    return key;
}

// The exclusion list's entry of a forgotten id; usernames never hold a colon.
std::string forgotten_entry(Connection& c, std::int64_t user_id) {
    return "id:" + keyed_hash(key_of(c), std::to_string(user_id));
}

std::string event_text(std::string_view kind, const std::optional<std::string>& value) {
    const std::string v = value.value_or("");
    if (kind == "status") return "Статус: " + person_status_label(v);
    if (kind == "note") return v.empty() ? "Заметка удалена" : "Заметка: " + short_text(v, 120);
    if (kind == "score") return v.empty() ? "Ручная оценка снята" : "Ручная оценка: " + v;
    return v;
}

template <class F>
auto write(const char* what, F&& f) {
    try {
        auto s = get_session();
        auto out = f(s.conn());
        s.commit();
        return out;
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при {}: {}", what, e.what());
        throw;
    }
}

}  // namespace

std::string keyed_hash(const std::string& key, const std::string& text) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), out, &len);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
    return hex;
}

const std::vector<PersonStatus>& person_statuses() {
    return STATUSES;
}

bool is_person_status(std::string_view key) {
    return std::any_of(STATUSES.begin(), STATUSES.end(), [&](const PersonStatus& s) { return key == s.key; });
}

std::string person_status_label(std::string_view key) {
    for (const auto& s : STATUSES)
        if (key == s.key) return s.label;
    return STATUSES.front().label;
}

bool persons_kept(Connection& c) {
    for (const char* t : {"persons", "person_usernames", "person_events", "privacy_key"})
        if (!c.has_table(t)) return false;
    for (const char* i : {"ix_persons_status", "ix_persons_manual", "ix_person_events_user"})
        if (c.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", i) == 0)
            return false;
    return trigger_is(c, INSERT_TRIGGER, INSERT_TRIGGER_SQL) &&
           trigger_is(c, DELETE_TRIGGER, DELETE_TRIGGER_SQL);
}

void ensure_persons(Connection& c) {
    const bool fresh = !c.has_table("persons");
    c.exec(TABLES);
    if (!trigger_is(c, INSERT_TRIGGER, INSERT_TRIGGER_SQL)) {
        c.exec(std::string("DROP TRIGGER IF EXISTS ") + INSERT_TRIGGER);
        c.exec(INSERT_TRIGGER_SQL);
    }
    if (!trigger_is(c, DELETE_TRIGGER, DELETE_TRIGGER_SQL)) {
        c.exec(std::string("DROP TRIGGER IF EXISTS ") + DELETE_TRIGGER);
        c.exec(DELETE_TRIGGER_SQL);
    }
    if (!fresh) return;
    c.exec(BACKFILL);
    // Usernames already on the exclusion list are people not to write to.
    const auto now = base::now_local();
    std::vector<std::int64_t> excluded;
    {
        auto st = c.prepare(
            "SELECT DISTINCT u.telegram_user_id FROM person_usernames u JOIN blacklist b"
            " ON b.username = lower(u.username)");
        while (st.step()) excluded.push_back(st.int64(0));
    }
    for (const auto id : excluded) {
        c.execute("UPDATE persons SET status = 'do_not_contact', updated_at = ? WHERE telegram_user_id = ?",
                  now, id);
        add_event(c, id, now, "status", std::string(PERSON_DO_NOT_CONTACT));
    }
    ZK_LOG_INFO("Собраны люди из лидов: {}", c.scalar_int("SELECT COUNT(*) FROM persons"));
}

std::int64_t set_person_status(const std::vector<std::int64_t>& user_ids, const std::string& status) {
    return write("изменении статуса", [&](Connection& c) -> std::int64_t {
        if (!is_person_status(status)) throw StoreError("неизвестный статус «" + status + "»");
        const auto now = base::now_local();
        std::int64_t changed = 0;
        for (const auto id : std::set<std::int64_t>(user_ids.begin(), user_ids.end())) {
            ensure_person(c, id, now);
            if (c.execute("UPDATE persons SET status = ?, updated_at = ? WHERE telegram_user_id = ? AND "
                          "status <> ?",
                          status, now, id, status) == 0)
                continue;
            add_event(c, id, now, "status", status);
            if (status == PERSON_DO_NOT_CONTACT) {
                // Leads still waiting for qualification are decided now, without the AI.
                c.execute(
                    "UPDATE leads SET status = 'skipped', ai_reasoning = COALESCE(ai_reasoning, ?), "
                    "updated_at = ?"
                    " WHERE telegram_user_id = ? AND status = 'new'",
                    DO_NOT_CONTACT_REASON, now, id);
            }
            ++changed;
        }
        return changed;
    });
}

void set_person_note(std::int64_t user_id, const std::string& note) {
    write("сохранении заметки", [&](Connection& c) {
        const auto now = base::now_local();
        ensure_person(c, user_id, now);
        if (c.execute(
                "UPDATE persons SET note = ?, updated_at = ? WHERE telegram_user_id = ? AND note IS NOT ?",
                note, now, user_id, note) > 0)
            add_event(c, user_id, now, "note", note);
        return 0;
    });
}

void set_person_score(std::int64_t user_id, std::optional<std::int64_t> score, const std::string& reason) {
    write("сохранении оценки", [&](Connection& c) {
        if (score && (*score < 0 || *score > 100)) throw StoreError("оценка должна быть от 0 до 100");
        const auto now = base::now_local();
        ensure_person(c, user_id, now);
        const std::optional<std::string> why = score ? std::optional<std::string>(reason) : std::nullopt;
        c.execute(
            "UPDATE persons SET manual_score = ?, manual_reason = ?, updated_at = ? WHERE telegram_user_id = "
            "?",
            score, why, now, user_id);
        add_event(c, user_id, now, "score",
                  score ? std::to_string(*score) + (reason.empty() ? "" : " — " + reason) : std::string());
        return 0;
    });
}

std::optional<std::int64_t> person_of_lead(std::int64_t lead_id) {
    auto s = get_session(TxMode::Read);
    auto st = s->query("SELECT telegram_user_id FROM leads WHERE id = ?", lead_id);
    if (!st.step()) return std::nullopt;
    return st.int64(0);
}

std::int64_t forget_person(std::int64_t user_id) {
    std::vector<std::string> usernames;
    const auto removed = write("удалении данных человека", [&](Connection& c) -> std::int64_t {
        // Every name the journal may have logged them under, read before it goes.
        for (const char* sql :
             {"SELECT username FROM person_usernames WHERE telegram_user_id = ?",
              "SELECT DISTINCT username FROM leads WHERE telegram_user_id = ? AND username <> ''"}) {
            auto st = c.prepare(sql);
            st.bind(1, user_id);
            while (st.step())
                if (auto u = st.text(0); !u.empty()) usernames.push_back(std::move(u));
        }
        // Deleted pages are overwritten in the file, not only unlinked.
        c.exec("PRAGMA secure_delete = ON");
        const auto leads = c.execute("DELETE FROM leads WHERE telegram_user_id = ?", user_id);
        c.execute("DELETE FROM person_usernames WHERE telegram_user_id = ?", user_id);
        c.execute("DELETE FROM person_events WHERE telegram_user_id = ?", user_id);
        c.execute("DELETE FROM persons WHERE telegram_user_id = ?", user_id);
        c.execute("INSERT OR IGNORE INTO blacklist (username, reason, added_at) VALUES (?, ?, ?)",
                  forgotten_entry(c, user_id), "удалён по просьбе", base::now_local());
        return leads;
    });
    // The log of the write-ahead journal still holds the old pages until a
    // checkpoint copies the overwritten ones into the file.
    try {
        auto c = Connection::open(*current_db_path(), Connection::Mode::ReadWriteExisting);
        c.exec("PRAGMA secure_delete = ON");
        c.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const StoreError& e) {
        ZK_LOG_WARN("Журнал базы не сброшен после удаления данных: {}", e.what());
    }
    // The journal named the person's leads as they were stored.
    const auto lines = base::drop_log_lines_naming(usernames);
    ZK_LOG_INFO("Данные человека удалены, лидов: {}, строк журнала: {}", removed, lines);
    return removed;
}

bool collection_excluded(Connection& c, std::int64_t user_id, const std::optional<std::string>& username) {
    if (c.scalar_int("SELECT EXISTS (SELECT 1 FROM blacklist)") == 0) return false;
    if (username) {
        const auto name = normalize_blacklist_username(*username);
        if (!name.empty() &&
            c.scalar_int("SELECT EXISTS (SELECT 1 FROM blacklist WHERE username = ?)", name) != 0)
            return true;
    }
    if (c.scalar_int("SELECT COUNT(*) FROM privacy_key") == 0) return false;
    return c.scalar_int("SELECT EXISTS (SELECT 1 FROM blacklist WHERE username = ?)",
                        forgotten_entry(c, user_id)) != 0;
}

std::int64_t drop_old_message_texts(int days) {
    if (days <= 0) return 0;
    return write("удалении старых текстов", [&](Connection& c) -> std::int64_t {
        c.exec("PRAGMA secure_delete = ON");
        const auto cutoff = base::format_local_seconds(base::now() - std::chrono::hours(24 * days));
        return c.execute(
            "UPDATE leads SET message_text = '', message_context = NULL"
            " WHERE COALESCE(NULLIF(created_at, ''), updated_at) < ? AND (message_text <> '' OR "
            "message_context IS NOT NULL)",
            cutoff);
    });
}

std::int64_t apply_message_retention(const base::Json& config) {
    const auto days = app::config_scalar(config, "privacy.keep_message_days");
    if (days.kind != app::ConfigScalar::Kind::Integer) return 0;
    const auto n = days.integer;
    if (n <= 0) return 0;
    const auto dropped = drop_old_message_texts(static_cast<int>(std::min<std::int64_t>(n, 100000)));
    if (dropped > 0) ZK_LOG_INFO("Удалены тексты сообщений старше {} дн.: {}", n, dropped);
    return dropped;
}

std::optional<PersonCard> person_card(const std::filesystem::path& file, std::int64_t user_id) {
    Connection db = Connection::open_view(file);
    PersonCard card;
    {
        auto st = db.prepare(
            "SELECT username, full_name, status, note, manual_score, manual_reason FROM persons"
            " WHERE telegram_user_id = ?");
        st.bind(1, user_id);
        if (!st.step()) return std::nullopt;
        card.user_id = user_id;
        const auto name = st.text(1);
        card.name = detail::all_blank(name) ? "Без имени" : name;
        card.username = st.is_null(0) || st.text(0).empty() ? "—" : "@" + st.text(0);
        card.status = st.text(2);
        card.status_label = person_status_label(card.status);
        card.note = st.text(3);
        card.manual_score = st.opt_int64(4);
        card.manual_reason = st.text(5);
    }
    {
        auto st = db.prepare(
            "SELECT username FROM person_usernames WHERE telegram_user_id = ? ORDER BY last_seen_at DESC, "
            "username");
        st.bind(1, user_id);
        while (st.step()) card.usernames.push_back("@" + st.text(0));
    }
    std::map<std::int64_t, std::string> run_titles;
    {
        auto st = db.prepare(
            "SELECT DISTINCT r.id, r.name, r.keywords_json FROM leads l JOIN search_runs r ON r.id = l.run_id"
            " WHERE l.telegram_user_id = ?");
        st.bind(1, user_id);
        while (st.step())
            run_titles[st.int64(0)] = run_title(st.text(1), detail::parse_keywords(st.opt_text(2)));
    }
    {
        auto st =
            db.prepare("SELECT " + detail::lead_columns(db) +
                       " FROM leads WHERE telegram_user_id = ? ORDER BY COALESCE(NULLIF(created_at, ''),"
                       " updated_at) DESC, id DESC");
        st.bind(1, user_id);
        detail::TextBuffer text;
        std::string scratch;
        const auto today = detail::local_today();
        std::set<std::int64_t> runs;
        while (st.step()) {
            const auto row = detail::row_view(st);
            const auto shown = detail::show(row, text, scratch, today);
            PersonEvidence e;
            e.lead_id = row.id;
            e.run_id = row.run_id;
            if (row.run_id) {
                if (auto it = run_titles.find(*row.run_id); it != run_titles.end()) e.run_title = it->second;
                if (runs.insert(*row.run_id).second) card.runs.push_back(*row.run_id);
            }
            e.channel.assign(row.channel.value_or(""));
            if (row.channel_username && !row.channel_username->empty())
                e.channel_username = "@" + std::string(*row.channel_username);
            e.post_id = row.post_id;
            const std::string_view created = row.created.value_or("");
            e.stored_time.assign(created.empty() ? row.updated.value_or("") : created);
            e.time = detail::absolute_time(e.stored_time);
            e.source_label = detail::source_label_text(row.source);
            e.text.assign(row.message.value_or(""));
            e.score = row.score;
            e.reason.assign(detail::TextBuffer::view(shown.reason));
            e.link.assign(detail::TextBuffer::view(shown.link));
            card.evidence.push_back(std::move(e));
        }
    }
    {
        auto st = db.prepare(
            "SELECT at, kind, value FROM person_events WHERE telegram_user_id = ? ORDER BY at DESC, id DESC");
        st.bind(1, user_id);
        while (st.step()) {
            PersonEvent ev;
            ev.stored_time = st.text(0);
            ev.time = detail::absolute_time(ev.stored_time);
            ev.text = event_text(st.text(1), st.opt_text(2));
            card.events.push_back(std::move(ev));
        }
    }
    return card;
}

std::vector<PersonRow> list_persons(const std::filesystem::path& file, const std::string& status) {
    Connection db = Connection::open_view(file);
    std::string sql =
        "SELECT p.telegram_user_id, p.full_name, p.username, p.status, p.note,"
        " COALESCE(p.manual_score, (SELECT MAX(score) FROM leads l WHERE l.telegram_user_id = "
        "p.telegram_user_id)),"
        " (SELECT COUNT(*) FROM leads l WHERE l.telegram_user_id = p.telegram_user_id), p.last_seen_at"
        " FROM persons p";
    if (!status.empty()) sql += " WHERE p.status = ?";
    sql += " ORDER BY p.last_seen_at DESC, p.telegram_user_id";
    auto st = db.prepare(sql);
    if (!status.empty()) st.bind(1, status);
    std::vector<PersonRow> out;
    while (st.step()) {
        PersonRow r;
        r.user_id = st.int64(0);
        const auto name = st.text(1);
        r.name = detail::all_blank(name) ? "Без имени" : name;
        r.username = st.is_null(2) || st.text(2).empty() ? "—" : "@" + st.text(2);
        r.status = st.text(3);
        r.status_label = person_status_label(r.status);
        r.note = st.text(4);
        r.score = st.whole_number(5);
        r.leads = st.int64(6);
        r.last_seen = detail::absolute_time(st.text(7));
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<std::pair<PersonStatus, std::int64_t>> person_status_counts(const std::filesystem::path& file) {
    // The dashboard's one-shot process reads this: no map of the file, and
    // the decided few come from their partial index, so a million people
    // undecided cost one count instead of a grouping of every row.
    Connection db = Connection::open_view(file, false);
    std::map<std::string, std::int64_t> counts;
    if (db.has_table("persons")) {
        auto total = db.prepare("SELECT COUNT(*) FROM persons");
        std::int64_t undecided = total.step() ? total.int64(0) : 0;
        auto st = db.prepare("SELECT status, COUNT(*) FROM persons WHERE status <> 'new' GROUP BY status");
        while (st.step()) {
            // A status this version does not know counts as undecided.
            if (!is_person_status(st.text(0))) continue;
            counts[st.text(0)] += st.int64(1);
            undecided -= st.int64(1);
        }
        counts[PERSON_NEW] += undecided;
    }
    std::vector<std::pair<PersonStatus, std::int64_t>> out;
    for (const auto& s : STATUSES) out.emplace_back(s, counts[s.key]);
    return out;
}

}  // namespace store
