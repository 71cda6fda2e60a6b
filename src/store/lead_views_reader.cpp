#include "store/lead_views_reader.h"

#include "store/lead_views.h"

#include <sqlite3.h>

#include <cmath>

namespace store::views {
namespace {

// Up to 1 GiB of the file mapped into memory per read connection.
constexpr const char* READ_MMAP_PRAGMA = "PRAGMA mmap_size = 1073741824";

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    throw ViewError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

}  // namespace

ReadOnlyDb::ReadOnlyDb(const std::filesystem::path& file) {
    // NB: no SQLITE_OPEN_URI, so a path holding '?' or '#' is a file name, never options.
    const int rc = sqlite3_open_v2(file.string().c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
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
    sqlite3_exec(db_, READ_MMAP_PRAGMA, nullptr, nullptr, nullptr);
}

ReadOnlyDb::~ReadOnlyDb() { sqlite3_close(db_); }

Statement ReadOnlyDb::prepare(std::string_view sql) { return Statement(db_, sql); }

bool ReadOnlyDb::has_table(std::string_view name) {
    Statement st(db_, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?");
    st.bind(1, name);
    return st.step();
}

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
        fail(db_, "Ошибка чтения базы данных");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }

void Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) fail(db_, "Ошибка чтения базы данных");
}

void Statement::bind(int index, std::string_view value) {
    if (sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) != SQLITE_OK)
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

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<std::int64_t> Statement::opt_int64(int col) const {
    if (is_null(col)) return std::nullopt;
    return int64(col);
}

std::optional<std::int64_t> Statement::whole_number(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER:
            return int64(col);
        case SQLITE_FLOAT: {
            const double v = sqlite3_column_double(stmt_, col);
            if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 9.0e15) return static_cast<std::int64_t>(v);
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

std::string Statement::text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

}  // namespace store::views
