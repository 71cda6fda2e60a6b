// The database: schema creation and migration, the process-wide handle, and
// units of work.
//
// The handle is process-wide, empty until the first init_db and replaced by
// every later one. Each operation takes its own unit of work (get_session),
// keeps it only for that operation, and commits or lets it roll back; SQLite's
// file locking serialises writers and the busy timeout lets them wait. No
// process-level lock guards the data. get_session is safe from any thread; a
// Session itself belongs to the thread that took it.
#pragma once

#include "store/sql.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace store {

class Database;  // the connection factory of one database file

// Opens (creating if needed) the file, creates the missing tables and indexes,
// installs the process-wide handle, runs migrate_db() and logs
// "База данных инициализирована: {path}". A file that is not an SQLite
// database, a database locked past the busy timeout, or any migration failure
// throws StoreError; the migration is then rolled back completely and the
// previous handle (if any) stays in place.
std::shared_ptr<Database> init_db(const std::filesystem::path& path);

// Brings the current database up to the schema, in one transaction. Does
// nothing before init_db.
void migrate_db();

enum class TxMode {
    Write,  // BEGIN IMMEDIATE: takes the write lock at once (waits on the busy timeout)
    Read,   // BEGIN DEFERRED
};

// A unit of work: one connection and one transaction. Destroying it without
// commit() rolls back. Move-only.
class Session {
  public:
    Session(std::shared_ptr<Database> db, std::unique_ptr<Connection> conn, TxMode mode);
    Session(Session&&) noexcept;
    Session& operator=(Session&&) = delete;
    Session(const Session&) = delete;
    ~Session();

    Connection& conn() { return *conn_; }
    Connection* operator->() { return conn_.get(); }
    void commit();
    void rollback();

  private:
    std::shared_ptr<Database> db_;
    std::unique_ptr<Connection> conn_;
    bool open_ = false;
};

// Throws StoreError("База данных не инициализирована. Вызовите init_db()")
// before any init_db.
Session get_session(TxMode mode = TxMode::Write);

// The file of the current handle; nothing before init_db.
std::optional<std::filesystem::path> current_db_path();

// A short-lived read-only connection (URI mode=ro) on the current database
// file, for views and counts that must never write. Throws StoreError before
// init_db.
Connection open_read_only();

// A consistent copy of the database file `path` beside it, named with the
// local time ("korvana-backup-2025-03-07_14-05-09.db"), owner-only; answers
// its path. Throws StoreError when the copy cannot be written.
std::filesystem::path backup_database(const std::filesystem::path& path);

// Creates the tables and indexes on a connection (IF NOT EXISTS), and runs the
// migration steps there; init_db uses these, tests build legacy files with raw SQL.
void create_schema(Connection& conn);
void migrate_connection(Connection& conn);

}  // namespace store
