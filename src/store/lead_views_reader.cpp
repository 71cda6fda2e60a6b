#include "store/lead_views_reader.h"

#include "store/lead_views.h"

#include <sqlite3.h>

#include <chrono>
#include <cmath>

namespace store::views {
namespace {

// Up to 1 GiB of the file mapped into memory per read connection.
constexpr const char* READ_MMAP_PRAGMA = "PRAGMA mmap_size = 1073741824";

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    throw ViewError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "недостаточно памяти"));
}

}  // namespace

std::optional<std::int64_t> parse_wall_time(std::string_view s) {
    auto num = [&s](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > s.size()) return false;
        int v = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
        }
        out = v;
        return true;
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || (s[10] != ' ' && s[10] != 'T') || s[13] != ':' ||
        s[16] != ':' || !num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) ||
        !num(14, 2, mi) || !num(17, 2, sec))
        return std::nullopt;
    std::int64_t micros = 0;
    if (s.size() > 19) {
        if (s[19] != '.' || s.size() == 20 || s.size() > 26) return std::nullopt;
        std::int64_t scale = 100000;
        for (std::size_t i = 20; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9') return std::nullopt;
            micros += (s[i] - '0') * scale;
            scale /= 10;
        }
    }
    const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                          std::chrono::day{static_cast<unsigned>(d)}};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return std::nullopt;
    const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
    return ((days * 24 + h) * 60 + mi) * 60 * 1000000LL + sec * 1000000LL + micros;
}

ReadOnlyDb::ReadOnlyDb(const std::filesystem::path& file, bool map_file) {
    // NB: no SQLITE_OPEN_URI, so a path holding '?' or '#' is a file name, never options.
    const int rc =
        sqlite3_open_v2(file.string().c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = "Не удалось открыть базу данных " + file.string() + ": " +
                          (db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
        sqlite3_close(db_);
        db_ = nullptr;
        throw ViewError(msg);
    }
    sqlite3_busy_timeout(db_, READ_BUSY_TIMEOUT_MS);
    // A run's leads sit on pages all over a big file; mapping them saves a
    // read call per page. Best effort: SQLite falls back to reads on its own.
    if (map_file) sqlite3_exec(db_, READ_MMAP_PRAGMA, nullptr, nullptr, nullptr);
    // Sorts of a run's leads stay in memory rather than in a temporary file.
    sqlite3_exec(db_, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
    // One read transaction for the connection's life: every query of a call
    // sees the same snapshot (a total and its page agree), and row-by-row
    // reads do not take and drop the file lock each time. In WAL mode a
    // reader never blocks a writer; connections here live for one call.
    if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::string msg = std::string("Ошибка чтения базы данных: ") + sqlite3_errmsg(db_);
        sqlite3_close(db_);
        db_ = nullptr;
        throw ViewError(msg);
    }
}

ReadOnlyDb::~ReadOnlyDb() {
    if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
}

Statement ReadOnlyDb::prepare(std::string_view sql) {
    return Statement(db_, sql);
}

bool ReadOnlyDb::has_table(std::string_view name) {
    Statement st(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    st.bind(1, name);
    return st.step();
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
        fail(db_, "Ошибка чтения базы данных");
}

Statement::~Statement() {
    sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
    other.stmt_ = nullptr;
}

void Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "Ошибка чтения базы данных");
}

void Statement::bind(int index, std::string_view value) {
    if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        fail(db_, "Ошибка чтения базы данных");
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "Ошибка чтения базы данных");
}

bool Statement::is_null(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::int64_t Statement::int64(int col) const {
    return sqlite3_column_int64(stmt_, col);
}

std::optional<std::int64_t> Statement::opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return int64(col);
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
            if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15)
                n.whole = static_cast<std::int64_t>(v);
            n.value = v;
            break;
        }
        default:
            n.value = sqlite3_column_double(stmt_, col);
            break;
    }
    n.null = false;
    return n;
}

double Statement::real(int col) const {
    return sqlite3_column_double(stmt_, col);
}

std::string Statement::text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

std::optional<std::string_view> Statement::text_view(int col) const {
    // NULL is the only value without text (short of running out of memory,
    // which a read of a stored value does not here).
    const auto* p = sqlite3_column_text(stmt_, col);
    if (!p) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(p),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

}  // namespace store::views
