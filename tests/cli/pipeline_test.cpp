// korvana's commands with the reader session, against fake stages on
// virtual time: their fixed order, the initial part of --run, the pipeline's
// pause, the interval schedule (failures logged, the schedule goes on), and
// the interrupts that end the schedule or a one-shot command.
#include "cli/pipeline.h"

#include "cli/interrupt.h"

#include "base/log.h"
#include "base/pacer.h"
#include "mtproto/client.h"
#include "mtproto/client_store.h"
#include "store/db.h"
#include "store/records.h"

#include <spdlog/sinks/ostream_sink.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <csignal>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using base::Json;
using Clock = std::chrono::system_clock;

class SecondStage : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        root = fs::temp_directory_path() / ("zk_pipeline_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(root);
        store::init_db(root / "korvana.db");
        old_pacer = base::current_pacer();
        pacer = std::make_shared<base::VirtualPacer>();
        base::set_pacer(pacer);
        start = pacer->now();
        sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
        base::add_log_sink(sink);
        ctx.db_path = root / "korvana.db";
        ctx.config = base::Json{{"scheduler", {{"parse_interval_hours", 1}}}};
        ctx.chats = base::Json{{"keywords_for_search", {"психолог"}}};
    }
    void TearDown() override {
        base::remove_log_sink(sink);
        base::set_pacer(old_pacer);
        fs::remove_all(root);
    }

    // One stored chat is enough to change what --run does: it skips the initial part with its chat
    // discovery and goes to the schedule.
    void add_active_channel() {
        store::ChatFields f;
        f.title = "Канал";
        f.chat_type = "channel";
        store::get_or_create_chat(42, f);
    }

    // Names and times are added together under the lock, so at[i] is the time of calls[i], in
    // whole virtual seconds since start. The lock also covers a stage that is called from another
    // thread than the loop's.
    void record(const std::string& what) {
        std::lock_guard lock(mutex);
        calls.push_back(what);
        at.push_back(std::chrono::duration_cast<std::chrono::seconds>(pacer->now() - start).count());
    }

    cli::ReaderStages fakes(bool session = true) {
        cli::ReaderStages s;
        s.start_reader_client =
            [this, session](std::vector<telegram::Account>) -> asio::awaitable<run::ReaderClient> {
            record("start");
            if (on_start) co_await on_start();
            if (!session) co_return nullptr;
            const auto executor = co_await asio::this_coro::executor;
            co_return std::make_shared<mtproto::Client>(executor, mtproto::ClientOptions{},
                                                        std::make_shared<mtproto::MemorySessionStore>(),
                                                        mtproto::net::Endpoints{});
        };
        s.stop_reader_client = [this](run::ReaderClient) -> asio::awaitable<void> {
            record("stop");
            co_return;
        };
        s.discover_chats = [this](run::ReaderClient, base::Json chats) -> asio::awaitable<void> {
            EXPECT_EQ(chats["keywords_for_search"][0], "психолог");
            record("discover");
            co_return;
        };
        s.parse_comments = [this](run::ReaderClient, base::Json) -> asio::awaitable<void> {
            record("comments");
            if (on_comments) co_await on_comments();
        };
        s.parse_admins = [this](run::ReaderClient) -> asio::awaitable<void> {
            record("admins");
            co_return;
        };
        s.analyze = [this](const base::Json&, const std::atomic<bool>& cancel) {
            record("analyze");
            if (on_analyze) on_analyze(cancel);
        };
        return s;
    }

    int serve(cli::ReaderStages stages) {
        asio::io_context loop;
        cli::Interrupt interrupt(loop.get_executor());
        ctx.interrupted = &interrupt.requested();
        int status = -1;
        std::exception_ptr failure;
        std::vector<telegram::Account> accounts{{12345, "hash", "+79990001122", "session_account_1"}};
        asio::co_spawn(loop, cli::serve_with_reader(ctx, accounts, std::move(stages)),
                       asio::bind_cancellation_slot(interrupt.slot(), [&](std::exception_ptr e, int s) {
                           failure = e;
                           status = s;
                           interrupt.close();
                       }));
        loop.run_for(std::chrono::seconds(60));
        EXPECT_TRUE(loop.stopped()) << "the commands did not end";
        if (failure) std::rethrow_exception(failure);
        return status;
    }

    fs::path root;
    cli::Context ctx;
    std::shared_ptr<base::Pacer> old_pacer;
    std::shared_ptr<base::VirtualPacer> pacer;
    Clock::time_point start;
    std::ostringstream log;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<long long> at;
    std::function<asio::awaitable<void>()> on_comments;
    std::function<void(const std::atomic<bool>& cancel)> on_analyze;
    std::function<asio::awaitable<void>()> on_start;
};

TEST_F(SecondStage, CommandsRunInTheirFixedOrderAndTheSessionIsAlwaysStopped) {
    struct Case {
        const char* name;
        bool has_chats;
        std::vector<bool cli::Options::*> flags;
        std::vector<std::string> calls;
    };
    using O = cli::Options;
    // In the first row the empty database makes --run do its initial discover, comments and
    // analyze, and --parse-now then adds the second comments. A command beside --run takes the
    // place of the schedule, which is why these rows end without a signal. Where two commands are
    // given besides --run, as with --parse-now and --parse-admins, one runs.
    const Case cases[] = {
        {"--run on an empty database, with --parse-now: no schedule",
         false,
         {&O::run, &O::parse_now},
         {"start", "discover", "comments", "analyze", "comments", "stop"}},
        {"--run with chats stored runs nothing now",
         true,
         {&O::run, &O::discover_chats},
         {"start", "discover", "stop"}},
        {"--discover-chats", true, {&O::discover_chats}, {"start", "discover", "stop"}},
        {"--parse-now before --parse-admins",
         true,
         {&O::parse_now, &O::parse_admins},
         {"start", "comments", "stop"}},
        {"--parse-admins", true, {&O::parse_admins}, {"start", "admins", "stop"}},
        {"--analyze-now beside --run", true, {&O::run, &O::analyze_now}, {"start", "analyze", "stop"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        // The chat stays in the store for the rest of the loop, so the row that needs an empty
        // database has to come first.
        if (c.has_chats) add_active_channel();
        ctx.options = {};
        for (auto f : c.flags) ctx.options.*f = true;
        EXPECT_EQ(serve(fakes()), 0);
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(SecondStage, APipelineWaits30SecondsBetweenCollectionAndQualification) {
    ctx.options.run = true;
    ctx.options.parse_admins = true;  // ends the program after the initial part
    EXPECT_EQ(serve(fakes()), 0);
    ASSERT_EQ(calls,
              (std::vector<std::string>{"start", "discover", "comments", "analyze", "admins", "stop"}));
    // Index 2 is comments and index 3 is analyze. The ASSERT above has settled the list, so the
    // indexes are valid.
    EXPECT_EQ(at[3] - at[2], 30);
    const auto text = log.str();
    const auto begin = text.find("В базе нет чатов. Запускаем обнаружение чатов...");
    const auto first = text.find("=== Запуск read-only цикла ===");
    const auto last = text.find("=== Read-only цикл завершён ===");
    EXPECT_NE(begin, std::string::npos);
    EXPECT_LT(begin, first);
    EXPECT_LT(first, last);
    EXPECT_NE(last, std::string::npos);
}

TEST_F(SecondStage, TheScheduleRunsEveryIntervalSurvivesAFailureAndEndsOnSigterm) {
    add_active_channel();
    ctx.options.run = true;
    int pipelines = 0;
    on_comments = [&]() -> asio::awaitable<void> {
        if (++pipelines == 1) throw std::runtime_error("канал недоступен");
        co_return;
    };
    on_analyze = [&](const std::atomic<bool>&) {
        if (pipelines == 3) std::raise(SIGTERM);
    };
    EXPECT_EQ(serve(fakes()), 0);

    ASSERT_EQ(calls, (std::vector<std::string>{"start", "comments", "comments", "analyze", "comments",
                                               "analyze", "stop"}));
    // The first pipeline one interval after the start, then one an interval apart (each
    // pipeline's own 30 s pause moves the virtual clock too).
    EXPECT_GE(at[1], 3600);
    EXPECT_LT(at[1], 3602);
    EXPECT_GE(at[2] - at[1], 3600 - 1);
    EXPECT_LT(at[2] - at[1], 3602);
    const auto text = log.str();
    for (const char* line :
         {"Запуск планировщика задач...",
          "Планировщик запущен. Read-only цикл парсинга и анализа каждые 1 ч.",
          "Задание full_pipeline завершилось с ошибкой: канал недоступен", "Остановка планировщика..."})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

TEST_F(SecondStage, AnIntervalThatIsNoIntervalFallsBackToSixHours) {
    add_active_channel();
    ctx.options.run = true;
    for (const Json& hours : {Json(0), Json(-2), Json("никогда"), Json(1e12)}) {
        SCOPED_TRACE(hours.dump());
        calls.clear();
        at.clear();
        start = pacer->now();
        ctx.config = base::Json{{"scheduler", {{"parse_interval_hours", hours}}}};
        on_analyze = [](const std::atomic<bool>&) { std::raise(SIGTERM); };
        EXPECT_EQ(serve(fakes()), 0);
        ASSERT_EQ(calls, (std::vector<std::string>{"start", "comments", "analyze", "stop"}));
        EXPECT_GE(at[1], 6 * 3600);
        EXPECT_LT(at[1], 6 * 3600 + 2);
    }
    EXPECT_NE(log.str().find("Планировщик запущен. Read-only цикл парсинга и анализа каждые 6 ч."),
              std::string::npos);
}

TEST_F(SecondStage, AnInterruptStopsAOneShotCommandAtItsNextWait) {
    add_active_channel();
    ctx.options.parse_now = true;
    bool cancelled = false;
    on_comments = [&]() -> asio::awaitable<void> {
        // Raised before the wait starts. The loop gets to act on it once the coroutine is
        // suspended below, so the cancellation meets a timer that is already waiting.
        std::raise(SIGINT);
        // A timer on real time, not on the pacer. If the interrupt did not cancel it, the hour
        // would outlast the 60 seconds that serve() allows.
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        try {
            co_await forever.async_wait(asio::use_awaitable);
        } catch (...) {
            cancelled = true;
            // The cancellation has to travel on to serve_with_reader. Swallowed here, the command
            // would look as if it had finished normally.
            throw;
        }
    };
    EXPECT_EQ(serve(fakes()), cli::EXIT_INTERRUPTED);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "comments", "stop"}));
    EXPECT_NE(log.str().find("Команда прервана"), std::string::npos);
}

// Issue #24: before the session had started, and while qualification ran, an
// interrupt killed the program or went unheard by the workers.
TEST_F(SecondStage, AnInterruptWhileConnectingOrQualifyingEndsTheCommandCleanly) {
    add_active_channel();
    ctx.options.parse_now = true;
    on_start = [&]() -> asio::awaitable<void> {
        std::raise(SIGINT);
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
    };
    EXPECT_EQ(serve(fakes()), cli::EXIT_INTERRUPTED);
    EXPECT_EQ(calls, (std::vector<std::string>{"start"}));

    calls.clear();
    on_start = nullptr;
    ctx.options = {};
    ctx.options.analyze_now = true;
    bool saw_cancel = false;
    on_analyze = [&](const std::atomic<bool>& cancel) {
        std::raise(SIGINT);
        // The loop's thread handles the signal while this worker waits for it.
        for (int i = 0; i < 10000 && !cancel.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        saw_cancel = cancel.load();
        record("analyze stopped");
    };
    EXPECT_EQ(serve(fakes()), cli::EXIT_INTERRUPTED);
    EXPECT_TRUE(saw_cancel);
    // The session is closed only once qualification has returned.
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "analyze", "analyze stopped", "stop"}));
}

// Issue #24: no session was a normal end after an error line.
TEST_F(SecondStage, NoSessionEndsWithAFailureStatusWithoutCommands) {
    ctx.options.run = true;
    EXPECT_EQ(serve(fakes(false)), cli::EXIT_FAILURE_STATUS);
    EXPECT_EQ(calls, (std::vector<std::string>{"start"}));
}

}  // namespace
