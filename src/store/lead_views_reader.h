// A short-lived read-only connection and a prepared statement over the SQLite C
// API, for the views and the export. Internal to store/: the record layer has
// its own units of work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace store::views {

// Waits this long for a writer's lock instead of failing at once: a run may be
// committing a batch of leads while the window reads.
inline constexpr int READ_BUSY_TIMEOUT_MS = 5000;

class Statement;

// A stored local time ("YYYY-MM-DD HH:MM:SS" with an optional fraction of 1 to
// 6 digits, a blank or a "T" between) as microseconds on a naive calendar
// line: differences are wall-clock differences, and nothing consults the time
// zone database (mktime stats it on every call, which dominates big lists).
std::optional<std::int64_t> parse_wall_time(std::string_view s);

class ReadOnlyDb {
  public:
    // Throws ViewError when the file cannot be opened (it is never created).
    // `map_file` maps the file into memory: fastest for one reader; readers on
    // several threads at once do better with plain reads, as their page
    // faults would queue on the process's memory map.
    explicit ReadOnlyDb(const std::filesystem::path& file, bool map_file = true);
    ~ReadOnlyDb();
    ReadOnlyDb(const ReadOnlyDb&) = delete;
    ReadOnlyDb& operator=(const ReadOnlyDb&) = delete;

    Statement prepare(std::string_view sql);
    bool has_table(std::string_view name);
    sqlite3* handle() const { return db_; }

  private:
    sqlite3* db_ = nullptr;
};

class Statement {
  public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    Statement& operator=(Statement&&) = delete;

    // Parameters are numbered from 1, as SQLite numbers them.
    void bind(int index, std::int64_t value);
    void bind(int index, std::string_view value);
    void reset();
    // True while a row is available; throws ViewError on a database error.
    bool step();

    bool is_null(int col) const;
    std::int64_t int64(int col) const;
    std::optional<std::int64_t> opt_int64(int col) const;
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
    double real(int col) const;       // 0 for NULL
    std::string text(int col) const;  // empty for NULL
    std::optional<std::string> opt_text(int col) const;
    // The text in place, or nothing for NULL; valid until the next step or reset.
    std::optional<std::string_view> text_view(int col) const;

  private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace store::views
