// A throw-away database for the view, export and dashboard tests: the real
// schema from init_db, filled with raw SQL that gives every column explicitly.
#pragma once

#include "base/process.h"
#include "store/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zk_test {

// The defaults make a complete lead, so a test sets just the fields it is about. Optionals without
// a value are stored as NULL. To get NULL in a field with a default, such as username, assign
// nullopt.
struct LeadRow {
    std::optional<std::int64_t> run_id;
    std::optional<std::string> username = "anna";
    std::optional<std::int64_t> score;
    std::string status = "queued";
    std::string message = "нужна помощь";
    std::optional<std::string> full_name = "Анна";
    std::string source = "channel_comment";
    std::optional<std::string> pain_points;
    std::optional<std::string> ai_reasoning;
    std::optional<std::string> updated_at = "2025-03-07 14:05:09.123456";
    std::string created_at = "2025-03-07 14:05:09.123456";
    std::optional<std::string> niche;
    std::optional<std::int64_t> chat_id;
    std::optional<std::string> context;
};

class TempDb {
  public:
    explicit TempDb(bool with_schema = true) {
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() /
               ("zk_views_" + std::to_string(base::current_process_id()) + "_" + std::to_string(counter++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        path_ = dir_ / "korvana.db";
        if (with_schema) store::init_db(path_);
        if (sqlite3_open(path_.string().c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << "cannot open test db";
    }
    ~TempDb() {
        sqlite3_close(db_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TempDb(const TempDb&) = delete;
    TempDb& operator=(const TempDb&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& dir() const { return dir_; }
    sqlite3* handle() const { return db_; }

    // A failing statement is reported together with its SQL, and the test goes on.
    void exec(const std::string& sql) {
        // SQLite allocates the message, so it has to be released with sqlite3_free.
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            ADD_FAILURE() << "SQL failed: " << (err ? err : "?") << "\n" << sql;
            sqlite3_free(err);
        }
    }

    // Returns the row id, which goes into LeadRow::run_id to tie leads to the run. By default the
    // status is "completed" while finished_at stays NULL; pass a time when a test depends on it.
    std::int64_t add_run(const std::string& started,
                         const std::optional<std::string>& finished = std::nullopt,
                         const std::string& keywords_json = "[]", const std::optional<std::string>& name = {},
                         const std::string& status = "completed") {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db_,
                           "INSERT INTO search_runs (name, started_at, finished_at, status, keywords_json, "
                           "sources_found, leads_found, leads_checked, leads_qualified, error_message) "
                           "VALUES (?, ?, ?, ?, ?, 0, 0, 0, 0, NULL)",
                           -1, &st, nullptr);
        // Indexes start at 1 and count the question marks in order. SQLITE_TRANSIENT makes SQLite
        // copy the text, so the strings need not outlive the call.
        bind_opt(st, 1, name);
        sqlite3_bind_text(st, 2, started.c_str(), -1, SQLITE_TRANSIENT);
        bind_opt(st, 3, finished);
        sqlite3_bind_text(st, 4, status.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 5, keywords_json.c_str(), -1, SQLITE_TRANSIENT);
        step_done(st);
        return sqlite3_last_insert_rowid(db_);
    }

    // The columns given as literal NULL take no parameter number, so the numbers drift from the
    // column positions: ai_reasoning is the 13th column but parameter 12. Adding a column means
    // renumbering the binds after it.
    std::int64_t add_lead(const LeadRow& r) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(
            db_,
            "INSERT INTO leads (telegram_user_id, username, full_name, chat_id, run_id, source, "
            "message_text, message_context, score, pain_points, niche, is_business_owner, "
            "ai_reasoning, analysis_version, status, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, NULL, ?, ?, ?)",
            -1, &st, nullptr);
        // Each lead gets a user id of its own, counting up from 1000, so leads that share a
        // username still differ.
        sqlite3_bind_int64(st, 1, next_user_++);
        bind_opt(st, 2, r.username);
        bind_opt(st, 3, r.full_name);
        bind_opt(st, 4, r.chat_id);
        bind_opt(st, 5, r.run_id);
        sqlite3_bind_text(st, 6, r.source.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 7, r.message.c_str(), -1, SQLITE_TRANSIENT);
        bind_opt(st, 8, r.context);
        bind_opt(st, 9, r.score);
        bind_opt(st, 10, r.pain_points);
        bind_opt(st, 11, r.niche);
        bind_opt(st, 12, r.ai_reasoning);
        sqlite3_bind_text(st, 13, r.status.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 14, r.created_at.c_str(), -1, SQLITE_TRANSIENT);
        bind_opt(st, 15, r.updated_at);
        step_done(st);
        return sqlite3_last_insert_rowid(db_);
    }

    // Pass nullopt for added_by to store NULL, as leaving it out stores "auto". The chat's
    // telegram_id comes from a counter starting at 5000, and the row id is returned.
    std::int64_t add_chat(const std::optional<std::string>& title, std::optional<std::int64_t> members,
                          const std::optional<std::string>& last_parsed, bool active = true,
                          const std::optional<std::string>& added_by = std::string("auto")) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(
            db_,
            "INSERT INTO chats (telegram_id, title, username, category, chat_type, members_count, "
            "is_active, added_by, discovery_keywords, last_discovered_at, last_parsed_at, created_at) "
            "VALUES (?, ?, NULL, NULL, 'channel', ?, ?, ?, NULL, NULL, ?, '2025-01-01 00:00:00')",
            -1, &st, nullptr);
        sqlite3_bind_int64(st, 1, next_chat_++);
        bind_opt(st, 2, title);
        bind_opt(st, 3, members);
        sqlite3_bind_int(st, 4, active ? 1 : 0);
        bind_opt(st, 5, added_by);
        bind_opt(st, 6, last_parsed);
        step_done(st);
        return sqlite3_last_insert_rowid(db_);
    }

  private:
    // Two overloads let the field type choose between text and integer. An empty optional becomes
    // NULL, which a query can tell from "" or 0.
    static void bind_opt(sqlite3_stmt* st, int i, const std::optional<std::string>& v) {
        if (v)
            sqlite3_bind_text(st, i, v->c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st, i);
    }
    static void bind_opt(sqlite3_stmt* st, int i, std::optional<std::int64_t> v) {
        if (v)
            sqlite3_bind_int64(st, i, *v);
        else
            sqlite3_bind_null(st, i);
    }
    // The error text is read before finalize, which could change it. If preparing the statement
    // failed, st is null: step then returns an error, which is reported here, and finalize does
    // nothing.
    void step_done(sqlite3_stmt* st) {
        if (sqlite3_step(st) != SQLITE_DONE) ADD_FAILURE() << "insert failed: " << sqlite3_errmsg(db_);
        sqlite3_finalize(st);
    }

    std::filesystem::path dir_;
    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    std::int64_t next_user_ = 1000;
    std::int64_t next_chat_ = 5000;
};

}  // namespace zk_test
