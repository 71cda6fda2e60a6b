// POSIX only: each case runs korvana in a forked child to catch its exit.
#ifndef _WIN32
// korvana --analyze-now as a user runs it, with the loopback AI service as the
// provider: the new leads of the database named by the configuration are
// scored and the program ends without touching Telegram.
#include "base/process.h"
#include "fake_ai_server.h"
#include "store/db.h"
#include "store/records.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Reads the whole file unchanged; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class AnalyzeNow : public ::testing::Test {
  protected:
    void SetUp() override {
        root = fs::temp_directory_path() / ("zk_analyze_now_" + std::to_string(base::current_process_id()));
        fs::remove_all(root);
        cwd = root / "work";
        fs::create_directories(cwd / "config");
        std::ofstream(cwd / "config" / "config.yaml")
            << "database:\n  path: leads.db\nscoring:\n  lead_min_score: 70\nai:\n  scoring_batch_size: 2\n";
        std::ofstream(cwd / "config" / "chats.yaml") << "keywords_for_search: []\n";
        server.start();
    }
    void TearDown() override { fs::remove_all(root); }

    // `meanwhile` runs while the program does, with its process id.
    int run(const std::map<std::string, std::string>& extra_env,
            const std::function<void(pid_t)>& meanwhile = nullptr) {
        const std::string exe = std::string(ZENTRIK_BIN_DIR) + "/korvana";
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (root / "home").string(),
                                        "KORVANA_DATA_DIR=" + (root / "data").string()};
        for (const auto& [k, v] : extra_env) env.push_back(k + "=" + v);
        std::vector<std::string> args = {exe, "--analyze-now"};
        const fs::path out_file = root / "stdout", err_file = root / "stderr";
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::chdir(cwd.c_str()) != 0) ::_exit(126);
            if (!std::freopen(out_file.c_str(), "w", stdout) || !std::freopen(err_file.c_str(), "w", stderr))
                ::_exit(126);
            std::vector<char*> argv, envp;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            ::execve(exe.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (meanwhile) meanwhile(pid);
        int status = 0;
        ::waitpid(pid, &status, 0);
        err = slurp(err_file);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    fs::path root, cwd;
    std::string err;
    fake_ai::FakeAiServer server;
};

TEST_F(AnalyzeNow, ScoresTheNewLeadsThroughTheConfiguredService) {
    store::init_db(cwd / "leads.db");
    const char* comments[] = {"Спасибо!", "Посоветуйте психолога для мамы", "У меня тревога и бессонница",
                              "Как записаться к вам?", "Интересно, а сколько длится терапия?"};
    // Five leads with scoring_batch_size 2 make batches of 2, 2 and 1, hence the three requests
    // expected below.
    for (int i = 0; i < 5; ++i) {
        store::LeadFields f;
        f.telegram_user_id = 900 + i;
        f.username = "cli_user_" + std::to_string(i);
        f.source = "channel_comment";
        f.message_text = comments[i];
        store::create_lead(f);
    }

    const int status = run({{"AI_PROVIDER", "custom"},
                            {"AI_API_KEY", "sk-cli-secret-4321"},
                            {"AI_BASE_URL", server.base_url()},
                            {"AI_MODEL", "fake-model"}});
    ASSERT_EQ(status, 0) << err;

    // Batches of two: the first asks only for the lead next to the local thanks.
    EXPECT_EQ(server.requests_to("/chat/completions").size(), 3u);
    store::init_db(cwd / "leads.db");
    EXPECT_TRUE(store::get_leads_by_status("new", 10).empty());
    EXPECT_TRUE(store::get_leads_by_status("analysis_error", 10).empty());
    // 95 and 84 reach the threshold of 70; 86 for the author is capped at 89 and
    // stays; the question is capped at 79 and reaches it too; thanks is 20.
    EXPECT_EQ(store::get_leads_by_status("queued", 10).size(), 4u);
    EXPECT_EQ(store::get_leads_by_status("skipped", 10).size(), 1u);
    EXPECT_NE(err.find("=== Анализ завершён. Проверено: 5, контактов с score >= 70: 4 ==="),
              std::string::npos)
        << err;
    // The Telegram commands log how many sessions they found; the absence of that text shows that
    // this path did not get there.
    EXPECT_EQ(err.find("Telegram-сессий"), std::string::npos);
    // The key passed in the environment must not turn up in the output.
    EXPECT_EQ(err.find("sk-cli-secret-4321"), std::string::npos);
}

// Issue #24: Ctrl+C killed the program in the middle of qualification, its
// workers never told to stop.
TEST_F(AnalyzeNow, CtrlCStopsQualificationAndLeavesTheRestNew) {
    store::init_db(cwd / "leads.db");
    for (int i = 0; i < 12; ++i) {
        store::LeadFields f;
        f.telegram_user_id = 700 + i;
        f.username = "waiting_user_" + std::to_string(i);
        f.source = "channel_comment";
        f.message_text = "Посоветуйте психолога, пожалуйста";
        store::create_lead(f);
    }
    // The service holds every answer far longer than the test lets it.
    server.set_delay(std::chrono::seconds(60));
    const auto started = std::chrono::steady_clock::now();
    const int status =
        run({{"AI_PROVIDER", "custom"},
             {"AI_API_KEY", "sk-cli-secret-4321"},
             {"AI_BASE_URL", server.base_url()},
             {"AI_MODEL", "fake-model"}},
            [&](pid_t pid) {
                for (int i = 0; i < 2000 && server.requests_to("/chat/completions").empty(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ::kill(pid, SIGINT);
            });
    EXPECT_EQ(status, 130) << err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50))
        << "the answer was awaited";
    EXPECT_NE(err.find("Команда прервана"), std::string::npos) << err;
    store::init_db(cwd / "leads.db");
    EXPECT_EQ(store::get_leads_by_status("new", 20).size(), 12u);
    server.set_delay(std::chrono::milliseconds(0));
}

// Issue #24: the missing key was logged as an error and the status was 0.
TEST_F(AnalyzeNow, WithoutAKeyTheLeadsAreMarkedAndTheProgramFails) {
    store::init_db(cwd / "leads.db");
    store::LeadFields f;
    f.telegram_user_id = 1;
    f.username = "someone";
    f.source = "channel_comment";
    f.message_text = "Посоветуйте психолога";
    store::create_lead(f);

    ASSERT_EQ(run({}), 1) << err;
    EXPECT_TRUE(server.requests().empty());
    store::init_db(cwd / "leads.db");
    const auto marked = store::get_leads_by_status("analysis_error", 10);
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].ai_reasoning, "Не удалось проверить: не указан ключ ИИ-анализа");
}

}  // namespace
#endif
