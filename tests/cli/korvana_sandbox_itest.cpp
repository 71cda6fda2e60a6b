// korvana's Telegram commands end to end, in-process on virtual time: the
// runner's own start-up and dispatcher against the loopback Telegram and the
// fake AI service, in a working folder of its own; interrupts are real
// signals sent to the process.
#include "base/paths.h"
#include "base/process_env.h"
#include "cli/korvana.h"

#include "cli/pipeline.h"

#include "base/log.h"
#include "base/pacer.h"
#include "collection/support/collection_world.h"
#include "control.h"
#include "fake_ai_server.h"
#include "faults.h"
#include "mtproto/net/endpoints.h"
#include "sandbox_running.h"
#include "store/db.h"
#include "store/records.h"
#include "store/sql.h"
#include "telegram/code_sign_in.h"

#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr const char* READER_PHONE = "+79990001000";

// The log lines, for a watcher on another thread.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Waits until `text` has appeared `times` times; false after `limit`.
    bool wait_for(const std::string& text, int times, std::chrono::seconds limit) {
        // The condition is checked before the first wait, so lines logged earlier count too and no
        // wake-up can be missed.
        std::unique_lock lock(lines_mutex_);
        return appeared_.wait_for(lock, limit, [&] { return count_locked(text) >= times; });
    }
    int count(const std::string& text) {
        std::lock_guard lock(lines_mutex_);
        return count_locked(text);
    }
    std::string all() {
        std::lock_guard lock(lines_mutex_);
        std::string out;
        for (const auto& l : lines_) out += l;
        return out;
    }

  protected:
    // The base class calls this with its own mutex held. The readers do not take that one, so the
    // list needs lines_mutex_ as well.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        {
            std::lock_guard lock(lines_mutex_);
            lines_.emplace_back(buf.data(), buf.size());
        }
        // Notified after the lock is released, so a woken watcher can take it at once.
        appeared_.notify_all();
    }
    void flush_() override {}

  private:
    // The caller must hold lines_mutex_. It counts lines, not occurrences: a line with the text
    // twice adds one.
    int count_locked(const std::string& text) const {
        int n = 0;
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) ++n;
        return n;
    }
    std::mutex lines_mutex_;
    std::condition_variable appeared_;
    std::vector<std::string> lines_;
};

Json post(int age_hours, const std::string& text, Json comments) {
    return {{"age_hours", age_hours}, {"text", text}, {"comments", std::move(comments)}};
}

// Describes the Telegram world that the expected counts rest on: two channels with open comments,
// three comments in all, and a single description, which names one contact. Post ages are relative
// to now, so it has to come from the same clock as the program's.
Json recipe(std::int64_t now) {
    return {
        {"now", now},
        {"seed", 3},
        {"channels",
         {{{"key", "psy_online"},
           {"title", "Психолог онлайн"},
           {"username", "psy_online"},
           {"about", "Запись к психологу: @psy_booking"},
           {"comments", true},
           {"posts",
            {post(5, "Тревога перед сном",
                  {{{"by", "anna"}, {"text", "Посоветуйте, пожалуйста, хорошего психолога для мамы"}},
                   {{"by", "boris"}, {"text", "У меня тревога и бессонница уже месяц"}}})}}},
          {{"key", "psy_family"},
           {"title", "Семейный психолог"},
           {"username", "psy_family"},
           {"comments", true},
           {"posts", {post(8, "Ссоры", {{{"by", "dina"}, {"text", "Мы с мужем постоянно ругаемся"}}})}}}}}};
}

class KorvanaSandbox : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("zk_korvana_tg_" + std::to_string(rd()) + std::to_string(rd()));
        work_ = root_ / "work";
        data_ = root_ / "data";
        fs::create_directories(work_ / "config");
        fs::create_directories(data_);
        base::set_process_env("KORVANA_DATA_DIR", base::path_text(data_));
        clear_environment();
        old_pacer_ = base::current_pacer();
        pacer_ = std::make_shared<base::VirtualPacer>();
        base::set_pacer(pacer_);
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(pacer_->now().time_since_epoch()).count();
        sandbox_ = std::make_unique<sandbox_test::RunningSandbox>(
            sandbox::World::from_json(collection_test::make_world(recipe(now))));
        sandbox_env_.emplace(*sandbox_, root_);
        ai_.start();
        std::ofstream(data_ / ".env")
            << "ACCOUNT_1_API_ID=12345\n"
               "ACCOUNT_1_API_HASH=0123456789abcdef0123456789abcdef\n"
               "ACCOUNT_1_PHONE="
            << READER_PHONE << "\nAI_PROVIDER=custom\nAI_API_KEY=sk-cli-1234\nAI_BASE_URL=" << ai_.base_url()
            << "\nAI_MODEL=fake-model\n";
        std::ofstream(work_ / "config" / "config.yaml")
            << "database:\n  path: korvana.db\nscheduler:\n  parse_interval_hours: 1\n";
        std::ofstream(work_ / "config" / "chats.yaml") << "keywords_for_search:\n  - психолог\n";
        sign_in();
        sink_ = std::make_shared<LineSink>();
        base::add_log_sink(sink_);
        old_cwd_ = fs::current_path();
        fs::current_path(work_);
    }
    void TearDown() override {
        fs::current_path(old_cwd_);
        base::remove_log_sink(sink_);
        ai_.stop();
        sandbox_env_.reset();
        sandbox_.reset();
        base::set_pacer(old_pacer_);
        clear_environment();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    static void clear_environment() {
        for (const char* k : {"ACCOUNT_1_API_ID", "ACCOUNT_1_API_HASH", "ACCOUNT_1_PHONE", "AI_PROVIDER",
                              "AI_API_KEY", "AI_BASE_URL", "AI_MODEL"})
            base::unset_process_env(k);
    }

    // Signs the account in through the application's own two steps, asking for a code and then
    // completing with the hash returned by the first, so the commands find an existing session.
    // Clearing the environment again makes them read the account from .env.
    void sign_in() {
        const app::EnvLocations where{root_ / "app", work_, data_};
        fs::create_directories(where.project_root);
        auto sent = telegram::request_telegram_login_code(where);
        ASSERT_TRUE(sent.ok) << sent.message;
        ASSERT_TRUE(telegram::complete_telegram_authorization(sent.phoneCodeHash, "24680", "", {}, where).ok);
        clear_environment();
    }

    int korvana(std::vector<std::string> args) {
        // Inserted before any pointer is taken, since growing the vector could move the strings
        // that argv points into.
        args.insert(args.begin(), "korvana");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // argv ends with a null pointer that argc does not count.
        argv.push_back(nullptr);
        return cli::korvana_main(static_cast<int>(args.size()), argv.data());
    }

    // Opens a fresh read-only connection for each query, so it sees what the command has committed
    // and cannot change it.
    std::int64_t count(const std::string& sql) {
        auto c = store::Connection::open(work_ / "korvana.db", store::Connection::Mode::ReadOnly);
        return c.scalar_int(sql);
    }

    fs::path root_, work_, data_, old_cwd_;
    std::shared_ptr<base::Pacer> old_pacer_;
    std::shared_ptr<base::VirtualPacer> pacer_;
    std::unique_ptr<sandbox_test::RunningSandbox> sandbox_;
    std::optional<sandbox_test::SandboxEnvironment> sandbox_env_;
    fake_ai::FakeAiServer ai_;
    std::shared_ptr<LineSink> sink_;
};

TEST_F(KorvanaSandbox, RunOnAnEmptyDatabaseDiscoversCollectsScoresAndSchedulesUntilSigterm) {
    // SIGTERM once the first scheduled pipeline (the second in all) has finished.
    std::thread stopper([this] {
        if (sink_->wait_for("=== Read-only цикл завершён ===", 2, std::chrono::seconds(120)))
            std::raise(SIGTERM);
    });
    // Blocks this thread until the scheduler stops, which is why the signal has to come from
    // another one. The 120 seconds there are real time, while the scheduler's interval runs on the
    // virtual clock.
    const int status = korvana({"--run"});
    stopper.join();
    EXPECT_EQ(status, 0) << sink_->all();

    const auto log = sink_->all();
    const char* in_order[] = {"=== Korvana запущен ===",
                              "Найдено технических Telegram-сессий: 1",
                              "В базе нет чатов. Запускаем обнаружение чатов...",
                              "=== Обнаружение завершено",
                              "=== Запуск read-only цикла ===",
                              "=== Read-only цикл завершён ===",
                              "Запуск планировщика задач...",
                              "Планировщик запущен. Read-only цикл парсинга и анализа каждые 1 ч.",
                              "=== Запуск read-only цикла ===",
                              "Остановка планировщика..."};
    std::size_t at = 0;
    for (const char* line : in_order) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        // Searching on from here makes each line appear after the one before it, and makes the
        // second start of a cycle a separate occurrence.
        at = found + 1;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM chats WHERE chat_type = 'channel'"), 2);
    EXPECT_GT(count("SELECT COUNT(*) FROM leads"), 0);
    // A pipeline started from the command line ties its leads to no run, and search_runs stays
    // empty as well.
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE run_id IS NOT NULL"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE status = 'new'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM search_runs"), 0);
    // A session still marked as running would mean that the stop left a collection unfinished.
    EXPECT_EQ(count("SELECT COUNT(*) FROM parse_sessions WHERE status = 'running'"), 0);
    EXPECT_NE(log.find("Техническая Telegram-сессия остановлена"), std::string::npos);
    EXPECT_FALSE(ai_.requests_to("/chat/completions").empty());
}

TEST_F(KorvanaSandbox, OneShotCommandsDiscoverThenCollectCommentsThenDescriptions) {
    ASSERT_EQ(korvana({"--discover-chats"}), 0) << sink_->all();
    EXPECT_EQ(count("SELECT COUNT(*) FROM chats WHERE chat_type = 'channel'"), 2);
    // Discovery stores the channels but takes no leads from them yet.
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads"), 0);

    ASSERT_EQ(korvana({"--parse-now"}), 0) << sink_->all();
    // Two comments under the first channel's post and one under the second's; each channel also
    // has its own finished parse session.
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE source = 'channel_comment'"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM parse_sessions WHERE status = 'done'"), 2);

    ASSERT_EQ(korvana({"--parse-admins"}), 0) << sink_->all();
    // Only psy_online has a description, and the contact it names is the one lead added here.
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE source = 'channel_admin'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM leads WHERE status = 'new'"),
              4);  // nothing scored without a pipeline
    // Each of the three commands opens the Telegram session and must close it again.
    EXPECT_EQ(sink_->count("Техническая Telegram-сессия остановлена"), 3);
}

TEST_F(KorvanaSandbox, CtrlCDuringACollectionStopsItAtItsNextWaitAndClosesEverything) {
    ASSERT_EQ(korvana({"--discover-chats"}), 0);
    // More channels than collection slots (issue #24: the ones still waiting
    // for a slot kept their records "running" for ever).
    for (std::int64_t id = 1; id <= 3; ++id) {
        store::ChatFields f;
        f.title = "Ожидающий канал " + std::to_string(id);
        f.username = "waiting_channel_" + std::to_string(id);
        f.chat_type = "channel";
        store::get_or_create_chat(-1009000000000 - id, f);
    }
    // Posts and names are never answered: every slot waits until the interrupt.
    for (const char* method : {"messages.getHistory", "contacts.resolveUsername"})
        sandbox_->faults().add(
            sandbox::fault_from_json(Json{{"method", method}, {"action", "no_answer"}, {"times", 100}}));
    sandbox_->faults().clear_calls();
    std::thread interrupter([this] {
        for (int i = 0; i < 2000; ++i) {
            const auto calls = sandbox_->faults().calls();
            if (std::count_if(calls.begin(), calls.end(), [](const sandbox::CallRecord& c) {
                    return c.method == "messages.getHistory" || c.method == "contacts.resolveUsername";
                }) >= 3) {
                std::raise(SIGINT);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int status = korvana({"--parse-now"});
    interrupter.join();
    EXPECT_EQ(status, cli::EXIT_INTERRUPTED) << sink_->all();
    EXPECT_EQ(count("SELECT COUNT(*) FROM parse_sessions WHERE status = 'running'"), 0);
    EXPECT_GT(count("SELECT COUNT(*) FROM parse_sessions WHERE status = 'stopped'"), 0);
    const auto log = sink_->all();
    EXPECT_NE(log.find("Команда прервана"), std::string::npos) << log;
    EXPECT_EQ(sink_->count("Техническая Telegram-сессия остановлена"), 2);
}

// Issue #24: before the reader session had started, Ctrl+C killed the program.
TEST_F(KorvanaSandbox, CtrlCWhileConnectingEndsTheCommandAsInterrupted) {
    sandbox_->faults().add(sandbox::fault_from_json(
        Json{{"method", "users.getUsers"}, {"action", "no_answer"}, {"times", 100}}));
    std::thread interrupter([this] {
        for (int i = 0; i < 2000; ++i) {
            const auto calls = sandbox_->faults().calls();
            if (std::any_of(calls.begin(), calls.end(),
                            [](const sandbox::CallRecord& c) { return c.method == "users.getUsers"; })) {
                std::raise(SIGINT);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const int status = korvana({"--parse-now"});
    interrupter.join();
    EXPECT_EQ(status, cli::EXIT_INTERRUPTED) << sink_->all();
    const auto log = sink_->all();
    EXPECT_NE(log.find("Команда прервана"), std::string::npos) << log;
    EXPECT_EQ(log.find("Нет активной read-only Telegram-сессии"), std::string::npos) << log;
    EXPECT_EQ(log.find("Не удалось запустить Telegram-сессию"), std::string::npos) << log;
}

}  // namespace
