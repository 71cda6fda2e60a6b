#include "store/db.h"

#include "base/paths.h"

#include "base/log.h"
#include "base/time.h"
#include "store/lead_status_counts.h"
#include "store/persons.h"
#include "store/run_lead_counts.h"
#include "store/runs.h"

#include <sqlite3.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace store {

// The connection factory of one database file. Idle connections are kept for
// reuse so that a unit of work costs a BEGIN, not an open; a connection is
// only ever used by one Session at a time.
class Database {
  public:
    explicit Database(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }

    std::unique_ptr<Connection> acquire() {
        {
            std::lock_guard lock(mutex_);
            if (!idle_.empty()) {
                auto c = std::move(idle_.back());
                idle_.pop_back();
                return c;
            }
        }
        auto c = std::make_unique<Connection>(Connection::open(path_));
        // WAL (set once by init_db) keeps readers off the writers' backs; with
        // it, NORMAL syncs at checkpoints instead of every commit, and a crash
        // can lose at most the last commits, never corrupt the file.
        c->exec("PRAGMA synchronous=NORMAL");
        // Every checkpoint syncs the file; a run writes one small transaction
        // per lead, and checkpointing every 1000 pages (the default) made those
        // syncs the main cost of storing leads. 10000 pages is a 40 MB log at most.
        c->exec("PRAGMA wal_autocheckpoint=10000");
        return c;
    }

    void release(std::unique_ptr<Connection> c) {
        if (!c || c->in_transaction()) return;  // a broken unit of work: drop the connection
        std::lock_guard lock(mutex_);
        if (idle_.size() < MAX_IDLE) idle_.push_back(std::move(c));
    }

  private:
    static constexpr std::size_t MAX_IDLE = 8;  // run thread + qualification pool + views
    std::filesystem::path path_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

namespace {

std::mutex g_mutex;
std::shared_ptr<Database> g_db;

std::shared_ptr<Database> current() {
    std::lock_guard lock(g_mutex);
    return g_db;
}

const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS chats (
    id INTEGER NOT NULL PRIMARY KEY,
    telegram_id BIGINT NOT NULL UNIQUE,
    title VARCHAR(255),
    username VARCHAR(255),
    category VARCHAR(100),
    chat_type VARCHAR(50),
    members_count INTEGER,
    is_active BOOLEAN,
    added_by VARCHAR(50),
    discovery_keywords TEXT,
    last_discovered_at DATETIME,
    last_parsed_at DATETIME,
    created_at DATETIME
);
CREATE TABLE IF NOT EXISTS search_runs (
    id INTEGER NOT NULL PRIMARY KEY,
    name VARCHAR(255),
    started_at DATETIME,
    finished_at DATETIME,
    status VARCHAR(50),
    keywords_json TEXT,
    sources_found INTEGER,
    leads_found INTEGER,
    leads_checked INTEGER,
    leads_qualified INTEGER,
    error_message TEXT,
    run_state TEXT
);
CREATE TABLE IF NOT EXISTS leads (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    telegram_user_id BIGINT NOT NULL,
    username VARCHAR(255),
    full_name VARCHAR(255),
    chat_id INTEGER REFERENCES chats (id),
    run_id INTEGER REFERENCES search_runs (id),
    source VARCHAR(50),
    message_text TEXT NOT NULL,
    message_context TEXT,
    score INTEGER,
    pain_points TEXT,
    niche VARCHAR(100),
    is_business_owner BOOLEAN,
    ai_reasoning TEXT,
    analysis_version INTEGER,
    status VARCHAR(50),
    created_at DATETIME,
    updated_at DATETIME,
    CONSTRAINT uq_run_user_chat_source UNIQUE (run_id, telegram_user_id, chat_id, source)
);
CREATE TABLE IF NOT EXISTS parse_sessions (
    id INTEGER NOT NULL PRIMARY KEY,
    chat_id INTEGER REFERENCES chats (id),
    run_id INTEGER REFERENCES search_runs (id),
    started_at DATETIME,
    finished_at DATETIME,
    messages_parsed INTEGER,
    leads_found INTEGER,
    status VARCHAR(50)
);
CREATE TABLE IF NOT EXISTS run_description_checks (
    run_id INTEGER NOT NULL REFERENCES search_runs (id),
    chat_id INTEGER NOT NULL REFERENCES chats (id),
    checked_at DATETIME,
    PRIMARY KEY (run_id, chat_id)
);
CREATE TABLE IF NOT EXISTS run_sources (
    id INTEGER NOT NULL PRIMARY KEY,
    run_id INTEGER NOT NULL REFERENCES search_runs (id),
    chat_id INTEGER REFERENCES chats (id),
    telegram_id BIGINT NOT NULL,
    title TEXT,
    username TEXT,
    reason VARCHAR(50) NOT NULL,
    detail TEXT,
    posts INTEGER,
    comments INTEGER,
    people INTEGER,
    leads INTEGER,
    recorded_at DATETIME,
    UNIQUE (run_id, telegram_id)
);
CREATE TABLE IF NOT EXISTS run_search_units (
    id INTEGER NOT NULL PRIMARY KEY,
    run_id INTEGER NOT NULL REFERENCES search_runs (id),
    unit TEXT NOT NULL,
    kind VARCHAR(20),
    found INTEGER,
    kept INTEGER,
    dropped INTEGER,
    UNIQUE (run_id, unit)
);
CREATE TABLE IF NOT EXISTS run_plans (
    run_id INTEGER NOT NULL PRIMARY KEY REFERENCES search_runs (id),
    keywords_key TEXT,
    plan_json TEXT,
    actual_json TEXT
);
CREATE TABLE IF NOT EXISTS blacklist (
    id INTEGER NOT NULL PRIMARY KEY,
    username VARCHAR(255) NOT NULL UNIQUE,
    reason VARCHAR(255),
    added_at DATETIME
);
)sql";

// Lookups that must stay fast with a million leads: the per-run and run-less
// duplicate checks of create_lead, the reuse of an earlier analysis, the run
// counters and the purge of a run. NOCASE matches Telegram usernames (ASCII)
// ignoring case, as the per-run username check needs.
const char* const INDEXES = R"sql(
CREATE INDEX IF NOT EXISTS ix_leads_user_chat_source ON leads (telegram_user_id, chat_id, source);
CREATE INDEX IF NOT EXISTS ix_leads_run_username ON leads (run_id, username COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS ix_leads_run_score ON leads (run_id, score);
CREATE INDEX IF NOT EXISTS ix_leads_run_chat_score ON leads (run_id, chat_id, score);
CREATE INDEX IF NOT EXISTS ix_leads_status_score ON leads (status, score);
CREATE INDEX IF NOT EXISTS ix_parse_sessions_run ON parse_sessions (run_id);
CREATE INDEX IF NOT EXISTS ix_leads_updated_at_missing ON leads (id) WHERE updated_at IS NULL;
)sql";

// The rebuilt table; the copy, the drop and the rename follow in
// move_dedup_to_run, after the columns the program does not know are added.
const char* const LEADS_REBUILD = R"sql(
CREATE TABLE leads_new (
    id INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
    telegram_user_id BIGINT NOT NULL,
    username VARCHAR(255),
    full_name VARCHAR(255),
    chat_id INTEGER REFERENCES chats (id),
    run_id INTEGER REFERENCES search_runs (id),
    source VARCHAR(50),
    message_text TEXT NOT NULL,
    message_context TEXT,
    score INTEGER,
    pain_points TEXT,
    niche VARCHAR(100),
    is_business_owner BOOLEAN,
    ai_reasoning TEXT,
    analysis_version INTEGER,
    status VARCHAR(50),
    created_at DATETIME,
    updated_at DATETIME,
    CONSTRAINT uq_run_user_chat_source UNIQUE (run_id, telegram_user_id, chat_id, source)
);
)sql";

std::vector<std::string> table_columns(Connection& c, const std::string& table) {
    auto st = c.prepare("SELECT name FROM pragma_table_info(?)");
    st.bind(1, table);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

// A column name as an SQL identifier; names read from the file are outside input.
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (char ch : name) {
        out += ch;
        if (ch == '"') out += '"';
    }
    return out + "\"";
}

bool table_has(Connection& c, const std::string& table, const std::string& column) {
    for (const auto& name : table_columns(c, table))
        if (name == column) return true;
    return false;
}

// Each column with its declared type; a type that is not plain words,
// digits and a bracketed size is left out (SQLite takes a column without one).
std::vector<std::pair<std::string, std::string>> table_column_types(Connection& c, const std::string& table) {
    auto st = c.prepare("SELECT name, type FROM pragma_table_info(?)");
    st.bind(1, table);
    std::vector<std::pair<std::string, std::string>> out;
    while (st.step()) {
        std::string type = st.is_null(1) ? "" : st.text(1);
        for (char ch : type) {
            const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                               (ch >= '0' && ch <= '9') || ch == ' ' || ch == '(' || ch == ')' || ch == ',' ||
                               ch == '_';
            if (!plain) {
                type.clear();
                break;
            }
        }
        out.emplace_back(st.text(0), type);
    }
    return out;
}

// Table, column and type are our own constants, never outside input.
void add_column_if_missing(Connection& c, const std::string& table, const std::string& column,
                           const std::string& type) {
    for (const auto& name : table_columns(c, table))
        if (name == column) return;
    c.exec("ALTER TABLE " + table + " ADD COLUMN " + column + " " + type);
}

std::vector<std::vector<std::string>> unique_indexes(Connection& c, const std::string& table) {
    std::vector<std::string> names;
    {
        auto st = c.prepare("SELECT name, \"unique\" FROM pragma_index_list(?)");
        st.bind(1, table);
        while (st.step())
            if (st.int64(1) != 0) names.push_back(st.text(0));
    }
    std::vector<std::vector<std::string>> out;
    for (const auto& n : names) {
        auto st = c.prepare("SELECT name FROM pragma_index_info(?) ORDER BY seqno");
        st.bind(1, n);
        std::vector<std::string> cols;
        while (st.step()) cols.push_back(st.text(0));
        out.push_back(std::move(cols));
    }
    return out;
}

// Every table with the columns a migration adds to it.
const std::pair<const char*, std::vector<const char*>> MIGRATED_COLUMNS[] = {
    {"chats", {"discovery_keywords", "last_discovered_at"}},
    {"leads", {"run_id", "updated_at", "analysis_version"}},
    {"parse_sessions", {"run_id", "posts_read"}},
    {"search_runs", {"name", "run_state"}},
    {"run_description_checks", {}},
    {"run_sources", {}},
    {"run_search_units", {}},
    {"run_plans", {}},
    {"blacklist", {}},
};

std::vector<std::string> index_names() {
    std::vector<std::string> names;
    const std::string text = INDEXES;
    const std::string marker = "IF NOT EXISTS ";
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        at += marker.size();
        names.push_back(text.substr(at, text.find(' ', at) - at));
    }
    return names;
}

// True when creating the schema and migrating would change nothing: every
// table, column, index and the kept run counts are there, lead uniqueness is
// per run, no old data lacks its run and no lead lacks its change time. Needs only a read
// transaction, so a start beside a busy writer does not wait for its lock.
bool schema_current(Connection& c) {
    for (const auto& [table, added] : MIGRATED_COLUMNS) {
        const auto present = table_columns(c, table);
        if (present.empty()) return false;
        for (const char* column : added)
            if (std::find(present.begin(), present.end(), column) == present.end()) return false;
    }
    const std::vector<std::string> per_run{"run_id", "telegram_user_id", "chat_id", "source"};
    const std::vector<std::string> old_rule{"telegram_user_id", "chat_id", "source"};
    bool has_per_run = false, has_old = false;
    for (const auto& cols : unique_indexes(c, "leads")) {
        has_per_run = has_per_run || cols == per_run;
        has_old = has_old || cols == old_rule;
    }
    if (has_old && !has_per_run) return false;
    for (const auto& name : index_names())
        if (c.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = ?", name) == 0)
            return false;
    if (!run_lead_counts_kept(c) || !lead_status_counts_kept(c) || !persons_kept(c)) return false;
    if (c.scalar_int("SELECT COUNT(*) FROM search_runs") == 0 &&
        c.scalar_int("SELECT EXISTS (SELECT 1 FROM leads) OR EXISTS (SELECT 1 FROM parse_sessions)") != 0)
        return false;
    return c.scalar_int(
               "SELECT EXISTS (SELECT 1 FROM leads WHERE updated_at IS NULL AND created_at IS NOT NULL)") ==
           0;
}

void move_dedup_to_run(Connection& c) {
    const std::vector<std::string> per_run{"run_id", "telegram_user_id", "chat_id", "source"};
    const std::vector<std::string> old_rule{"telegram_user_id", "chat_id", "source"};
    bool has_old = false;
    for (const auto& cols : unique_indexes(c, "leads")) {
        if (cols == per_run) return;
        if (cols == old_rule) has_old = true;
    }
    if (!has_old) return;
    // Foreign-key enforcement is off on our connections (and PRAGMA
    // foreign_keys cannot change inside a transaction), so dropping the old
    // table cannot trip references to it.
    c.exec(LEADS_REBUILD);
    // Columns a user or a later version added travel along with their values.
    std::string columns;
    for (const auto& name : table_columns(c, "leads_new"))
        columns += (columns.empty() ? "" : ", ") + quoted(name);
    for (const auto& [name, type] : table_column_types(c, "leads")) {
        if (!table_has(c, "leads_new", name)) {
            c.exec("ALTER TABLE leads_new ADD COLUMN " + quoted(name) + (type.empty() ? "" : " " + type));
            columns += ", " + quoted(name);
        }
    }
    c.exec("INSERT INTO leads_new (" + columns + ") SELECT " + columns + " FROM leads");
    c.exec("DROP TABLE leads");
    c.exec("ALTER TABLE leads_new RENAME TO leads");
    ZK_LOG_INFO("Уникальность лидов перенесена на запуск поиска");
}

void create_legacy_run(Connection& c) {
    if (c.scalar_int("SELECT COUNT(*) FROM search_runs") > 0) return;
    const auto leads = c.scalar_int("SELECT COUNT(*) FROM leads");
    const auto sessions = c.scalar_int("SELECT COUNT(*) FROM parse_sessions");
    if (leads == 0 && sessions == 0) return;
    std::string started = base::now_local_seconds();
    std::string finished = started;
    {
        auto st = c.prepare("SELECT MIN(created_at), MAX(created_at) FROM leads");
        if (st.step()) {
            if (!st.is_null(0)) started = st.text(0);
            if (!st.is_null(1)) finished = st.text(1);
        }
    }
    c.execute(
        "INSERT INTO search_runs (name, started_at, finished_at, status, keywords_json, sources_found, "
        "leads_found,"
        " leads_checked, leads_qualified, error_message) VALUES (NULL, ?, ?, 'completed', '[]', 0, 0, 0, 0, "
        "NULL)",
        started, finished);
    const auto run_id = c.last_insert_rowid();
    c.execute("UPDATE leads SET run_id = ? WHERE run_id IS NULL", run_id);
    c.execute("UPDATE parse_sessions SET run_id = ? WHERE run_id IS NULL", run_id);
    _refresh_run_counts(c, run_id);
    ZK_LOG_INFO("Создан запуск поиска для старых данных: {}", run_id);
}

// The store's own open failure already begins with this text; it is said once.
const std::string OPEN_FAILURE = "не удалось открыть базу данных ";

std::string describe_open_failure(const std::filesystem::path& path, const StoreError& e) {
    if (e.code() == SQLITE_NOTADB)
        return "Файл " + base::path_text(path) + " не является базой данных SQLite или повреждён";
    std::string detail = e.what();
    const std::string own = OPEN_FAILURE + base::path_text(path) + ": ";
    if (detail.rfind(own, 0) == 0) detail.erase(0, own.size());
    if (e.busy()) return "База данных " + base::path_text(path) + " занята другим процессом: " + detail;
    return "Не удалось открыть базу данных " + base::path_text(path) + ": " + detail;
}

}  // namespace

void create_schema(Connection& conn) {
    conn.exec(SCHEMA);
}

void migrate_connection(Connection& c) {
    add_column_if_missing(c, "leads", "run_id", "INTEGER");
    add_column_if_missing(c, "leads", "updated_at", "DATETIME");
    // The back-fill runs on every start; the partial index holds only rows
    // still missing the time, so on a large database it costs nothing.
    c.exec("CREATE INDEX IF NOT EXISTS ix_leads_updated_at_missing ON leads (id) WHERE updated_at IS NULL");
    c.exec("UPDATE leads SET updated_at = created_at WHERE updated_at IS NULL AND created_at IS NOT NULL");
    add_column_if_missing(c, "leads", "analysis_version", "INTEGER");
    add_column_if_missing(c, "chats", "discovery_keywords", "TEXT");
    add_column_if_missing(c, "chats", "last_discovered_at", "DATETIME");
    add_column_if_missing(c, "parse_sessions", "run_id", "INTEGER");
    add_column_if_missing(c, "parse_sessions", "posts_read", "INTEGER");
    add_column_if_missing(c, "search_runs", "name", "VARCHAR(255)");
    add_column_if_missing(c, "search_runs", "run_state", "TEXT");
    move_dedup_to_run(c);
    create_legacy_run(c);
    c.exec(INDEXES);
    ensure_run_lead_counts(c);
    ensure_lead_status_counts(c);
    ensure_persons(c);
}

namespace {

// Schema, migration and indexes in one transaction on one connection: either
// the file ends up at the current schema or it is left exactly as it was.
void prepare_database(Database& db) {
    auto conn = db.acquire();
    // Most starts find the file current: they look without the write lock,
    // so a read command works while another process writes.
    conn->exec("BEGIN");
    bool current = false;
    try {
        current = schema_current(*conn);
        conn->exec("COMMIT");
    } catch (...) {
        if (conn->in_transaction()) {
            try {
                conn->exec("ROLLBACK");
            } catch (const StoreError&) {
            }
        }
        throw;
    }
    if (current) {
        db.release(std::move(conn));
        return;
    }
    conn->exec("BEGIN IMMEDIATE");
    try {
        create_schema(*conn);
        migrate_connection(*conn);
        conn->exec("COMMIT");
    } catch (...) {
        if (conn->in_transaction()) {
            try {
                conn->exec("ROLLBACK");
            } catch (const StoreError&) {
            }
        }
        throw;
    }
    db.release(std::move(conn));
}

}  // namespace

std::shared_ptr<Database> init_db(const std::filesystem::path& path) {
    auto db = std::make_shared<Database>(path);
    try {
        auto conn = Connection::open(path);
        // Reading the journal mode is the first access to the file: a file
        // that is not a database fails here, before anything is written.
        auto st = conn.prepare("PRAGMA journal_mode=WAL");
        st.step();
    } catch (const StoreError& e) {
        const auto msg = describe_open_failure(path, e);
        ZK_LOG_ERROR("{}", msg);
        throw StoreError(msg, e.code());
    }
    try {
        prepare_database(*db);
    } catch (const StoreError& e) {
        const auto msg =
            e.busy() ? describe_open_failure(path, e)
                     : "Не удалось обновить схему базы данных " + base::path_text(path) + ": " + e.what();
        ZK_LOG_ERROR("{}", msg);
        throw StoreError(msg, e.code());
    }
    {
        std::lock_guard lock(g_mutex);
        g_db = db;
    }
    ZK_LOG_INFO("База данных инициализирована: {}", base::path_text(path));
    return db;
}

std::filesystem::path backup_database(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::string stamp = base::now_local_seconds();
    for (auto& ch : stamp) {
        if (ch == ' ') ch = '_';
        if (ch == ':') ch = '-';
    }
    std::error_code ec;
    const auto folder = fs::absolute(path, ec).parent_path();
    const auto stem = path.stem().string();
    fs::path copy;
    for (int n = 1;; ++n) {
        const std::string suffix = n == 1 ? "" : "-" + std::to_string(n);
        copy = folder / fs::u8path(stem + "-backup-" + stamp + suffix + path.extension().string());
        if (!fs::exists(copy, ec)) break;
    }
    try {
        // VACUUM INTO reads one snapshot, so a copy taken beside a writer is
        // still a whole database (WAL content included).
        auto conn = Connection::open(path, Connection::Mode::ReadWriteExisting);
        conn.execute("VACUUM INTO ?", copy.string());
    } catch (const StoreError& e) {
        fs::remove(copy, ec);
        const std::string msg = "Не удалось сохранить копию базы " + copy.string() + ": " + e.what();
        ZK_LOG_ERROR("{}", msg);
        throw StoreError(msg, e.code());
    }
    fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    return copy;
}

void migrate_db() {
    auto db = current();
    if (!db) return;
    prepare_database(*db);
}

Session::Session(std::shared_ptr<Database> db, std::unique_ptr<Connection> conn, TxMode mode)
    : db_(std::move(db)), conn_(std::move(conn)) {
    conn_->exec(mode == TxMode::Write ? "BEGIN IMMEDIATE" : "BEGIN");
    open_ = true;
}

Session::Session(Session&& other) noexcept
    : db_(std::move(other.db_)), conn_(std::move(other.conn_)), open_(std::exchange(other.open_, false)) {}

Session::~Session() {
    if (!conn_) return;
    if (open_) {
        try {
            conn_->exec("ROLLBACK");
        } catch (const StoreError&) {
            conn_.reset();  // state unknown: never hand this connection out again
            return;
        }
    }
    db_->release(std::move(conn_));
}

void Session::commit() {
    if (!open_) return;
    conn_->exec("COMMIT");
    open_ = false;
}

void Session::rollback() {
    if (!open_) return;
    open_ = false;
    conn_->exec("ROLLBACK");
}

Session get_session(TxMode mode) {
    auto db = current();
    if (!db) throw StoreError("База данных не инициализирована. Вызовите init_db()");
    auto conn = db->acquire();
    return Session(db, std::move(conn), mode);
}

std::optional<std::filesystem::path> current_db_path() {
    auto db = current();
    if (!db) return std::nullopt;
    return db->path();
}

Connection open_read_only() {
    auto db = current();
    if (!db) throw StoreError("База данных не инициализирована. Вызовите init_db()");
    return Connection::open(db->path(), Connection::Mode::ReadOnly);
}

}  // namespace store
