// POSIX only: the killed search is a child started with fork and exec.
#ifndef _WIN32
// #25: a search whose process is killed (SIGKILL) in discovery, collection or
// qualification is found interrupted at the next start and continued to the
// same leads as a run that was never interrupted, on the loopback Telegram
// and the fake AI service, on virtual time. The runs are child processes
// (run-kill-child) that kill themselves at the chosen moment.
#include "app/app_paths.h"
#include "collection/support/collection_world.h"
#include "fake_ai_server.h"
#include "sandbox_running.h"
#include "store/db.h"
#include "store/records.h"
#include "store/run_resume.h"
#include "store/runs.h"
#include "store/sql.h"
#include "telegram/code_sign_in.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <set>
#include <tuple>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr const char* READER_PHONE = "+79990001000";
constexpr const char* READER_CODE = "24680";

Json post(int age_hours, const std::string& text, Json comments) {
    return {{"age_hours", age_hours}, {"text", text}, {"comments", std::move(comments)}};
}

// Six channels of the niche, each with commenters and a contact in its
// description, so that a kill in collection lands between channels.
Json recipe(std::int64_t now) {
    Json channels = Json::array();
    const char* people[] = {"anna", "boris", "vera", "gleb", "dina", "efim", "zoya", "ilya"};
    for (int i = 0; i < 6; ++i) {
        const std::string key = "psy_" + std::to_string(i);
        Json comments = Json::array();
        for (int k = 0; k < 3; ++k)
            comments.push_back(
                {{"by", people[(i + k) % 8]},
                 {"text", "Посоветуйте психолога, у меня тревога уже " + std::to_string(k + 2) + " месяца"}});
        channels.push_back({{"key", key},
                            {"title", "Психолог " + std::to_string(i)},
                            {"username", key + "_chan"},
                            {"about", "Консультации психолога. Запись: @booking_" + std::to_string(i)},
                            {"comments", true},
                            {"posts", {post(5 + i, "Как справиться с тревогой?", comments)}}});
    }
    return {{"now", now}, {"seed", 11}, {"channels", channels}};
}

using LeadKey = std::tuple<std::int64_t, std::int64_t, std::string, std::optional<std::int64_t>>;

class KillResume : public ::testing::Test {
  public:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("zk_kill_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root_);
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        sandbox_ = std::make_unique<sandbox_test::RunningSandbox>(
            sandbox::World::from_json(collection_test::make_world(recipe(now))));
        sandbox_env_.emplace(*sandbox_, root_);
        ai_.start();
    }
    void TearDown() override {
        ai_.stop();
        sandbox_env_.reset();
        sandbox_.reset();
        ::unsetenv("KORVANA_DATA_DIR");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // A data directory with the account signed in, the keyword and the AI service.
    fs::path data_dir(const std::string& name) {
        const auto data = root_ / name;
        fs::create_directories(data / "config");
        ::setenv("KORVANA_DATA_DIR", data.c_str(), 1);
        std::ofstream(data / ".env") << "ACCOUNT_1_API_ID=12345\n"
                                        "ACCOUNT_1_API_HASH=0123456789abcdef0123456789abcdef\n"
                                        "ACCOUNT_1_PHONE="
                                     << READER_PHONE << "\nAI_PROVIDER=custom\nAI_API_KEY=sk-kill-1234\n"
                                     << "AI_BASE_URL=" << ai_.base_url() << "\nAI_MODEL=fake-model\n";
        std::ofstream(data / "config" / "chats.yaml") << "keywords_for_search:\n  - психолог\n";
        // Small scoring batches, one at a time: a kill in qualification
        // lands between batches.
        std::ofstream(data / "config" / "config.yaml")
            << "scoring:\n  ai_batch_limit: 0\nai:\n  scoring_batch_size: 2\n  scoring_batch_workers: 1\n";
        const app::EnvLocations where{root_ / "app", root_ / "cwd", data};
        fs::create_directories(where.project_root);
        fs::create_directories(where.working_dir);
        std::ofstream(where.project_root / ".env");
        auto sent = telegram::request_telegram_login_code(where);
        EXPECT_TRUE(sent.ok) << sent.message;
        auto done = telegram::complete_telegram_authorization(sent.phoneCodeHash, READER_CODE, "", {}, where);
        EXPECT_TRUE(done.ok) << done.message;
        return data;
    }

    // The child's wait status.
    int child(const fs::path& data, std::vector<std::string> args) {
        const std::string exe = std::string(ZENTRIK_BIN_DIR) + "/run-kill-child";
        args.insert(args.begin(), exe);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "KORVANA_DATA_DIR=", 17) != 0) env.emplace_back(*e);
        env.push_back("KORVANA_DATA_DIR=" + data.string());
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const auto log = (data / "child.log").string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!std::freopen(log.c_str(), "a", stderr)) ::_exit(126);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    }

    // Every lead of the database: who, in which channel, from where, scored how.
    static std::set<LeadKey> leads_of(const fs::path& data) {
        auto c = store::Connection::open(data / "korvana.db", store::Connection::Mode::ReadOnly);
        std::set<LeadKey> out;
        auto st = c.prepare(
            "SELECT l.telegram_user_id, c.telegram_id, l.source, l.score FROM leads l JOIN chats c ON "
            "c.id = l.chat_id");
        while (st.step()) out.emplace(st.int64(0), st.int64(1), st.text(2), st.opt_int64(3));
        return out;
    }

    fs::path root_;
    std::unique_ptr<sandbox_test::RunningSandbox> sandbox_;
    std::optional<sandbox_test::SandboxEnvironment> sandbox_env_;
    fake_ai::FakeAiServer ai_;
};

TEST_F(KillResume, AKilledRunIsFoundInterruptedAndContinuesToTheLeadsOfAnUninterruptedOne) {
    const auto reference_dir = data_dir("reference");
    const int whole = child(reference_dir, {});
    ASSERT_TRUE(WIFEXITED(whole) && WEXITSTATUS(whole) == 0) << whole;
    const auto reference = leads_of(reference_dir);
    ASSERT_GE(reference.size(), 10u);
    std::set<std::int64_t> channels;
    for (const auto& l : reference) channels.insert(std::get<1>(l));
    ASSERT_EQ(channels.size(), 6u);

    struct Case {
        const char* name;
        std::vector<std::string> kill;
        const char* phase;  // where the run was, by its state
    };
    const Case cases[] = {
        {"discovery, at its second pause", {"--kill-sleep", "2"}, "collect"},
        {"collection, as the fourth channel starts",
         {"--kill-log", "▶ Парсинг:", "--kill-n", "4"},
         "collect"},
        {"descriptions, after the first group",
         {"--kill-log", "Обработано 5/6 каналов", "--kill-n", "1"},
         "collect"},
        {"qualification, after the second batch", {"--kill-log", "[4/", "--kill-n", "1"}, "qualify"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto data = data_dir(std::string("case_") + std::to_string(&c - cases));
        const int killed = child(data, c.kill);
        ASSERT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL) << killed;

        // What the dead process left: an intact file, a run still "running".
        const auto db = data / "korvana.db";
        {
            auto conn = store::Connection::open(db, store::Connection::Mode::ReadOnly);
            auto st = conn.prepare("PRAGMA integrity_check");
            ASSERT_TRUE(st.step());
            EXPECT_EQ(st.text(0), "ok");
            EXPECT_EQ(conn.scalar_int("SELECT COUNT(*) FROM search_runs WHERE status = 'running'"), 1);
        }
        // The next start finds it interrupted, its counters equal to its leads.
        store::init_db(db);
        ASSERT_EQ(store::repair_interrupted_runs(db), std::vector<std::int64_t>{1});
        const auto interrupted = *store::get_search_run(1);
        EXPECT_EQ(interrupted.status, store::RUN_INTERRUPTED);
        EXPECT_EQ(store::read_run_state(1).value("phase", ""), c.phase);
        {
            auto conn = store::open_read_only();
            EXPECT_EQ(interrupted.leads_found,
                      conn.scalar_int("SELECT COUNT(*) FROM leads WHERE run_id = 1"));
            EXPECT_EQ(interrupted.leads_checked,
                      conn.scalar_int("SELECT COUNT(*) FROM leads WHERE run_id = 1 AND score IS NOT NULL"));
            EXPECT_EQ(conn.scalar_int("SELECT COUNT(*) FROM parse_sessions WHERE status = 'running'"), 0);
        }
        EXPECT_LE(leads_of(data).size(), reference.size());

        const int continued = child(data, {"--continue", "1"});
        ASSERT_TRUE(WIFEXITED(continued) && WEXITSTATUS(continued) == 0) << continued;
        EXPECT_EQ(leads_of(data), reference);
        const auto done = *store::get_search_run(1);
        EXPECT_EQ(done.status, store::RUN_COMPLETED);
        EXPECT_EQ(done.leads_found, static_cast<std::int64_t>(reference.size()));
        auto conn = store::open_read_only();
        EXPECT_EQ(conn.scalar_int("SELECT COUNT(*) FROM search_runs"), 1);
        // No channel's comments were read twice into the run.
        EXPECT_EQ(conn.scalar_int("SELECT COUNT(*) FROM parse_sessions WHERE run_id = 1"),
                  conn.scalar_int("SELECT COUNT(DISTINCT chat_id) FROM parse_sessions WHERE run_id = 1"));
    }
}

}  // namespace
#endif
