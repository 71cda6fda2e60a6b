// POSIX only: each case runs korvana in a forked child to catch its exit.
#ifndef _WIN32
// The korvana executable as a user runs it: in a folder of its own, with its
// own data directory and nothing of the caller's environment.
#include "cli/korvana.h"
#include "base/process.h"

#include "mtproto/session_file/session_file.h"
#include "store/run_lock.h"
#include "zentrik_version.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

namespace {

namespace fs = std::filesystem;

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, so a log that was
// not written looks the same as an empty one.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Result {
    // -1 stays for a child ended by a signal. 126 and 127 come from run() itself: the folder or
    // the output files could not be set up, or the executable could not be started.
    int status = -1;
    std::string out, err;
};

class Korvana : public ::testing::Test {
  protected:
    void SetUp() override {
        static int counter = 0;
        root = fs::temp_directory_path() /
               ("zk_korvana_" + std::to_string(base::current_process_id()) + "_" + std::to_string(counter++));
        fs::remove_all(root);
        cwd = root / "work";
        data = root / "data";
        fs::create_directories(cwd);
    }
    void TearDown() override { fs::remove_all(root); }

    // Both files are truncated, so a second call in the same test replaces the configuration. The
    // default database path is relative: run() changes to cwd first, and the result is the very
    // file that count() and exec() open.
    void write_config(const std::string& config = "database:\n  path: korvana.db\n",
                      const std::string& chats = "keywords_for_search: []\n") {
        fs::create_directories(cwd / "config");
        std::ofstream(cwd / "config" / "config.yaml") << config;
        std::ofstream(cwd / "config" / "chats.yaml") << chats;
    }

    // Forks, redirects the child's output into two files under root, starts korvana and blocks
    // until it ends. Files instead of pipes mean the child cannot stall on a full pipe while this
    // process is waiting for it. Both files are read after the wait, when nothing more is written
    // to them.
    Result run(std::vector<std::string> args, const std::map<std::string, std::string>& extra_env = {}) {
        const std::string exe = std::string(ZENTRIK_BIN_DIR) + "/korvana";
        const fs::path out_file = root / "stdout", err_file = root / "stderr";
        // This list is the child's whole environment, because execve takes it in place of the
        // caller's. Telegram credentials set in the developer's shell therefore stay out, and a
        // test that wants some passes them in extra_env.
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (root / "home").string(),
                                        "KORVANA_DATA_DIR=" + data.string()};
        for (const auto& [k, v] : extra_env) env.push_back(k + "=" + v);
        // By convention the first argument is the program itself, so the options start at index 1.
        // args is a copy, and the caller's list stays as it was.
        args.insert(args.begin(), exe);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Done after the fork so that the test process keeps its own folder. _exit skips the
            // exit handlers and the stdio buffers copied from the parent, which exit would run and
            // flush a second time.
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            // Mode "w" empties both files, so a later run in the same test does not see the
            // earlier one's text. The redirected descriptors stay open across execve.
            if (!std::freopen(out_file.c_str(), "w", stdout) || !std::freopen(err_file.c_str(), "w", stderr))
                ::_exit(126);
            // execve wants arrays of mutable pointers ended by a null. The pointers borrow the
            // strings in args and env, which must not be changed or resized from here on.
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        Result r;
        // WEXITSTATUS has a meaning only after a normal exit. A crash is turned into -1, which no
        // real exit status (0 to 255) can equal.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(out_file);
        r.err = slurp(err_file);
        return r;
    }

    std::string log_text() const { return slurp(data / "logs" / "korvana.log"); }

    // Runs a query for one number on korvana.db in the work folder. A query that cannot be
    // prepared, for instance because the table is missing, or that gives no row returns -1, so it
    // cannot pass for a count of 0. Tests that configure another database path cannot use this
    // helper.
    std::int64_t count(const std::string& sql) const {
        sqlite3* db = nullptr;
        sqlite3_open((cwd / "korvana.db").c_str(), &db);
        sqlite3_stmt* st = nullptr;
        std::int64_t n = -1;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        // Finalizing a null statement does nothing, so a failed prepare can share this path. The
        // statement has to go before the connection, since sqlite3_close refuses while one is
        // open.
        sqlite3_finalize(st);
        sqlite3_close(db);
        return n;
    }

    // sqlite3_exec takes several statements separated by semicolons, which lets a test insert its
    // chats and leads in one call. An SQL error is recorded as a test failure but does not end the
    // test.
    void exec(const std::string& sql) const {
        sqlite3* db = nullptr;
        sqlite3_open((cwd / "korvana.db").c_str(), &db);
        char* err = nullptr;
        if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) ADD_FAILURE() << err;
        // err is still null after success, and sqlite3_free accepts that.
        sqlite3_free(err);
        sqlite3_close(db);
    }

    fs::path root, cwd, data;
};

TEST_F(Korvana, HelpListsEveryOptionWithItsText) {
    write_config();
    const auto r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Korvana — Telegram lead research parser"), std::string::npos) << r.out;
    const std::pair<const char*, const char*> options[] = {
        {"--version", "Показать версию и выйти"},
        {"--run", "Запустить по расписанию"},
        {"--parse-now", "Немедленно запустить парсинг"},
        {"--analyze-now", "Немедленно запустить анализ"},
        {"--discover-chats", "Найти чаты и добавить в базу"},
        {"--dashboard", "Показать статистику и выйти"},
        {"--cleanup", "Удалить лидов без username из базы"},
        {"--reset-db", "Сбросить всех лидов и запустить парсинг заново"},
        {"--parse-admins", "Спарсить администраторов каналов как лидов"},
        {"--report ID", "Записать отчёт о запуске (PDF или HTML) и выйти"},
        {"--account-health", "Показать состояние Telegram-аккаунта и выйти"},
        {"--continue-run N", "Продолжить прерванный запуск поиска N"},
    };
    for (const auto& [name, help] : options) {
        const auto at = r.out.find(std::string(name) + " ");
        ASSERT_NE(at, std::string::npos) << name;
        const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
        EXPECT_NE(line.find(help), std::string::npos) << line;
    }
    // Issue #24: the statuses a script can test are documented.
    for (const char* status : {"Коды завершения:", "  0 ", "  1 ", "  2 ", "  130 "})
        EXPECT_NE(r.out.find(status), std::string::npos) << status << "\n" << r.out;
}

// Issue #12: "--dashboard=0" fell through to the Telegram stage and unknown
// options gave an English text with exit status 109.
TEST_F(Korvana, ValuesAndUnknownOptionsAreUsageErrorsInRussian) {
    write_config();
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"--dashboard=0"}, "параметр --dashboard не принимает значения"},
        {{"--run=", "--dashboard"}, "параметр --run не принимает значения"},
        {{"--no-such-option"}, "неизвестный параметр «--no-such-option»"},
        {{"--dashboard", "extra"}, "неизвестный параметр «extra»"},
        {{"-d"}, "неизвестный параметр «-d»"},
        {{"--report"}, "параметру --report нужно значение ID"},
        {{"--report="}, "параметру --report нужно значение ID"},
        {{"--output", "r.pdf"}, "параметр --output нужен только вместе с --report"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        const auto r = run(c.args);
        EXPECT_EQ(r.status, cli::EXIT_USAGE);
        EXPECT_EQ(r.err.rfind(std::string("korvana: ") + c.says, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("Использование: korvana"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
        EXPECT_FALSE(fs::exists(cwd / "korvana.db"));  // nothing ran
    }
}

TEST_F(Korvana, StartUpFailuresAreSaidOnceAndNamed) {
    // A configuration "file" that is a folder is not an empty configuration.
    fs::create_directories(cwd / "config" / "config.yaml");
    std::ofstream(cwd / "config" / "chats.yaml") << "keywords_for_search: []\n";
    const auto folder = run({"--dashboard"});
    EXPECT_EQ(folder.status, 1);
    EXPECT_NE(folder.err.find("config.yaml: это папка"), std::string::npos) << folder.err;
    // The folder named config.yaml has to go before write_config() can put a file there. Its
    // streams are not checked, so the old state would remain without a word.
    fs::remove_all(cwd / "config");

    write_config("database:\n  path: broken.db\n");
    // 4096 bytes of "x" have no SQLite header. SQLite reads the header with the first access and
    // not while opening, so this failure arises later in the start than the unopened path below.
    std::ofstream(cwd / "broken.db") << std::string(4096, 'x');
    const auto broken = run({"--dashboard"});
    EXPECT_EQ(broken.status, 1);
    const std::string says = "не является базой данных SQLite";
    const auto first = broken.err.find(says);
    EXPECT_NE(first, std::string::npos) << broken.err;
    // Searching again from one past the first match finds a second copy, as there would be if two
    // layers both reported the same failure.
    EXPECT_EQ(broken.err.find(says, first + 1), std::string::npos) << broken.err;

    // SQLite creates a missing database file but not its parent folders, so this path cannot be
    // opened.
    write_config("database:\n  path: nested/missing/x.db\n");
    const auto unopened = run({"--dashboard"});
    EXPECT_EQ(unopened.status, 1);
    EXPECT_NE(unopened.err.find("Не удалось открыть базу данных nested/missing/x.db: "), std::string::npos)
        << unopened.err;
    // The search is case-sensitive: the capitalised sentence checked above does not match, while a
    // lower-case repeat of it inside the message would.
    EXPECT_EQ(unopened.err.find("не удалось открыть базу данных"), std::string::npos) << unopened.err;
}

TEST_F(Korvana, MissingConfigurationFileIsNamed) {
    fs::create_directories(cwd / "config");
    const auto none = run({"--dashboard"});
    EXPECT_NE(none.status, 0);
    EXPECT_NE(none.err.find("config.yaml"), std::string::npos) << none.err;
    EXPECT_TRUE(none.out.empty());

    std::ofstream(cwd / "config" / "config.yaml") << "database:\n  path: korvana.db\n";
    const auto no_chats = run({"--dashboard"});
    EXPECT_NE(no_chats.status, 0);
    EXPECT_NE(no_chats.err.find("chats.yaml"), std::string::npos) << no_chats.err;
    EXPECT_FALSE(fs::exists(cwd / "korvana.db"));
}

// Issue #33: an installed korvana is started from any folder. Without a
// config/ folder of its own it works on the data directory's configuration,
// seeded from the shipped defaults, and on the database there.
TEST_F(Korvana, WithoutAConfigFolderTheDataDirectoryIsUsed) {
    const auto r = run({"--dashboard"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("=== Korvana Dashboard ==="), std::string::npos) << r.out;
    EXPECT_TRUE(fs::is_regular_file(data / "config" / "config.yaml"));
    EXPECT_TRUE(fs::is_regular_file(data / "config" / "chats.yaml"));
    EXPECT_TRUE(fs::is_regular_file(data / "korvana.db"));
    EXPECT_TRUE(fs::is_empty(cwd));

    // An absolute database path in that configuration is taken as it is.
    const auto elsewhere = root / "elsewhere.db";
    std::ofstream(data / "config" / "config.yaml") << "database:\n  path: " << elsewhere.string() << "\n";
    ASSERT_EQ(run({"--dashboard"}).status, 0);
    EXPECT_TRUE(fs::is_regular_file(elsewhere));
    EXPECT_TRUE(fs::is_empty(cwd));
}

TEST_F(Korvana, VersionIsTheProjectVersion) {
    const auto r = run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "korvana " ZENTRIK_VERSION "\n");
    EXPECT_FALSE(fs::exists(data));  // like --help, it reads and creates nothing
}

// Issue #30: the report of a run from the command line, drawn by the window's
// program beside korvana without a display.
TEST_F(Korvana, ReportOfARunIsWrittenByTheWindowsProgram) {
    if (!fs::exists(fs::path(ZENTRIK_BIN_DIR) / "zentrik")) GTEST_SKIP() << "built without the window";
    write_config();
    ASSERT_EQ(run({"--dashboard"}).status, 0);  // makes the database
    exec(
        "INSERT INTO search_runs (id, name, started_at, finished_at, status, keywords_json) VALUES "
        "(7, 'Психологи', '2025-03-07 10:00:00', '2025-03-07 10:30:00', 'completed', '[\"психолог\"]')");
    exec(
        "INSERT INTO leads (telegram_user_id, username, full_name, run_id, source, message_text, score, "
        "status, "
        "created_at) VALUES (1, 'olga', 'Ольга', 7, 'channel_comment', 'нужен психолог', 88, 'queued', "
        "'2025-03-07 10:10:00')");

    const auto pdf = cwd / "отчёт.pdf";
    const auto r = run({"--report", "7", "--output", pdf.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(pdf));
    EXPECT_EQ(slurp(pdf).substr(0, 4), "%PDF");
    EXPECT_NE(log_text().find("Отчёт о запуске #7 сохранён"), std::string::npos);

    // Without --output it goes to the data directory's exports, as HTML when asked.
    EXPECT_EQ(run({"--report=7"}).status, 0);
    EXPECT_TRUE(fs::exists(data / "exports" / "report_7.pdf"));
    EXPECT_EQ(run({"--report", "7", "--output", (cwd / "r.html").string()}).status, 0);
    EXPECT_EQ(slurp(cwd / "r.html").substr(0, 15), "<!DOCTYPE html>");

    struct Case {
        const char* id;
        const char* says;
    } failures[] = {{"8", "Запуск #8 не найден"}, {"abc", "Номер запуска «abc» не является числом"}};
    for (const auto& c : failures) {
        SCOPED_TRACE(c.id);
        const auto f = run({"--report", c.id});
        EXPECT_EQ(f.status, 1);
        EXPECT_NE(f.err.find(c.says), std::string::npos) << f.err;
    }
}

TEST_F(Korvana, DashboardOnAFreshDatabaseWinsOverSecondStageOptions) {
    // A name other than the default shows that the path is really taken from the configuration.
    write_config("database:\n  path: stats.db\n");
    const auto r = run({"--dashboard", "--parse-now"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("=== Korvana Dashboard ==="), std::string::npos);
    EXPECT_NE(r.out.find("Нет лидов"), std::string::npos);
    EXPECT_NE(r.out.find("Нет чатов"), std::string::npos);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);  // not a terminal: no colour codes
    EXPECT_TRUE(fs::exists(cwd / "stats.db"));
    const std::string log = log_text();
    const auto started = log.find("=== Korvana запущен ===");
    EXPECT_NE(started, std::string::npos) << log;
    EXPECT_GT(log.find("Дашборд отображён"), started);
    // --parse-now on its own would go on to the Telegram stage, so a log without that word shows
    // that the dashboard ended the program.
    EXPECT_EQ(log.find("Telegram"), std::string::npos) << log;
}

TEST_F(Korvana, PeopleByStatusOnTheConsoleInAFileAndOnTheDashboard) {
    write_config();
    ASSERT_EQ(run({"--dashboard"}).status, 0);
    exec(
        R"(INSERT INTO leads (telegram_user_id, username, full_name, message_text, source, status, score, created_at, updated_at) VALUES
              (1, 'anna', 'Анна', 'x', 'channel_comment', 'queued', 80, '2025-03-01 10:00:00', '2025-03-01 10:00:00'),
              (2, 'boris', 'Борис', 'x', 'channel_comment', 'queued', 70, '2025-03-01 10:00:00', '2025-03-01 10:00:00'),
              (3, 'vera', 'Вера', 'x', 'channel_comment', 'queued', 60, '2025-03-02 10:00:00', '2025-03-02 10:00:00');
            UPDATE persons SET status = 'client', note = 'Первая встреча 10.03, платит' WHERE telegram_user_id = 1;
            UPDATE persons SET status = 'do_not_contact' WHERE telegram_user_id = 2;)");

    const auto clients = run({"--people", "client"});
    EXPECT_EQ(clients.status, 0) << clients.err;
    EXPECT_NE(clients.out.find("@anna"), std::string::npos) << clients.out;
    EXPECT_NE(clients.out.find("Клиент"), std::string::npos);
    EXPECT_EQ(clients.out.find("@vera"), std::string::npos);
    EXPECT_NE(clients.out.find("Людей: 1"), std::string::npos);

    const auto file = root / "people.csv";
    EXPECT_EQ(run({"--people", "all", "--people-export", file.string()}).status, 0);
    const auto csv = slurp(file);
    EXPECT_EQ(csv.rfind("\xEF\xBB\xBFUsername,Имя,Статус,Оценка,Лидов,Последний раз,Заметка\r\n", 0), 0u);
    EXPECT_NE(csv.find("@anna,Анна,Клиент,80,1,01.03.2025 10:00,\"Первая встреча 10.03, платит\"\r\n"),
              std::string::npos)
        << csv;
    EXPECT_NE(csv.find("@vera"), std::string::npos);
    EXPECT_EQ(csv.find("@boris"), std::string::npos);  // not to be written to: only when asked for
    EXPECT_EQ(run({"--people", "do_not_contact", "--people-export", file.string()}).status, 0);
    EXPECT_NE(slurp(file).find("@boris"), std::string::npos);

    const auto dashboard = run({"--dashboard"});
    const auto chats = dashboard.out.find("Активные чаты:");
    const auto people = dashboard.out.find("ЛЮДИ ПО СТАТУСАМ:");
    ASSERT_NE(people, std::string::npos) << dashboard.out;
    EXPECT_GT(people, chats);
    EXPECT_NE(dashboard.out.find("Клиент:", people), std::string::npos);

    const auto bad = run({"--people", "friends"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("неизвестный статус «friends»"), std::string::npos) << bad.err;
}

TEST_F(Korvana, AccountHealthIsATableReadOfflineFromTheSession) {
    write_config();
    const auto none = run({"--account-health"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.out.find("не подключена"), std::string::npos) << none.out;

    // A signed-in session that met a long wait, resolved much today and used
    // up its post searches.
    fs::create_directories(data);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    {
        mtproto::SessionFile file(mtproto::session_file_path(data, "session_account_1"));
        mtproto::StoredSession session;
        session.home_dc = 2;
        session.user_id = 7101;
        session.auth_keys[2] = std::vector<std::uint8_t>(256, 7);
        file.save_session(session);
        mtproto::AccountLimits limits;
        limits.first_seen = now - 3 * 86400;
        limits.methods["contacts.search"] = {now + 3600, 86400, now - 60, 0, {}, 0};
        limits.resolutions_day = mtproto::local_day(now);
        limits.resolutions = 130;
        limits.post_search = mtproto::PostSearchQuota{3, 0, now + 7200, false, now};
        file.save_limits(limits);
    }
    const auto r = run({"--account-health"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* text : {"DC 2", "не меньше 3 дн.", "130 из 150", "осталось 0 из 3", "поиск каналов",
                             "ожидание 24 ч", "ещё 1 ч", "лучше начать завтра", "по хэштегам закончились"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    EXPECT_EQ(log_text().find("Telegram-сессия для чтения"), std::string::npos) << "no connection";
}

// Issue #24: the dashboard failed after the busy timeout while another
// process held a write transaction; a read-only view needs no write lock.
TEST_F(Korvana, DashboardReadsBesideAWriter) {
    write_config();
    ASSERT_EQ(run({"--dashboard"}).status, 0);
    exec(
        "INSERT INTO leads (telegram_user_id, username, message_text, source, status, score, created_at, "
        "updated_at) VALUES (1, 'anna', 'x', 'channel_comment', 'queued', 80, '2025-03-01 10:00:00', "
        "'2025-03-01 10:00:00')");
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open((cwd / "korvana.db").c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(writer,
                     "BEGIN IMMEDIATE; INSERT INTO leads (telegram_user_id, username, message_text, source, "
                     "status, created_at, updated_at) VALUES (2, 'boris', 'x', 'channel_comment', 'new', "
                     "'2025-03-01 10:00:00', '2025-03-01 10:00:00')",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    const auto r = run({"--dashboard"});
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("=== Korvana Dashboard ==="), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("@anna"), std::string::npos) << r.out;
}

TEST_F(Korvana, CleanupAndResetWorkOnTheConfiguredDatabase) {
    write_config();
    // This run is here to create the tables. Without it the inserts below would have nothing to go
    // into, hence the ASSERT.
    ASSERT_EQ(run({"--dashboard"}).status, 0);
    // Leads 2 and 3 count as having no username, one through NULL and one through an empty string.
    // The chat gets a last_parsed_at so that the reset later has something to clear.
    exec(
        R"(INSERT INTO chats (telegram_id, title, is_active, last_parsed_at) VALUES (1, 'Канал', 1, '2025-03-01 10:00:00');
            INSERT INTO leads (telegram_user_id, username, message_text, source, status, created_at, updated_at) VALUES
              (1, 'anna', 'x', 'channel_comment', 'new', '2025-03-01 10:00:00', '2025-03-01 10:00:00'),
              (2, NULL, 'x', 'channel_comment', 'new', '2025-03-01 10:00:00', '2025-03-01 10:00:00'),
              (3, '', 'x', 'channel_comment', 'new', '2025-03-01 10:00:00', '2025-03-01 10:00:00'),
              (4, 'boris', 'x', 'channel_comment', 'new', '2025-03-01 10:00:00', '2025-03-01 10:00:00');)");

    // Cleanup takes leads 2 and 3 and leaves 2 of 4. Had the reset run as well, 0 would be left.
    const auto cleaned = run({"--cleanup", "--reset-db"});
    EXPECT_EQ(cleaned.status, 0) << cleaned.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 2);  // only the first matching command ran
    EXPECT_NE(log_text().find("Очистка завершена: удалено 2 лидов без username"), std::string::npos);

    const auto reset = run({"--reset-db"});
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 0);
    // The chat row survives the reset and loses just its time, which makes it due for parsing
    // again.
    EXPECT_EQ(count("SELECT COUNT(*) FROM chats WHERE last_parsed_at IS NULL"), 1);
    EXPECT_NE(log_text().find("База сброшена: 2 лидов удалено. Чаты сохранены, таймер парсинга сброшен."),
              std::string::npos);
}

// #24: a reset during a run deleted the running run's record; a reset keeps
// the old database beside the new one.
TEST_F(Korvana, RunLockRefusesASecondRunAndTheResetKeepsACopy) {
    write_config();
    ASSERT_EQ(run({"--dashboard"}).status, 0);
    exec(R"(INSERT INTO search_runs (name, started_at, status, keywords_json, sources_found, leads_found,
              leads_checked, leads_qualified) VALUES ('Упал', '2025-03-01 10:00:00', 'running', '[]', 0, 0, 0, 0);
            INSERT INTO leads (telegram_user_id, username, message_text, source, status, run_id, created_at,
              updated_at) VALUES (1, 'anna', 'x', 'channel_comment', 'new', 1, '2025-03-01 10:00:00',
              '2025-03-01 10:05:00');)");
    {
        // A search of the window holds the database: every command but the dashboard is refused.
        auto lock = store::RunLock::try_acquire(cwd / "korvana.db", "поиск «Окно»");
        ASSERT_TRUE(lock);
        for (const char* option : {"--reset-db", "--cleanup", "--analyze-now", "--parse-now"}) {
            SCOPED_TRACE(option);
            const auto refused = run({option});
            EXPECT_EQ(refused.status, cli::EXIT_FAILURE_STATUS);
            EXPECT_NE(refused.err.find("уже работает другой запуск (поиск «Окно», процесс " +
                                       std::to_string(base::current_process_id()) + ")"),
                      std::string::npos)
                << refused.err;
        }
        EXPECT_EQ(run({"--dashboard"}).status, 0);
        EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 1);
        EXPECT_EQ(count("SELECT COUNT(*) FROM search_runs WHERE status = 'running'"), 1);
    }

    const auto reset = run({"--reset-db"});
    EXPECT_EQ(reset.status, 0) << reset.err;
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 0);
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(cwd))
        if (e.path().filename().string().rfind("korvana-backup-", 0) == 0) copies.push_back(e.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_NE(reset.err.find("Копия базы до сброса сохранена: " + copies[0].string()), std::string::npos)
        << reset.err;
    EXPECT_EQ(fs::status(copies[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // The copy is the database as it was, the run found interrupted on the way in.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(copies[0].c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT status, leads_found, (SELECT COUNT(*) FROM leads) FROM search_runs",
                           -1, &st, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "interrupted");
    EXPECT_EQ(sqlite3_column_int(st, 1), 1);
    EXPECT_EQ(sqlite3_column_int(st, 2), 1);
    sqlite3_finalize(st);
    sqlite3_close(db);
}

// #25: the command line continues a run of the window's history by its id.
TEST_F(Korvana, ContinueRunTakesUpAnInterruptedRunOfTheDataDirectory) {
    // A run killed during qualification: two leads left unscored.
    const auto db_file = data / "korvana.db";
    const auto missing = run({"--continue-run", "1"});  // no run yet; the data directory is made
    EXPECT_EQ(missing.status, cli::EXIT_FAILURE_STATUS);
    EXPECT_NE(missing.err.find("Запуск №1 не продолжен: Запуск №1 не найден"), std::string::npos)
        << missing.err;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           R"(INSERT INTO search_runs (name, started_at, status, keywords_json, sources_found,
                   leads_found, leads_checked, leads_qualified, run_state) VALUES ('Вечер',
                   '2025-03-01 10:00:00', 'running', '["психолог"]', 2, 0, 0, 0,
                   '{"phase": "qualify", "include_comments": true, "include_admins": true, "round": 1}');
                 INSERT INTO leads (telegram_user_id, username, message_text, source, status, run_id, created_at,
                   updated_at) VALUES (1, 'anna', 'Посоветуйте психолога', 'channel_comment', 'new', 1,
                   '2025-03-01 10:00:00', '2025-03-01 10:00:00'),
                   (2, 'boris', 'Спасибо!', 'channel_comment', 'new', 1, '2025-03-01 10:00:00',
                   '2025-03-01 10:00:00');)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);

    const auto r = run({"--continue-run=1"});
    // Qualification ran on the leads it had left; without an AI key in this
    // data directory it marks them so, and a run that qualified nobody that
    // way fails naming why (#24).
    EXPECT_EQ(r.status, cli::EXIT_FAILURE_STATUS) << r.out << r.err;
    EXPECT_NE(r.out.find("Запуск №1 «Вечер»: failed, источников 2, найдено 2, проверено 0"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("не указан ключ ИИ-анализа"), std::string::npos) << r.err;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT status FROM leads ORDER BY id", -1, &st, nullptr), SQLITE_OK);
    std::vector<std::string> statuses;
    while (sqlite3_step(st) == SQLITE_ROW)
        statuses.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    EXPECT_EQ(statuses, (std::vector<std::string>{"analysis_error", "analysis_error"}));

    // A failed run may be taken up again; without a key it fails the same way.
    const auto again = run({"--continue-run", "1"});
    EXPECT_EQ(again.status, cli::EXIT_FAILURE_STATUS);
    EXPECT_NE(again.out.find("Запуск №1 «Вечер»: failed"), std::string::npos) << again.out << again.err;
    for (const char* bad : {"--continue-run", "--continue-run=abc", "--continue-run=0"}) {
        SCOPED_TRACE(bad);
        const auto usage = run({bad});
        EXPECT_EQ(usage.status, cli::EXIT_USAGE);
        EXPECT_NE(usage.err.find("параметр --continue-run ждёт номер запуска"), std::string::npos)
            << usage.err;
    }
}

// Issue #24: both failures below were reported and then ended with status 0.
TEST_F(Korvana, SecondStageSaysWhatIsMissingAndFails) {
    write_config();
    // No option means --run: without credentials it names the keys to fill.
    const auto no_accounts = run({});
    EXPECT_EQ(no_accounts.status, cli::EXIT_FAILURE_STATUS) << no_accounts.err;
    // Three lines, each a record of the log.
    for (const char* line : {"| Не найдена техническая Telegram-сессия. Заполните .env файл:\n",
                             "|   ACCOUNT_1_API_ID, ACCOUNT_1_API_HASH, ACCOUNT_1_PHONE\n",
                             "|   или TELEGRAM_API_ID, TELEGRAM_API_HASH, TELEGRAM_PHONE\n"})
        EXPECT_NE(no_accounts.err.find(line), std::string::npos) << no_accounts.err;

    const std::map<std::string, std::string> creds = {
        {"TELEGRAM_API_ID", "12345"}, {"TELEGRAM_API_HASH", "abcdef"}, {"TELEGRAM_PHONE", "+79990000000"}};
    for (const char* option : {"--run", "--parse-now", "--discover-chats", "--parse-admins"}) {
        SCOPED_TRACE(option);
        const auto r = run({option}, creds);
        // Credentials but no signed-in session: the reader says why.
        EXPECT_EQ(r.status, cli::EXIT_FAILURE_STATUS) << r.err;
        EXPECT_NE(r.err.find("Найдено технических Telegram-сессий: 1"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Нет активной read-only Telegram-сессии для парсинга."), std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("=== Запуск read-only цикла ==="), std::string::npos) << r.err;
    }
    const auto analyze = run({"--analyze-now"}, creds);
    EXPECT_EQ(analyze.status, 0) << analyze.err;
    EXPECT_NE(analyze.err.find("Нет новых лидов для анализа"), std::string::npos) << analyze.err;
    EXPECT_EQ(analyze.err.find("Telegram-сессий"), std::string::npos);  // first stage: no Telegram at all
}

TEST(KorvanaOptions, NoOptionLeavesEveryFlagUnset) {
    cli::Options o;
    const char* argv[] = {"korvana"};
    // A false result means that parsing has not settled the program's outcome and the caller goes
    // on with the flags in o.
    EXPECT_FALSE(cli::parse_command_line(1, argv, o));
    EXPECT_FALSE(o.any());
    // Both flags are set side by side. Parsing does not choose between commands; which one wins is
    // decided where they are run, as the cleanup test shows.
    const char* both[] = {"korvana", "--reset-db", "--parse-admins"};
    EXPECT_FALSE(cli::parse_command_line(3, both, o));
    EXPECT_TRUE(o.reset_db && o.parse_admins && !o.run);
}

}  // namespace

namespace {

// The plan of the next search run of the data directory, from its keywords,
// settings and AI environment; a model without a price says so.
TEST_F(Korvana, PlanOfTheNextRunNamesItsFiguresAndThePrice) {
    struct Case {
        const char* model;
        const char* cost;
    };
    for (const Case c :
         {Case{"my-model", "Стоимость ИИ: около "}, Case{"other-model", "Стоимость ИИ: цена не задана"}}) {
        SCOPED_TRACE(c.model);
        fs::remove_all(data);
        fs::create_directories(data / "config");
        std::ofstream(data / "config" / "chats.yaml") << "keywords_for_search:\n  - психолог\n  - коуч\n";
        std::ofstream(data / "config" / "config.yaml")
            << "ai_prices:\n  custom:\n    my-model:\n      input: 1.5\n      output: 3\n      currency: "
               "RUB\n";
        std::ofstream(data / ".env")
            << "AI_PROVIDER=custom\nAI_API_KEY=sk-plan-0000\nAI_BASE_URL=http://127.0.0.1:9\n"
            << "AI_MODEL=" << c.model << "\n";
        const auto r = run({"--plan"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("План следующего запуска поиска"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Поисковых запросов: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("messages.getReplies"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Время из пауз Telegram: не меньше "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.cost), std::string::npos) << r.out;
        if (std::string(c.model) == "my-model") {
            EXPECT_NE(r.out.find(" RUB"), std::string::npos) << r.out;
        }
    }
}

}  // namespace
#endif
