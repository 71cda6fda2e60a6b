#include "telegram/session_files.h"
#include "base/paths.h"

#include "support/account_dirs.h"

#include <sqlite3.h>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <functional>
#include <set>

namespace fs = std::filesystem;
using telegram::testing::AccountDirs;

namespace {

// The set makes the comparison independent of the order in which the system lists the directory.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class SessionFiles : public AccountDirs {};

TEST_F(SessionFiles, LookupPrefersDataDirectoryThenWorkingDirectoryThenRoot) {
    const std::string name = "session_account_1";
    // With no file anywhere, the answer is the path in the data directory, although nothing exists
    // there yet.
    EXPECT_EQ(telegram::session_file_path(name, where_), where_.data_dir / "session_account_1.session");
    EXPECT_FALSE(telegram::session_file_exists(name, where_));

    // Files are added from the lowest priority to the highest, so each new one has to win over
    // those already present. Empty files are enough, since the lookup goes by existence and not by
    // content.
    write_file(where_.project_root / "session_account_1.session", "");
    EXPECT_EQ(telegram::session_file_path(name, where_), where_.project_root / "session_account_1.session");
    write_file(where_.working_dir / "session_account_1.session", "");
    EXPECT_EQ(telegram::session_file_path(name, where_), where_.working_dir / "session_account_1.session");
    write_file(where_.data_dir / "session_account_1.session", "");
    EXPECT_EQ(telegram::session_file_path(name, where_), where_.data_dir / "session_account_1.session");
}

TEST_F(SessionFiles, ProbeIsTrueOnlyForASignedInUserAndLeavesTheFileAlone) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool valid;
    };
    const Case cases[] = {
        {"signed in", [](const fs::path& f) { write_session(f, 777000); }, true},
        {"signed in, WAL", [](const fs::path& f) { write_session(f, 42, true); }, true},
        {"only a null user", [](const fs::path& f) { write_session(f, std::nullopt); }, false},
        {"empty file", [](const fs::path& f) { write_file(f, ""); }, false},
        {"not a database", [](const fs::path& f) { write_file(f, std::string(4096, 'x')); }, false},
        {"database without sessions",
         [](const fs::path& f) {
             write_session(f, 1);
             sqlite3* db = nullptr;
             sqlite3_open(base::path_text(f).c_str(), &db);
             sqlite3_exec(db, "DROP TABLE sessions; CREATE TABLE other(x)", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = root_ / "probe";
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::path file = dir / "s.session";
        c.make(file);
        auto before_names = listing(dir);
        auto before_bytes = read_file(file);
        auto before_time = fs::last_write_time(file);

        EXPECT_EQ(telegram::probe_session_file(file), c.valid);

        EXPECT_EQ(listing(dir), before_names) << "no companion file may appear";
        EXPECT_EQ(read_file(file), before_bytes);
        EXPECT_EQ(fs::last_write_time(file), before_time);
    }
    EXPECT_FALSE(telegram::probe_session_file(root_ / "absent.session"));
    EXPECT_FALSE(fs::exists(root_ / "absent.session"));
}

TEST_F(SessionFiles, ProbeReadsWhileAnotherConnectionHoldsAReadLock) {
    fs::path file = where_.data_dir / "session_account_1.session";
    write_session(file, 5);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(base::path_text(file).c_str(), &db), SQLITE_OK);
    sqlite3_exec(db, "BEGIN; SELECT * FROM sessions;", nullptr, nullptr, nullptr);
    EXPECT_TRUE(telegram::is_session_valid("session_account_1", where_));
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // A writer holding the exclusive lock past the probe's short wait: false.
    sqlite3_exec(db, "BEGIN EXCLUSIVE; UPDATE sessions SET date = 1;", nullptr, nullptr, nullptr);
    EXPECT_FALSE(telegram::is_session_valid("session_account_1", where_));
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

// The writer is a forked child killed mid-write.
#ifndef _WIN32
// #25: a process killed while it wrote the session file left a hot journal,
// and the next start took the signed-in session for one that was not.
TEST_F(SessionFiles, ASessionKilledMidWriteStillReadsAsSignedIn) {
    fs::path file = where_.data_dir / "session_account_1.session";
    write_session(file, 5);
    const pid_t pid = ::fork();
    if (pid == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(file.c_str(), &db);
        // A one-page cache spills the transaction into the file before it commits.
        sqlite3_exec(
            db,
            "PRAGMA cache_size = 1; BEGIN; UPDATE sessions SET user_id = NULL;"
            " CREATE TABLE filler (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
            " WHERE i < 2000) INSERT INTO filler SELECT randomblob(200) FROM n;",
            nullptr, nullptr, nullptr);
        ::kill(::getpid(), SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_GT(fs::file_size(fs::path(file.string() + "-journal")), 0u);
    EXPECT_TRUE(telegram::is_session_valid("session_account_1", where_));
}
#endif

TEST_F(SessionFiles, RemovalTakesCompanionsInEveryRootAndNothingElse) {
    for (const auto& dir : {where_.data_dir, where_.working_dir, where_.project_root}) {
        for (const char* suffix : {".session", ".session-journal", ".session-shm", ".session-wal"}) {
            write_file(dir / (std::string("session_account_1") + suffix), "x");
        }
        // This name begins with "session_account_1", so a removal that matched by prefix would
        // delete the session of account 10 too.
        write_file(dir / "session_account_10.session", "keep");
        write_file(dir / "korvana_session.session", "keep");
    }
    telegram::_remove_session_files("session_account_1", where_);
    for (const auto& dir : {where_.data_dir, where_.working_dir, where_.project_root}) {
        EXPECT_EQ(listing(dir),
                  (std::set<std::string>{"korvana_session.session", "session_account_10.session"}));
    }
    telegram::_remove_session_files("session_account_1", where_);  // nothing left: no failure
}

}  // namespace
