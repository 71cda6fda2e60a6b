#include "store/db.h"

#include "store/lead_views.h"
#include "store/records.h"
#include "store/runs.h"
#include "store/support/temp_db.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <thread>

namespace {

using testing_store::make_temp_dir;
using testing_store::TempDb;
using DbFile = TempDb;

std::vector<std::string> columns(store::Connection& c, const std::string& table) {
    auto st = c.query("SELECT name FROM pragma_table_info(?)", table);
    std::vector<std::string> out;
    while (st.step()) out.push_back(st.text(0));
    return out;
}

// The whole content of a database as text: schema and every row.
std::string dump(const std::filesystem::path& file) {
    auto c = store::Connection::open(file, store::Connection::Mode::ReadOnly);
    std::string out;
    // Sorting by name here and by rowid below gives equal databases equal text. SQLite's own
    // sqlite_ objects are left out.
    auto st = c.prepare("SELECT name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY name");
    std::vector<std::string> tables;
    while (st.step()) {
        out += st.text(0) + ": " + st.text(1) + "\n";
        if (st.text(1).rfind("CREATE TABLE", 0) == 0) tables.push_back(st.text(0));
    }
    for (const auto& t : tables) {
        auto rows = c.prepare("SELECT * FROM " + t + " ORDER BY rowid");
        while (rows.step()) {
            // NULL is written out as a word, so a column that changes from NULL to empty text
            // shows up in the comparison.
            for (int i = 0; i < rows.column_count(); ++i)
                out += (rows.is_null(i) ? "NULL" : rows.text(i)) + "|";
            out += "\n";
        }
    }
    return out;
}

// A database as an earlier version wrote it: no runs at all, leads unique per
// (user, chat, source), columns added later missing.
void write_legacy_db(const std::filesystem::path& file, bool with_null_text = false) {
    auto c = store::Connection::open(file);
    // The values are chosen for the upgrade test. The scores 60, 30 and NULL give different found,
    // checked and qualified counts, and lead 9 is older than lead 5, so a run start taken from the
    // first id would be wrong. The collection record starts before every lead, which shows whether
    // its time is used.
    c.exec(R"sql(
        CREATE TABLE chats (id INTEGER NOT NULL PRIMARY KEY, telegram_id BIGINT NOT NULL UNIQUE, title VARCHAR(255),
            username VARCHAR(255), category VARCHAR(100), chat_type VARCHAR(50), members_count INTEGER,
            is_active BOOLEAN, added_by VARCHAR(50), last_parsed_at DATETIME, created_at DATETIME);
        CREATE TABLE leads (id INTEGER NOT NULL PRIMARY KEY, telegram_user_id BIGINT NOT NULL, username VARCHAR(255),
            full_name VARCHAR(255), chat_id INTEGER, source VARCHAR(50), message_text TEXT, message_context TEXT,
            score INTEGER, pain_points TEXT, niche VARCHAR(100), is_business_owner BOOLEAN, ai_reasoning TEXT,
            status VARCHAR(50), created_at DATETIME,
            CONSTRAINT uq_user_chat_source UNIQUE (telegram_user_id, chat_id, source));
        CREATE TABLE parse_sessions (id INTEGER NOT NULL PRIMARY KEY, chat_id INTEGER, started_at DATETIME,
            finished_at DATETIME, messages_parsed INTEGER, leads_found INTEGER, status VARCHAR(50));
        CREATE TABLE search_runs (id INTEGER NOT NULL PRIMARY KEY, started_at DATETIME, finished_at DATETIME,
            status VARCHAR(50), keywords_json TEXT, sources_found INTEGER, leads_found INTEGER, leads_checked INTEGER,
            leads_qualified INTEGER, error_message TEXT);
        CREATE TABLE blacklist (id INTEGER NOT NULL PRIMARY KEY, username VARCHAR(255) NOT NULL UNIQUE,
            reason VARCHAR(255), added_at DATETIME);
        INSERT INTO chats VALUES (1, 100, 'Канал', 'chan', NULL, 'channel', 10, 1, 'auto', NULL, '2024-01-01 10:00:00');
        INSERT INTO leads VALUES (5, 777, 'anna', 'Анна', 1, 'channel_comment', 'помогите', NULL, 60, NULL, NULL, NULL,
            NULL, 'new', '2024-02-01 09:00:00.000001');
        INSERT INTO leads VALUES (9, 778, 'boris', NULL, 1, 'channel_comment', 'текст', NULL, 30, NULL, NULL, NULL,
            NULL, 'new', '2024-01-15 08:00:00.5');
        INSERT INTO leads VALUES (12, 779, NULL, NULL, 1, 'channel_admin', 'о канале', NULL, NULL, NULL, NULL, NULL,
            NULL, 'new', '2024-03-01 12:00:00.000002');
        INSERT INTO parse_sessions VALUES (3, 1, '2024-01-15 07:00:00', '2024-01-15 07:10:00', 40, 2, 'done');
    )sql");
    if (with_null_text)
        c.exec(
            "INSERT INTO leads VALUES (13, 780, 'x', NULL, 1, 'channel_comment', NULL, NULL, NULL, NULL, "
            "NULL, NULL,"
            " NULL, 'new', '2024-03-02 12:00:00')");
}

TEST(Db, SessionBeforeInitFailsWithTheMessage) {
    // The error can be seen only while the process has no current database, so the test depends on
    // running before those that call init_db.
    if (store::current_db_path()) GTEST_SKIP() << "another test of this process already opened a database";
    try {
        store::get_session();
        FAIL() << "no failure";
    } catch (const store::StoreError& e) {
        EXPECT_STREQ(e.what(), "База данных не инициализирована. Вызовите init_db()");
    }
    EXPECT_NO_THROW(store::migrate_db());
}

TEST_F(DbFile, FreshSchemaHasEveryColumnInOrderAndInitTwiceChangesNothing) {
    {
        auto s = store::get_session(store::TxMode::Read);
        EXPECT_EQ(columns(s.conn(), "leads"),
                  (std::vector<std::string>{"id", "telegram_user_id", "username", "full_name", "chat_id",
                                            "run_id", "source", "message_text", "message_context", "score",
                                            "pain_points", "niche", "is_business_owner", "ai_reasoning",
                                            "analysis_version", "status", "created_at", "updated_at"}));
        EXPECT_EQ(columns(s.conn(), "chats").size(), 13u);
        EXPECT_EQ(columns(s.conn(), "parse_sessions").size(), 9u);  // posts_read last
        EXPECT_EQ(columns(s.conn(), "search_runs").size(), 12u);    // run_state last
        EXPECT_EQ(columns(s.conn(), "blacklist").size(), 4u);
    }
    const auto before = dump(db_file_);
    store::init_db(db_file_);
    EXPECT_EQ(dump(db_file_), before);
}

TEST(DbMigration, OldUniqueConstraintMovesToTheRunAndKeepsEveryLead) {
    const auto dir = make_temp_dir("mig");
    const auto file = dir / "korvana.db";
    write_legacy_db(file);
    store::init_db(file);

    auto s = store::get_session(store::TxMode::Read);
    auto st = s->prepare("SELECT id, created_at, updated_at, score, run_id FROM leads ORDER BY id");
    std::vector<std::tuple<std::int64_t, std::string, std::string, std::optional<std::int64_t>, std::int64_t>>
        rows;
    while (st.step()) rows.emplace_back(st.int64(0), st.text(1), st.text(2), st.opt_int64(3), st.int64(4));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(std::get<0>(rows[0]), 5);
    EXPECT_EQ(std::get<1>(rows[0]), "2024-02-01 09:00:00.000001");
    EXPECT_EQ(std::get<2>(rows[0]), "2024-02-01 09:00:00.000001");  // updated_at filled from created_at
    EXPECT_EQ(std::get<3>(rows[0]), 60);
    EXPECT_EQ(std::get<0>(rows[2]), 12);
    EXPECT_EQ(std::get<3>(rows[2]), std::nullopt);

    // The legacy run owns every lead and collection record and spans the leads' times.
    EXPECT_EQ(s->scalar_int("SELECT COUNT(*) FROM search_runs"), 1);
    auto run = s->prepare(
        "SELECT id, status, started_at, finished_at, keywords_json, leads_found, leads_checked,"
        " leads_qualified, sources_found, name, error_message FROM search_runs");
    ASSERT_TRUE(run.step());
    const auto run_id = run.int64(0);
    EXPECT_EQ(run.text(1), "completed");
    // The earliest and latest created_at belong to leads 9 and 12. The collection record's earlier
    // start at 07:00 does not count.
    EXPECT_EQ(run.text(2), "2024-01-15 08:00:00.5");
    EXPECT_EQ(run.text(3), "2024-03-01 12:00:00.000002");
    EXPECT_EQ(run.text(4), "[]");
    // Found counts all three leads, checked the two that have a score, and qualified just the one
    // with 60, as 30 is below the threshold.
    EXPECT_EQ(run.int64(5), 3);
    EXPECT_EQ(run.int64(6), 2);
    EXPECT_EQ(run.int64(7), 1);
    EXPECT_EQ(run.int64(8), 0);
    EXPECT_TRUE(run.is_null(9));
    EXPECT_TRUE(run.is_null(10));
    for (const auto& r : rows) EXPECT_EQ(std::get<4>(r), run_id);
    EXPECT_EQ(s->scalar_int("SELECT run_id FROM parse_sessions WHERE id = 3"), run_id);
    EXPECT_EQ(columns(s.conn(), "chats").size(), 13u);
    // Ends the read transaction before the store calls below write to the same file.
    s.rollback();

    // The same contact, chat and source now fits into another run.
    const auto second = store::create_search_run();
    store::LeadFields f;
    f.telegram_user_id = 777;
    f.username = "anna";
    f.chat_id = 1;
    f.source = "channel_comment";
    f.message_text = "помогите";
    f.run_id = second.id;
    // The old rule would have refused this lead, since user 777, chat 1 and channel_comment repeat
    // lead 5. The different run makes it a new one.
    EXPECT_TRUE(store::create_lead(f));

    // The rebuilt leads table keeps the history's counts, old leads and new.
    const auto history = store::list_search_runs(file);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].id, second.id);
    // The newest run comes first. Its single lead has no score yet, so it is found but not
    // checked, while the legacy run below still gives the 3, 2 and 1 that the upgrade stored.
    EXPECT_EQ((std::array{history[0].found, history[0].checked, history[0].qualified, history[0].shown}),
              (std::array<std::int64_t, 4>{1, 0, 0, 0}));
    EXPECT_EQ((std::array{history[1].found, history[1].checked, history[1].qualified, history[1].shown}),
              (std::array<std::int64_t, 4>{3, 2, 1, 1}));

    // A second start finds nothing left to do.
    const auto before = dump(file);
    store::init_db(file);
    EXPECT_EQ(dump(file), before);
    std::filesystem::remove_all(dir);
}

// Issue #12: the rebuild dropped columns the program does not know.
TEST(DbMigration, RebuildKeepsColumnsTheProgramDoesNotKnow) {
    const auto dir = make_temp_dir("migextra");
    const auto file = dir / "korvana.db";
    write_legacy_db(file);
    {
        auto c = store::Connection::open(file);
        // Doubled quotes inside a quoted name stand for one quote character, so the rebuild has to
        // escape the name again when it copies the column, and rating has no declared type at all.
        // The values come from the id, for example "позвонить 5" and 10 for lead 5, so a value
        // that lands in the wrong row or column is noticed.
        c.exec(R"sql(ALTER TABLE leads ADD COLUMN "заметка ""менеджера""" VARCHAR(40);
                     ALTER TABLE leads ADD COLUMN rating;
                     UPDATE leads SET "заметка ""менеджера""" = 'позвонить ' || id, rating = id * 2;)sql");
    }
    store::init_db(file);
    auto s = store::get_session(store::TxMode::Read);
    auto st = s->prepare(R"sql(SELECT id, "заметка ""менеджера""", rating FROM leads ORDER BY id)sql");
    int rows = 0;
    while (st.step()) {
        ++rows;
        EXPECT_EQ(st.text(1), "позвонить " + std::to_string(st.int64(0)));
        EXPECT_EQ(st.int64(2), st.int64(0) * 2);
    }
    EXPECT_EQ(rows, 3);
    // The per-run rule is in place, so the rebuild really ran.
    EXPECT_EQ(s->scalar_int("SELECT COUNT(*) FROM pragma_index_list('leads') WHERE \"unique\" = 1"), 1);
    s.rollback();
    std::filesystem::remove_all(dir);
}

TEST(DbMigration, FailureRollsEverythingBack) {
    const auto dir = make_temp_dir("migfail");
    const auto file = dir / "korvana.db";
    // A lead without text cannot enter the rebuilt table (message_text NOT NULL).
    write_legacy_db(file, /*with_null_text=*/true);
    const auto before = dump(file);
    try {
        store::init_db(file);
        // ADD_FAILURE goes on where FAIL would return, so the comparison with the old content and
        // the removal of the folder still run.
        ADD_FAILURE() << "the migration must fail";
    } catch (const store::StoreError& e) {
        // Said as what it is, not as a file that would not open.
        EXPECT_EQ(
            std::string(e.what()).rfind("Не удалось обновить схему базы данных " + file.string() + ": ", 0),
            0u)
            << e.what();
    }
    EXPECT_EQ(dump(file), before);
    std::filesystem::remove_all(dir);
}

TEST(DbOpen, FileThatIsNotADatabaseFailsClearlyAndStaysAsItWas) {
    const auto dir = make_temp_dir("notdb");
    const auto file = dir / "korvana.db";
    const std::string junk(4096, 'x');
    // The temporary stream closes at the end of this statement, so all 4096 bytes are in the file
    // before init_db opens it.
    std::ofstream(file, std::ios::binary) << junk;
    try {
        store::init_db(file);
        FAIL() << "no failure";
    } catch (const store::StoreError& e) {
        EXPECT_NE(std::string(e.what()).find("не является базой данных SQLite"), std::string::npos)
            << e.what();
    }
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, junk);
    std::filesystem::remove_all(dir);
}

TEST_F(DbFile, WriterWaitsForAnotherWriterAndFailsClearlyPastTheTimeout) {
    auto other = store::Connection::open(db_file_);
    other.exec("BEGIN IMMEDIATE");
    // The commit comes from a second thread because the main thread is blocked inside
    // create_search_run. The main thread leaves this connection alone until the join, so the two
    // never use it at once.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        other.exec("COMMIT");
    });
    EXPECT_NO_THROW(store::create_search_run());  // waited for the commit
    release.join();

    // From here the lock is held for longer than the wait, and the call has to fail after about
    // 100 ms with an error that busy() recognises.
    store::set_busy_timeout_ms(100);
    store::init_db(db_file_);  // fresh connections take the short timeout
    auto holder = store::Connection::open(db_file_);
    holder.exec("BEGIN IMMEDIATE");
    try {
        store::create_search_run();
        FAIL() << "no failure";
    } catch (const store::StoreError& e) {
        EXPECT_TRUE(e.busy()) << e.what();
    }
    holder.exec("ROLLBACK");
    store::set_busy_timeout_ms(store::BUSY_TIMEOUT_MS);
}

// Issue #12: every start took the write lock for the schema check, so a read
// command failed while another process wrote.
TEST_F(DbFile, StartBesideABusyWriterNeedsTheLockOnlyToChangeTheSchema) {
    // With the short timeout, a start that asks for the write lock without need fails quickly
    // instead of waiting for the writer.
    store::set_busy_timeout_ms(100);
    auto writer = store::Connection::open(db_file_);
    writer.exec("BEGIN IMMEDIATE");
    writer.exec("INSERT INTO blacklist (username) VALUES ('spam')");
    EXPECT_NO_THROW(store::init_db(db_file_));  // current schema: nothing to change
    writer.exec("ROLLBACK");

    // A schema that must change still waits for the lock, and says so when it cannot get it.
    writer.exec("DROP INDEX ix_leads_run_score");
    writer.exec("BEGIN IMMEDIATE");
    try {
        store::init_db(db_file_);
        ADD_FAILURE() << "the upgrade must need the write lock";
    } catch (const store::StoreError& e) {
        EXPECT_TRUE(e.busy()) << e.what();
    }
    writer.exec("ROLLBACK");
    store::init_db(db_file_);
    EXPECT_EQ(writer.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'ix_leads_run_score'"), 1);
    store::set_busy_timeout_ms(store::BUSY_TIMEOUT_MS);
}

TEST_F(DbFile, ReadOnlyConnectionCannotWrite) {
    auto ro = store::open_read_only();
    // The read shows that the connection works, so the error below comes from the write. SQLite
    // refuses the DELETE on a read-only connection even though the table is empty.
    EXPECT_EQ(ro.scalar_int("SELECT COUNT(*) FROM leads"), 0);
    EXPECT_THROW(ro.execute("DELETE FROM leads"), store::StoreError);
}

TEST_F(DbFile, UncommittedUnitOfWorkRollsBack) {
    {
        auto s = store::get_session();
        // The session goes out of scope without a commit, and that alone must undo the insert
        // before is_blacklisted looks for it.
        s->execute("INSERT INTO blacklist (username, reason, added_at) VALUES (?, ?, ?)", "x", nullptr, "t");
    }
    EXPECT_FALSE(store::is_blacklisted("x"));
}

}  // namespace

namespace {

TEST_F(DbFile, SameStatementTextCanRunNestedOnOneConnection) {
    for (int i = 0; i < 3; ++i) store::create_search_run();
    auto s = store::get_session(store::TxMode::Read);
    int pairs = 0;
    for (int round = 0; round < 2; ++round) {  // the second round reuses the cached statements
        auto outer = s->prepare("SELECT id FROM search_runs ORDER BY id");
        while (outer.step()) {
            // The text equals that of the outer statement, which is still in the middle of its
            // rows. A cache that handed out the same statement twice would disturb the outer loop
            // and change the count, which should be 3 outer rows times 3 inner rows times 2
            // rounds, or 18.
            auto inner = s->prepare("SELECT id FROM search_runs ORDER BY id");
            while (inner.step()) ++pairs;
        }
    }
    EXPECT_EQ(pairs, 18);
}

}  // namespace
