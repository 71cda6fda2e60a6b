#include "mtproto/session_file/session_file.h"

#include "base/file_modes.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/time.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace mtproto {

namespace {

// Long enough for the other process's short transaction, short enough that a
// stuck writer surfaces as an error instead of a hang.
constexpr int BUSY_TIMEOUT_MS = 5000;
// 2: server_state and future_salts; 3: account_limits. An older file simply
// has none of them yet.
constexpr int SCHEMA_VERSION = 3;
constexpr const char* LIMITS_ROW = "flood";

const char* const SCHEMA_SQL = R"sql(
CREATE TABLE IF NOT EXISTS sessions(
    dc_id INTEGER PRIMARY KEY, api_id INTEGER, test_mode INTEGER,
    auth_key BLOB, date INTEGER, user_id INTEGER, is_bot INTEGER);
CREATE TABLE IF NOT EXISTS auth_keys(dc_id INTEGER PRIMARY KEY, auth_key BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS peers(
    family INTEGER NOT NULL, id INTEGER NOT NULL, access_hash INTEGER NOT NULL,
    kind TEXT NOT NULL, username TEXT, min INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY(family, id));
CREATE INDEX IF NOT EXISTS peers_username ON peers(username COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS dc_addresses(dc_id INTEGER PRIMARY KEY, host TEXT NOT NULL, port INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS version(number INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS server_state(
    dc_id INTEGER PRIMARY KEY, server_salt INTEGER NOT NULL, time_offset INTEGER);
CREATE TABLE IF NOT EXISTS future_salts(
    dc_id INTEGER NOT NULL, valid_since INTEGER NOT NULL, valid_until INTEGER NOT NULL, salt INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS account_limits(name TEXT PRIMARY KEY, value TEXT NOT NULL);
)sql";

// sqlite3_close_v2 tolerates statements that are still open and delays the real close until they
// are finalized, so the order of destruction cannot leak the connection.
struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtCloser {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// The handle is null when SQLite could not even allocate it, and then there is no error text to
// ask for. The message is copied into the exception before unwinding closes the connection.
[[noreturn]] void fail(sqlite3* db, const std::string& what) {
    throw SessionFileError(what + ": " + (db ? sqlite3_errmsg(db) : "недостаточно памяти"));
}

// Accepts several statements separated by semicolons, as SCHEMA_SQL and the deletes in
// save_session need. It takes no parameters, so values go through prepare and the bind calls
// instead.
void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        // SQLite allocates err, so the text is copied first and the buffer freed before the throw.
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw SessionFileError(std::string("session file: ") + msg);
    }
}

// The -1 makes SQLite read up to the terminating zero, so sql must be a C string. Only its first
// statement would be compiled.
Stmt prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fail(db, "session file: prepare");
    return Stmt(s);
}

// Runs a statement that yields no rows and makes it ready for the next turn of a loop. Clearing
// the bindings sets each parameter back to NULL, so a value from one row cannot carry over into
// the next.
void step_done(sqlite3* db, sqlite3_stmt* s) {
    if (sqlite3_step(s) != SQLITE_DONE) fail(db, "session file: write");
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
}

void bind_text(sqlite3_stmt* s, int i, std::string_view v) {
    // The length is passed because a string_view need not end in a zero. SQLITE_TRANSIENT makes
    // SQLite take its own copy, so v may go away before the statement is stepped.
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string column_text(sqlite3_stmt* s, int i) {
    // The text is fetched before its length: sqlite3_column_text may convert the value, and
    // sqlite3_column_bytes then reports the size of the converted form. NULL comes back as an
    // empty string, which is how a peer without a username is read.
    const auto* p = sqlite3_column_text(s, i);
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
             : std::string();
}

// SQLite gives a null pointer for NULL and also for a blob of zero length, so both become an empty
// vector. The bytes are copied since the column's memory is valid only until the next step, reset
// or finalize.
std::vector<std::uint8_t> column_blob(sqlite3_stmt* s, int i) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, i));
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, i));
    return p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>();
}

// Creates the file owner-only before SQLite touches it: SQLite would create it
// with the process umask, and the key would be world-readable for a moment.
void create_private_file(const std::filesystem::path& path) {
    try {
        base::make_owner_only(path);
    } catch (const std::system_error& e) {
        throw SessionFileError("Не удалось создать файл сессии " + base::path_text(path) + ": " +
                               base::fs_failure_reason(e.code()));
    }
}

// Holds a write transaction for its own lifetime. Declare it after the Db and before the
// statements, so that they are finalized before the rollback and the connection outlives both.
class Transaction {
  public:
    // IMMEDIATE takes the write lock at once, so waiting for another writer happens here under the
    // busy timeout. It also keeps the stored rows from changing between the read and the write in
    // save_peers.
    explicit Transaction(sqlite3* db) : db_(db) { exec(db_, "BEGIN IMMEDIATE"); }
    void commit() {
        exec(db_, "COMMIT");
        // Set only after COMMIT succeeded. If COMMIT throws, the destructor still rolls back.
        done_ = true;
    }
    ~Transaction() {
        // Calls SQLite directly and ignores the result, because exec could throw while another
        // exception is already unwinding the stack, which would end the process.
        if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

  private:
    sqlite3* db_;
    bool done_ = false;
};

Db open_db(const std::filesystem::path& path) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(base::path_text(path).c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) fail(raw, "session file: cannot open " + base::path_text(path));
    sqlite3_busy_timeout(raw, BUSY_TIMEOUT_MS);
    return db;
}

bool same_username(std::string_view a, std::string_view b) {
    return a.size() == b.size() && sqlite3_strnicmp(a.data(), b.data(), static_cast<int>(a.size())) == 0;
}

// Reads columns by position: id, access_hash, kind, username, min. The SELECTs in save_peers,
// find_peer and find_peer_by_username must keep that order.
PeerRecord read_peer(sqlite3_stmt* s) {
    PeerRecord p;
    p.id = sqlite3_column_int64(s, 0);
    p.access_hash = sqlite3_column_int64(s, 1);
    // A kind name that is not recognised is read as user, so such a row still loads.
    p.kind = peer_kind_from_name(column_text(s, 2)).value_or(PeerKind::user);
    p.username = column_text(s, 3);
    p.min = sqlite3_column_int(s, 4) != 0;
    return p;
}

}  // namespace

std::filesystem::path session_file_path(const std::filesystem::path& dir, std::string_view name) {
    return dir / (std::string(name) + ".session");
}

SessionFile::SessionFile(std::filesystem::path path)
    : path_(std::move(path)), last_flush_(std::chrono::steady_clock::now()) {
    std::error_code ec;
    if (!std::filesystem::exists(path_, ec)) create_private_file(path_);
    Db db = open_db(path_);
    Transaction tx(db.get());
    exec(db.get(), SCHEMA_SQL);
    auto count = prepare(db.get(), "SELECT COUNT(*) FROM version");
    if (sqlite3_step(count.get()) == SQLITE_ROW && sqlite3_column_int(count.get(), 0) == 0) {
        auto ins = prepare(db.get(), "INSERT INTO version(number) VALUES(?)");
        sqlite3_bind_int(ins.get(), 1, SCHEMA_VERSION);
        step_done(db.get(), ins.get());
    } else {
        auto up = prepare(db.get(), "UPDATE version SET number = ? WHERE number < ?");
        sqlite3_bind_int(up.get(), 1, SCHEMA_VERSION);
        sqlite3_bind_int(up.get(), 2, SCHEMA_VERSION);
        step_done(db.get(), up.get());
    }
    tx.commit();
    // An older file made by someone else's umask is tightened too.
    create_private_file(path_);
}

// A file without a sessions row gives a StoredSession with its default fields, plus whatever keys
// the other tables hold.
StoredSession SessionFile::load_session() {
    Db db = open_db(path_);
    StoredSession out;
    auto s = prepare(
        db.get(), "SELECT dc_id, api_id, test_mode, auth_key, date, user_id, is_bot FROM sessions LIMIT 1");
    if (sqlite3_step(s.get()) == SQLITE_ROW) {
        out.home_dc = sqlite3_column_int(s.get(), 0);
        out.api_id = sqlite3_column_int(s.get(), 1);
        out.test_mode = sqlite3_column_int(s.get(), 2) != 0;
        auto key = column_blob(s.get(), 3);
        if (!key.empty()) out.auth_keys[out.home_dc] = std::move(key);
        out.date = sqlite3_column_int64(s.get(), 4);
        // NULL leaves user_id unset. Without the type check SQLite would turn NULL into 0, and a
        // session that never signed in would seem to have a user.
        if (sqlite3_column_type(s.get(), 5) != SQLITE_NULL) out.user_id = sqlite3_column_int64(s.get(), 5);
        out.is_bot = sqlite3_column_int(s.get(), 6) != 0;
    }
    auto k = prepare(db.get(), "SELECT dc_id, auth_key FROM auth_keys");
    while (sqlite3_step(k.get()) == SQLITE_ROW) {
        int dc = sqlite3_column_int(k.get(), 0);
        // The key in the sessions row wins for the home DC. With home DC 2 and keys for 2 in both
        // tables, the one from auth_keys is ignored; it is taken only if the sessions row had
        // none.
        if (dc != out.home_dc || !out.auth_keys.count(dc)) out.auth_keys[dc] = column_blob(k.get(), 1);
    }
    auto st = prepare(db.get(), "SELECT dc_id, server_salt, time_offset FROM server_state");
    while (sqlite3_step(st.get()) == SQLITE_ROW) {
        DcServerState& state = out.server_state[sqlite3_column_int(st.get(), 0)];
        state.server_salt = sqlite3_column_int64(st.get(), 1);
        // An unknown clock offset stays unset, which differs from a known offset of 0.
        if (sqlite3_column_type(st.get(), 2) != SQLITE_NULL)
            state.time_offset = sqlite3_column_int64(st.get(), 2);
    }
    auto fs =
        prepare(db.get(),
                "SELECT dc_id, valid_since, valid_until, salt FROM future_salts ORDER BY dc_id, valid_since");
    while (sqlite3_step(fs.get()) == SQLITE_ROW) {
        // Uses find and not the index operator, so salts without a server_state row do not create
        // a state with a default salt. The ORDER BY leaves each DC's list sorted by valid_since.
        auto it = out.server_state.find(sqlite3_column_int(fs.get(), 0));
        if (it == out.server_state.end()) continue;
        it->second.future_salts.push_back({sqlite3_column_int(fs.get(), 1), sqlite3_column_int(fs.get(), 2),
                                           sqlite3_column_int64(fs.get(), 3)});
    }
    // State of a DC whose key is gone belongs to that key.
    std::erase_if(out.server_state, [&](const auto& e) { return !out.auth_keys.count(e.first); });
    return out;
}

// Replaces the whole stored session: a DC missing from the argument loses its key, state and
// salts. Peers and DC addresses are left as they are.
void SessionFile::save_session(const StoredSession& session) {
    Db db = open_db(path_);
    Transaction tx(db.get());
    exec(db.get(),
         "DELETE FROM sessions; DELETE FROM auth_keys; DELETE FROM server_state; DELETE FROM future_salts;");
    // A home DC of 0 writes no sessions row, and load_session then returns the defaults for its
    // fields.
    if (session.home_dc != 0) {
        auto s = prepare(db.get(),
                         "INSERT INTO sessions(dc_id, api_id, test_mode, auth_key, date, user_id, is_bot) "
                         "VALUES(?, ?, ?, ?, ?, ?, ?)");
        sqlite3_bind_int(s.get(), 1, session.home_dc);
        sqlite3_bind_int(s.get(), 2, session.api_id);
        sqlite3_bind_int(s.get(), 3, session.test_mode ? 1 : 0);
        auto key = session.auth_keys.find(session.home_dc);
        if (key != session.auth_keys.end() && !key->second.empty()) {
            sqlite3_bind_blob(s.get(), 4, key->second.data(), static_cast<int>(key->second.size()),
                              SQLITE_TRANSIENT);
        } else {
            sqlite3_bind_null(s.get(), 4);
        }
        // A date of 0 is replaced by the current Unix time in seconds. The argument is const, so
        // the caller sees that date only after loading again.
        sqlite3_bind_int64(
            s.get(), 5,
            session.date != 0
                ? session.date
                : std::chrono::duration_cast<std::chrono::seconds>(base::now().time_since_epoch()).count());
        if (session.user_id) {
            sqlite3_bind_int64(s.get(), 6, *session.user_id);
        } else {
            sqlite3_bind_null(s.get(), 6);
        }
        sqlite3_bind_int(s.get(), 7, session.is_bot ? 1 : 0);
        step_done(db.get(), s.get());
    }
    auto k = prepare(db.get(), "INSERT INTO auth_keys(dc_id, auth_key) VALUES(?, ?)");
    for (const auto& [dc, key] : session.auth_keys) {
        // The home key already sits in the sessions row, so it is kept out of this table.
        if (dc == session.home_dc || key.empty()) continue;
        sqlite3_bind_int(k.get(), 1, dc);
        sqlite3_bind_blob(k.get(), 2, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        step_done(db.get(), k.get());
    }
    auto st = prepare(db.get(), "INSERT INTO server_state(dc_id, server_salt, time_offset) VALUES(?, ?, ?)");
    auto fs = prepare(db.get(),
                      "INSERT INTO future_salts(dc_id, valid_since, valid_until, salt) VALUES(?, ?, ?, ?)");
    for (const auto& [dc, state] : session.server_state) {
        auto key = session.auth_keys.find(dc);
        // Applies the same rule as load_session when it drops state: a salt is of no use without
        // the key it belongs to.
        if (key == session.auth_keys.end() || key->second.empty()) continue;
        sqlite3_bind_int(st.get(), 1, dc);
        sqlite3_bind_int64(st.get(), 2, state.server_salt);
        if (state.time_offset) {
            sqlite3_bind_int64(st.get(), 3, *state.time_offset);
        } else {
            sqlite3_bind_null(st.get(), 3);
        }
        step_done(db.get(), st.get());
        for (const auto& f : state.future_salts) {
            sqlite3_bind_int(fs.get(), 1, dc);
            sqlite3_bind_int(fs.get(), 2, f.valid_since);
            sqlite3_bind_int(fs.get(), 3, f.valid_until);
            sqlite3_bind_int64(fs.get(), 4, f.salt);
            step_done(db.get(), fs.get());
        }
    }
    tx.commit();
}

struct SessionFile::Connection {
    explicit Connection(const std::filesystem::path& path)
        : db(open_db(path)),
          select_peer(
              prepare(db.get(),
                      "SELECT id, access_hash, kind, username, min FROM peers WHERE family = ? AND id = ?")),
          select_username(prepare(db.get(),
                                  "SELECT id, access_hash, kind, username, min FROM peers "
                                  "WHERE username = ? COLLATE NOCASE ORDER BY min")),
          upsert(prepare(db.get(),
                         "INSERT OR REPLACE INTO peers(family, id, access_hash, kind, username, min) "
                         "VALUES(?, ?, ?, ?, ?, ?)")),
          release_username(prepare(db.get(),
                                   "UPDATE peers SET username = NULL WHERE username = ? COLLATE NOCASE "
                                   "AND NOT (family = ? AND id = ?)")) {}

    Db db;
    Stmt select_peer;
    Stmt select_username;
    Stmt upsert;
    Stmt release_username;
};

SessionFile::Connection& SessionFile::connection() {
    if (!connection_) connection_ = std::make_unique<Connection>(path_);
    return *connection_;
}

std::optional<PeerRecord> SessionFile::stored_peer(const Key& key) {
    Connection& c = connection();
    sqlite3_stmt* s = c.select_peer.get();
    sqlite3_bind_int(s, 1, key.first);
    sqlite3_bind_int64(s, 2, key.second);
    std::optional<PeerRecord> out;
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        out = read_peer(s);
    } else if (rc != SQLITE_DONE) {
        sqlite3_reset(s);
        fail(c.db.get(), "session file: read peer");
    }
    sqlite3_reset(s);
    // A username a pending peer took over is no longer this row's, although
    // the file learns so only with the next batch.
    if (out && !out->username.empty()) {
        for (const auto& [k, p] : pending_)
            if (k != key && !p.min && same_username(p.username, out->username)) out->username.clear();
    }
    return out;
}

void SessionFile::write_pending() {
    last_flush_ = std::chrono::steady_clock::now();
    if (pending_.empty()) return;
    Connection& c = connection();
    Transaction tx(c.db.get());
    sqlite3_stmt* up = c.upsert.get();
    sqlite3_stmt* release = c.release_username.get();
    // A username belongs to one peer: one seen to move to another id is
    // followed, the old row no longer answers to it. Rows of the batch itself
    // are written after, as the batch has them.
    for (const auto& [key, p] : pending_) {
        if (!p.min && !p.username.empty()) {
            bind_text(release, 1, p.username);
            sqlite3_bind_int(release, 2, key.first);
            sqlite3_bind_int64(release, 3, p.id);
            if (sqlite3_step(release) != SQLITE_DONE) {
                sqlite3_reset(release);
                fail(c.db.get(), "session file: write");
            }
            sqlite3_reset(release);
            sqlite3_clear_bindings(release);
        }
    }
    for (const auto& [key, p] : pending_) {
        sqlite3_bind_int(up, 1, key.first);
        sqlite3_bind_int64(up, 2, p.id);
        sqlite3_bind_int64(up, 3, p.access_hash);
        bind_text(up, 4, peer_kind_name(p.kind));
        if (p.username.empty()) {
            sqlite3_bind_null(up, 5);
        } else {
            bind_text(up, 5, p.username);
        }
        sqlite3_bind_int(up, 6, p.min ? 1 : 0);
        if (sqlite3_step(up) != SQLITE_DONE) {
            sqlite3_reset(up);
            fail(c.db.get(), "session file: write");
        }
        sqlite3_reset(up);
        sqlite3_clear_bindings(up);
    }
    tx.commit();
    pending_.clear();
}

SessionFile::~SessionFile() {
    try {
        flush_peers();
    } catch (const std::exception& e) {
        ZK_LOG_WARN("mtproto.session: cannot save peers: {}", e.what());
    }
}

void SessionFile::save_peers(const std::vector<PeerRecord>& peers) {
    if (peers.empty()) return;
    std::lock_guard lock(mutex_);
    for (const auto& p : peers) {
        const Key key{peer_family(p.kind), p.id};
        if (!p.min && !p.username.empty()) {
            for (auto& [k, other] : pending_)
                if (k != key && same_username(other.username, p.username)) other.username.clear();
        }
        auto it = pending_.find(key);
        if (it != pending_.end()) {
            it->second = merge_peer(it->second, p);
            continue;
        }
        const std::optional<PeerRecord> stored = stored_peer(key);
        PeerRecord merged = merge_peer(stored, p);
        const bool same = stored && stored->access_hash == merged.access_hash &&
                          stored->kind == merged.kind && stored->username == merged.username &&
                          stored->min == merged.min;
        // A peer the file already holds as it is costs no write.
        if (!same) pending_.emplace(key, std::move(merged));
    }
    if (std::chrono::steady_clock::now() - last_flush_ >= PEER_FLUSH_INTERVAL) write_pending();
}

void SessionFile::flush_peers() {
    std::lock_guard lock(mutex_);
    write_pending();
    connection_.reset();
}

std::optional<PeerRecord> SessionFile::find_peer(PeerKind kind, std::int64_t id) {
    std::lock_guard lock(mutex_);
    const Key key{peer_family(kind), id};
    if (auto it = pending_.find(key); it != pending_.end()) return it->second;
    return stored_peer(key);
}

std::optional<PeerRecord> SessionFile::find_peer_by_username(std::string_view username) {
    if (username.empty()) return std::nullopt;
    std::lock_guard lock(mutex_);
    // Full objects before min ones, as the file orders them; a pending record
    // stands for its row, whatever username the row still has.
    std::optional<PeerRecord> pending_min;
    for (const auto& [key, p] : pending_) {
        if (!same_username(p.username, username)) continue;
        if (!p.min) return p;
        if (!pending_min) pending_min = p;
    }
    Connection& c = connection();
    sqlite3_stmt* s = c.select_username.get();
    bind_text(s, 1, username);
    std::optional<PeerRecord> out;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        PeerRecord p = read_peer(s);
        if (pending_.count({peer_family(p.kind), p.id})) continue;
        if (!p.min || !pending_min) out = std::move(p);
        break;
    }
    sqlite3_reset(s);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(c.db.get(), "session file: read peer");
    return out ? out : pending_min;
}

std::vector<DcAddress> SessionFile::load_dc_addresses() {
    Db db = open_db(path_);
    std::vector<DcAddress> out;
    auto s = prepare(db.get(), "SELECT dc_id, host, port FROM dc_addresses ORDER BY dc_id");
    while (sqlite3_step(s.get()) == SQLITE_ROW) {
        out.push_back({sqlite3_column_int(s.get(), 0), column_text(s.get(), 1),
                       static_cast<std::uint16_t>(sqlite3_column_int(s.get(), 2))});
    }
    return out;
}

// The list replaces the stored one, and an empty list clears the table. If a dc_id occurs twice,
// the later entry wins through OR REPLACE.
void SessionFile::save_dc_addresses(const std::vector<DcAddress>& addresses) {
    Db db = open_db(path_);
    Transaction tx(db.get());
    exec(db.get(), "DELETE FROM dc_addresses");
    auto s = prepare(db.get(), "INSERT OR REPLACE INTO dc_addresses(dc_id, host, port) VALUES(?, ?, ?)");
    for (const auto& a : addresses) {
        sqlite3_bind_int(s.get(), 1, a.dc_id);
        bind_text(s.get(), 2, a.host);
        sqlite3_bind_int(s.get(), 3, a.port);
        step_done(db.get(), s.get());
    }
    tx.commit();
}

AccountLimits SessionFile::load_limits() {
    Db db = open_db(path_);
    auto s = prepare(db.get(), "SELECT value FROM account_limits WHERE name = ?");
    bind_text(s.get(), 1, LIMITS_ROW);
    if (sqlite3_step(s.get()) == SQLITE_ROW) return limits_from_text(column_text(s.get(), 0));
    return AccountLimits();
}

void SessionFile::save_limits(const AccountLimits& limits) {
    Db db = open_db(path_);
    Transaction tx(db.get());
    auto s = prepare(db.get(), "INSERT OR REPLACE INTO account_limits(name, value) VALUES(?, ?)");
    bind_text(s.get(), 1, LIMITS_ROW);
    bind_text(s.get(), 2, limits_to_text(limits));
    step_done(db.get(), s.get());
    tx.commit();
}

}  // namespace mtproto
