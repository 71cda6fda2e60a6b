#include "store/sql.h"

#include "base/paths.h"

#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <utility>

namespace store {
namespace {

// Up to 1 GiB of the file mapped into memory per view connection.
constexpr const char* VIEW_MMAP_PRAGMA = "PRAGMA mmap_size = 1073741824";
constexpr const char* VIEW_FAILURE = "Ошибка чтения базы данных";

// For a view the fixed text replaces `what`; an empty `what` leaves SQLite's message alone,
// without a separator.
[[noreturn]] void fail(sqlite3* db, int rc, std::string_view what, bool view) {
    std::string msg(view ? VIEW_FAILURE : what);
    if (!msg.empty()) msg += ": ";
    // Only running out of memory leaves no handle to ask.
    msg += db ? sqlite3_errmsg(db) : (view ? "недостаточно памяти" : sqlite3_errstr(rc));
    // The low byte is the primary result code: an extended 266 becomes 10, SQLITE_IOERR, which
    // busy() and storage_failure() can compare.
    if (view) throw ViewError(msg, rc & 0xff);
    throw StoreError(msg, rc & 0xff);
}

// Atomic, since one thread may change it while others open connections.
std::atomic<int> g_busy_timeout_ms{BUSY_TIMEOUT_MS};

}  // namespace

void set_busy_timeout_ms(int ms) {
    g_busy_timeout_ms = ms;
}
int busy_timeout_ms() {
    return g_busy_timeout_ms;
}

bool StoreError::busy() const {
    return code_ == SQLITE_BUSY || code_ == SQLITE_LOCKED;
}

// Busy and constraint errors fall to the default: they concern one moment or one row, so later
// writes may still succeed.
bool StoreError::storage_failure() const {
    switch (code_) {
        case SQLITE_FULL:
        case SQLITE_READONLY:
        case SQLITE_IOERR:
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_NOMEM:
            return true;
        default:
            return false;
    }
}

std::string storage_failure_text(const StoreError& e, const std::filesystem::path& db) {
    const std::string file = base::path_text(db);
    switch (e.code()) {
        case SQLITE_FULL:
            return "Не хватает места на диске для базы данных " + file +
                   ": освободите место и продолжите запуск из истории";
        case SQLITE_READONLY:
        case SQLITE_PERM:
            return "База данных " + file + " доступна только для чтения: проверьте права на папку и файл";
        case SQLITE_IOERR:
            return "Ошибка чтения или записи диска с базой данных " + file +
                   ": проверьте диск и продолжите запуск из истории";
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
            return "База данных " + file + " повреждена: восстановите её из копии";
        case SQLITE_CANTOPEN:
            return "Не удалось открыть базу данных " + file + ": проверьте, что диск и папка доступны";
        case SQLITE_NOMEM:
            return "Не хватает памяти для работы с базой данных " + file;
        default:
            return {};
    }
}

// The source keeps a null stmt_, which makes its release a no-op, so one object alone finalizes or
// hands back the statement.
Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      in_use_(std::exchange(other.in_use_, nullptr)),
      view_(other.view_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // Gives up the current statement first; otherwise it would leak or its cache entry would
        // stay marked in use.
        release();
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        in_use_ = std::exchange(other.in_use_, nullptr);
        view_ = other.view_;
    }
    return *this;
}

Statement::~Statement() {
    release();
}

void Statement::release() noexcept {
    if (!stmt_) return;
    if (in_use_) {
        // Reset ends the statement's hold on the database even when rows were left unread. Its
        // result is ignored because it only repeats an error that step has already thrown.
        sqlite3_reset(stmt_);
        // Bindings survive a reset, so without this the next borrower could run with old values.
        sqlite3_clear_bindings(stmt_);
        *in_use_ = false;
    } else {
        sqlite3_finalize(stmt_);
    }
    stmt_ = nullptr;
}

// Like the other binds, this fails on an index the SQL does not have and on a statement that has
// been stepped and not reset.
Statement& Statement::bind(int index, std::nullptr_t) {
    if (const int rc = sqlite3_bind_null(stmt_, index); rc != SQLITE_OK) fail(rc);
    return *this;
}
Statement& Statement::bind(int index, std::int64_t value) {
    if (const int rc = sqlite3_bind_int64(stmt_, index, value); rc != SQLITE_OK) fail(rc);
    return *this;
}
Statement& Statement::bind(int index, double value) {
    if (const int rc = sqlite3_bind_double(stmt_, index, value); rc != SQLITE_OK) fail(rc);
    return *this;
}
Statement& Statement::bind(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view may end right after the call. The
    // length is passed, so no terminating zero is needed.
    if (const int rc =
            sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        rc != SQLITE_OK)
        fail(rc);
    return *this;
}

void Statement::fail(int rc) const {
    store::fail(db_, rc, "", view_);
}

// Do not call again after false: SQLite would start the statement over, running a write twice.
bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(rc);
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}
// Ask before reading the column as another type, because SQLite leaves the type undefined after a
// conversion.
bool Statement::is_null(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}
std::int64_t Statement::int64(int col) const {
    return sqlite3_column_int64(stmt_, col);
}
double Statement::real(int col) const {
    return sqlite3_column_double(stmt_, col);
}

std::string Statement::text(int col) const {
    // The text is fetched before its byte count, since this call may convert the value and so
    // change its length. Using the count keeps embedded zero bytes.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (!p) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

std::optional<std::int64_t> Statement::opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return int64(col);
}

std::optional<bool> Statement::opt_bool(int col) const {
    if (is_null(col)) return std::nullopt;
    return int64(col) != 0;
}

std::optional<std::int64_t> Statement::whole_number(int col) const {
    return number(col).whole;
}

Statement::Number Statement::number(int col) const {
    Number n;
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_NULL:
            return n;
        case SQLITE_INTEGER: {
            const std::int64_t v = sqlite3_column_int64(stmt_, col);
            n.whole = v;
            n.value = static_cast<double>(v);
            break;
        }
        case SQLITE_FLOAT: {
            const double v = sqlite3_column_double(stmt_, col);
            // 12.0 gives whole 12, while 12.5 leaves it empty. The bound lies below 2^53, up to
            // which a double holds every whole number exactly, so the cast neither overflows nor
            // hides a rounded value.
            if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15)
                n.whole = static_cast<std::int64_t>(v);
            n.value = v;
            break;
        }
        default:
            // Text and blobs get SQLite's numeric conversion, but whole stays empty: the text '12'
            // gives value 12 and no whole number.
            n.value = sqlite3_column_double(stmt_, col);
            break;
    }
    n.null = false;
    return n;
}

// The bytes belong to SQLite. Reading the same column as another type may also move them and end
// the view.
std::optional<std::string_view> Statement::text_view(int col) const {
    // NULL is the only value without text (short of running out of memory,
    // which a read of a stored value does not here).
    const auto* p = sqlite3_column_text(stmt_, col);
    if (!p) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(p),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

namespace {

sqlite3* open_handle(const std::filesystem::path& path, Connection::Mode mode, int& rc) {
    sqlite3* db = nullptr;
    if (mode == Connection::Mode::ReadOnly) {
        // The URI form keeps the file strictly read-only; characters with a
        // meaning in URIs are percent-encoded so that any path works.
        std::string uri = "file:";
        for (const unsigned char c : base::path_text(path.generic_u8string())) {
            if (c == '%' || c == '?' || c == '#' || c < 0x20) {
                static const char* hex = "0123456789ABCDEF";
                uri += '%';
                uri += hex[c >> 4];
                uri += hex[c & 15];
            } else {
                uri += static_cast<char>(c);
            }
        }
        uri += "?mode=ro";
        rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    } else {
        const int create = mode == Connection::Mode::ReadWrite ? SQLITE_OPEN_CREATE : 0;
        rc = sqlite3_open_v2(base::path_text(path).c_str(), &db,
                             SQLITE_OPEN_READWRITE | create | SQLITE_OPEN_NOMUTEX, nullptr);
    }
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, g_busy_timeout_ms.load());
        sqlite3_extended_result_codes(db, 0);
        // Freed space is overwritten on every write, so that what was changed
        // or deleted (a person forgotten on request) leaves no text in the
        // file, whatever the library's build default (on in Debian's build,
        // off in SQLite's own, which the Windows build uses).
        if (mode != Connection::Mode::ReadOnly)
            sqlite3_exec(db, "PRAGMA secure_delete = ON", nullptr, nullptr, nullptr);
    }
    return db;
}

}  // namespace

Connection Connection::open(const std::filesystem::path& path, Mode mode) {
    int rc = SQLITE_OK;
    sqlite3* db = open_handle(path, mode, rc);
    if (rc != SQLITE_OK) {
        std::string msg = "не удалось открыть базу данных " + base::path_text(path) + ": " +
                          (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        throw StoreError(msg, rc & 0xff);
    }
    return Connection(db, path);
}

Connection Connection::open_view(const std::filesystem::path& path, bool map_file) {
    int rc = SQLITE_OK;
    sqlite3* db = open_handle(path, Mode::ReadOnly, rc);
    if (rc != SQLITE_OK) {
        std::string msg = "Не удалось открыть базу данных " + base::path_text(path) + ": " +
                          (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        throw ViewError(msg, rc & 0xff);
    }
    Connection conn(db, path, true);
    // A run's leads sit on pages all over a big file; mapping them saves a
    // read call per page. Best effort: SQLite falls back to reads on its own.
    if (map_file) sqlite3_exec(db, VIEW_MMAP_PRAGMA, nullptr, nullptr, nullptr);
    // Sorts of a run's leads stay in memory rather than in a temporary file.
    sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
    // Row-by-row reads do not take and drop the file lock each time. In WAL
    // mode a reader never blocks a writer; view connections live for one call.
    rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) conn.fail(rc, VIEW_FAILURE);
    return conn;
}

// Moving the map keeps its nodes in place, so the in_use pointers of statements already lent out
// stay valid.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      path_(std::move(other.path_)),
      view_(other.view_),
      cache_(std::move(other.cache_)) {
    // A moved-from map may hold anything; emptied, it cannot make the source finalize statements
    // it no longer owns.
    other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
        view_ = other.view_;
        cache_ = std::move(other.cache_);
        other.cache_.clear();
    }
    return *this;
}

Connection::~Connection() {
    close();
}

void Connection::close() noexcept {
    // Compiled statements are finalized before the handle is closed, as they would otherwise keep
    // it open.
    for (auto& [sql, c] : cache_) sqlite3_finalize(c.stmt);
    cache_.clear();
    // Unlike sqlite3_close, this does not refuse when an uncached statement still exists: the
    // handle is freed once the last one is finalized.
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void Connection::fail(int rc, std::string_view what) const {
    store::fail(db_, rc, what, view_);
}

void Connection::exec(std::string_view sql) {
    // sqlite3_exec needs zero-terminated text, which a view does not promise.
    const std::string s(sql);
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        // The message is SQLite's allocation, freed here once msg has its own copy.
        sqlite3_free(err);
        if (view_) throw ViewError(std::string(VIEW_FAILURE) + ": " + msg, rc & 0xff);
        throw StoreError(msg, rc & 0xff);
    }
}

Statement Connection::prepare(std::string_view sql) {
    const std::string key(sql);
    auto it = cache_.find(key);
    if (it != cache_.end()) {
        // The lent statement may be in the middle of its rows; sharing it would reset or rebind it
        // under its user.
        if (it->second.in_use) return prepare_uncached(sql);
        it->second.in_use = true;
        return Statement(db_, it->second.stmt, &it->second.in_use, view_);
    }
    // Nothing is evicted: once 128 texts are kept, each new text is compiled on every call.
    if (cache_.size() >= MAX_CACHED) return prepare_uncached(sql);
    auto st = prepare_uncached(sql);
    // Node-based map: the entry (and its in_use flag) stays put when the map grows.
    auto& entry = cache_[key];
    entry.stmt = st.stmt_;
    entry.in_use = true;
    // Setting the flag pointer turns st from owner into borrower. Until this line st would
    // finalize the statement itself, which covers an exception while the entry is being added.
    st.in_use_ = &entry.in_use;
    return st;
}

Statement Connection::prepare_uncached(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    // Compiles only the first statement of the text; use exec for several.
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
    if (rc != SQLITE_OK) fail(rc, "");
    return Statement(db_, st, nullptr, view_);
}

bool Connection::has_table(std::string_view name) {
    return query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", name).step();
}

std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}
// Counts the rows of the latest INSERT, UPDATE or DELETE itself, not those its triggers changed:
// deleting 3 leads gives 3 even when a trigger updates another table.
int Connection::changes() const {
    return sqlite3_changes(db_);
}
// Asks SQLite rather than keeping a flag, because some errors make SQLite roll the transaction
// back on its own.
bool Connection::in_transaction() const {
    return sqlite3_get_autocommit(db_) == 0;
}

}  // namespace store
