// A thin RAII layer over SQLite connections and prepared statements, so that
// no other header needs sqlite3.h. Values are always bound as parameters.
//
// A Connection belongs to one thread at a time. Failures throw StoreError
// with SQLite's message and result code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace store {

class StoreError : public std::runtime_error {
  public:
    explicit StoreError(const std::string& message, int code = 0)
        : std::runtime_error(message), code_(code) {}
    int code() const { return code_; }  // SQLite's primary result code, 0 when none
    bool busy() const;                  // the database was locked by another writer
    // The storage itself failed (disk full, read-only, I/O error, damaged
    // file): every later write fails as well, whichever row it is about.
    bool storage_failure() const;

  private:
    int code_;
};

// What a failure of the storage itself means for the user, in Russian and
// naming the database file `db` ("Не хватает места на диске ..."); empty for
// any other failure.
std::string storage_failure_text(const StoreError& e, const std::filesystem::path& db);

// A failure of a view connection (Connection::open_view): what the read side
// of the results pages, the history and the export reports.
class ViewError : public StoreError {
  public:
    using StoreError::StoreError;
};

class Statement {
  public:
    // `in_use` marks a statement borrowed from its connection's cache: it is
    // reset and handed back on destruction instead of being finalised.
    // `view` statements fail with ViewError.
    Statement(sqlite3* db, sqlite3_stmt* stmt, bool* in_use = nullptr, bool view = false)
        : db_(db), stmt_(stmt), in_use_(in_use), view_(view) {}
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are 1-based, as in SQL.
    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bind(index, nullptr);
    }
    template <class... A>
    Statement& bind_all(const A&... args) {
        int i = 0;
        (bind(++i, args), ...);
        return *this;
    }

    bool step();   // true while a row is available
    void run();    // steps until done
    void reset();  // ready to step again; bindings are kept

    int column_count() const;
    bool is_null(int col) const;  // 0-based columns
    std::int64_t int64(int col) const;
    double real(int col) const;
    std::string text(int col) const;  // "" for NULL
    std::optional<std::string> opt_text(int col) const;
    std::optional<std::int64_t> opt_int64(int col) const;
    std::optional<bool> opt_bool(int col) const;
    // A whole number, or nothing for NULL, a fraction or text.
    std::optional<std::int64_t> whole_number(int col) const;
    // A number column in one look: the whole number (as whole_number), the
    // value as SQLite compares it (0 for NULL) and whether it is NULL.
    struct Number {
        std::optional<std::int64_t> whole;
        double value = 0;
        bool null = true;
    };
    Number number(int col) const;
    // The text in place, or nothing for NULL; valid until the next step or reset.
    std::optional<std::string_view> text_view(int col) const;

  private:
    friend class Connection;
    void release() noexcept;
    [[noreturn]] void fail(int rc) const;
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    bool* in_use_;
    bool view_ = false;
};

// The one SQLite connection type of the store: the record layer's units of
// work, the read-only counts and the views all use it, with one busy timeout
// and one statement cache.
class Connection {
  public:
    enum class Mode {
        ReadWrite,          // creates the file when missing
        ReadWriteExisting,  // fails on a missing file
        ReadOnly,           // the URI form with mode=ro: never creates or writes the file
    };

    // Every mode sets the busy timeout, so that concurrent writers wait
    // instead of failing at once.
    static Connection open(const std::filesystem::path& path, Mode mode = Mode::ReadWrite);

    // A read-only connection for the views, failing with ViewError. It holds
    // one read transaction for its life: every query of a call sees the same
    // snapshot (a total and its page agree). `map_file` maps the file into
    // memory: fastest for one reader; readers on several threads at once do
    // better with plain reads, as their page faults would queue on the
    // process's memory map.
    static Connection open_view(const std::filesystem::path& path, bool map_file = true);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    void exec(std::string_view sql);  // one or more statements without parameters
    // Compiled statements are kept per connection and reused, since compiling
    // costs more than running the small statements of the record layer. A
    // statement already in use (a nested query of the same text) is compiled
    // afresh. Statements must not outlive their connection.
    Statement prepare(std::string_view sql);
    Statement prepare_uncached(std::string_view sql);
    template <class... A>
    Statement query(std::string_view sql, const A&... args) {
        auto st = prepare(sql);
        st.bind_all(args...);
        return st;
    }
    // Runs a statement with parameters to completion; returns changes().
    template <class... A>
    int execute(std::string_view sql, const A&... args) {
        query(sql, args...).run();
        return changes();
    }
    // The first column of the first row, or the fallback when there is none / it is NULL.
    template <class... A>
    std::int64_t scalar_int(std::string_view sql, const A&... args) {
        auto st = query(sql, args...);
        return st.step() && !st.is_null(0) ? st.int64(0) : 0;
    }

    bool has_table(std::string_view name);
    std::int64_t last_insert_rowid() const;
    int changes() const;
    bool in_transaction() const;
    const std::filesystem::path& path() const { return path_; }

    sqlite3* raw() const { return db_; }

  private:
    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };
    static constexpr std::size_t MAX_CACHED = 128;

    Connection(sqlite3* db, std::filesystem::path path, bool view = false)
        : db_(db), path_(std::move(path)), view_(view) {}
    void close() noexcept;
    [[noreturn]] void fail(int rc, std::string_view what) const;
    sqlite3* db_;
    std::filesystem::path path_;
    bool view_ = false;
    std::unordered_map<std::string, Cached> cache_;
};

// How long a connection waits for another writer's lock before failing:
// long enough for any commit of ours. Tests shorten it to see the failure.
inline constexpr int BUSY_TIMEOUT_MS = 10000;
void set_busy_timeout_ms(int ms);  // for connections opened afterwards
int busy_timeout_ms();

}  // namespace store
