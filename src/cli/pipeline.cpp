#include "cli/pipeline.h"

#include "app/config_files.h"
#include "base/log.h"
#include "cli/dashboard.h"
#include "cli/scheduler.h"
#include "collection/description_contacts.h"
#include "collection/parser.h"
#include "mtproto/async.h"
#include "mtproto/client.h"
#include "run/runtime.h"
#include "scoring/analyzer.h"
#include "store/channel_selection.h"
#include "store/records.h"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>

namespace cli {
namespace {

// The schedule's loop wakes this often to see whether a job is due.
constexpr base::Seconds SCHEDULER_TICK{1};

// The wait lasts until qualification has returned: an interrupt reaches it
// through the flag, and the program never ends while it still writes.
asio::awaitable<void> qualify(const ReaderStages& stages, const Context& ctx) {
    static const std::atomic<bool> never{false};
    const std::atomic<bool>& cancel = ctx.interrupted ? *ctx.interrupted : never;
    const std::function<void()> work = [&stages, &ctx, &cancel] { stages.analyze(ctx.config, cancel); };
    co_await base::run_blocking_to_end(work);
    if (ctx.interrupt_requested()) throw base::CancelledError();
}

// NB: co_await on its own line wherever the call's arguments are built:
// GCC 12 destroys some temporaries of a full expression holding a co_await twice.
asio::awaitable<void> full_pipeline(run::ReaderClient client, const Context& ctx,
                                    const ReaderStages& stages) {
    ZK_LOG_INFO("=== Запуск read-only цикла ===");
    co_await stages.parse_comments(client, ctx.config);
    co_await base::pause(PIPELINE_PAUSE);
    co_await qualify(stages, ctx);
    ZK_LOG_INFO("=== Read-only цикл завершён ===");
}

asio::awaitable<void> discover(run::ReaderClient client, const Context& ctx, const ReaderStages& stages) {
    co_await stages.discover_chats(client, ctx.chats);
}

// Posting the continuation puts it behind the handlers already queued, so signals and running jobs
// get their turn even if the wait before it never suspended.
asio::awaitable<void> yield_to_loop() {
    const auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
}

// Runs until the task is cancelled (an interrupt), then shuts the schedule down.
asio::awaitable<void> run_schedule(run::ReaderClient client, const Context& ctx, const ReaderStages& stages) {
    ZK_LOG_INFO("Запуск планировщика задач...");
    double hours =
        app::config_double(ctx.config, "scheduler.parse_interval_hours", DEFAULT_PARSE_INTERVAL_HOURS);
    // A zero, negative or absurd interval would spin the schedule or overflow
    // the clock: the default is used instead, and said so.
    if (!(hours > 0 && hours <= MAX_PARSE_INTERVAL_HOURS)) {
        ZK_LOG_WARN("scheduler.parse_interval_hours = {} не подходит, используем {} ч.", hours,
                    DEFAULT_PARSE_INTERVAL_HOURS);
        hours = DEFAULT_PARSE_INTERVAL_HOURS;
    }
    const auto executor = co_await asio::this_coro::executor;
    IntervalScheduler scheduler(executor);
    scheduler.add_job(
        PIPELINE_JOB_ID, base::Seconds(hours * 3600.0),
        [client, &ctx, &stages]() -> asio::awaitable<void> { co_await full_pipeline(client, ctx, stages); });
    scheduler.start();
    ZK_LOG_INFO("Планировщик запущен. Read-only цикл парсинга и анализа каждые {} ч.", hours);
    std::exception_ptr interrupted;
    try {
        while (true) {
            co_await base::pause(SCHEDULER_TICK);
            // A virtual pacer returns at once; the loop still serves signals.
            co_await yield_to_loop();
            scheduler.tick();
        }
    } catch (...) {
        interrupted = std::current_exception();
    }
    if (!base::is_cancellation(interrupted)) std::rethrow_exception(interrupted);
    co_await asio::this_coro::reset_cancellation_state();
    ZK_LOG_INFO("Остановка планировщика...");
    co_await scheduler.shutdown();
}

// The commands with the reader session, in their fixed order.
asio::awaitable<int> commands(run::ReaderClient client, Context& ctx, const ReaderStages& stages) {
    const auto& o = ctx.options;
    if (o.run && store::count_active_channels() == 0) {
        ZK_LOG_INFO("В базе нет чатов. Запускаем обнаружение чатов...");
        co_await discover(client, ctx, stages);
        co_await full_pipeline(client, ctx, stages);
    }
    if (o.discover_chats) {
        co_await discover(client, ctx, stages);
        co_return 0;
    }
    if (o.parse_now) {
        co_await stages.parse_comments(client, ctx.config);
        co_return 0;
    }
    if (o.analyze_now) {
        co_await qualify(stages, ctx);
        co_return 0;
    }
    if (o.dashboard) {
        show_dashboard(ctx.db_path, ctx.out);
        co_return 0;
    }
    if (o.cleanup) {
        const auto deleted = store::delete_leads_without_username();
        ZK_LOG_INFO("Очистка завершена: удалено {} лидов без username", deleted);
        co_return 0;
    }
    if (o.reset_db) {
        const auto counts = store::reset_leads(true);
        ZK_LOG_INFO("База сброшена: {} лидов удалено. Чаты сохранены, таймер парсинга сброшен.",
                    counts.leads);
        co_return 0;
    }
    if (o.parse_admins) {
        co_await stages.parse_admins(client);
        co_return 0;
    }
    if (o.run) co_await run_schedule(client, ctx, stages);
    co_return 0;
}

}  // namespace

ReaderStages real_reader_stages() {
    ReaderStages s;
    const auto run_stages = run::default_stage_operations();
    s.start_reader_client = run_stages.start_reader_client;
    s.stop_reader_client = run_stages.stop_reader_client;
    s.discover_chats = [discover = run_stages.discover_chats](
                           run::ReaderClient client, base::JsonValue chats) -> asio::awaitable<void> {
        std::optional<std::int64_t> default_limit;
        co_await discover(std::move(client), std::move(chats), default_limit, std::nullopt, false);
    };
    s.parse_comments = [](run::ReaderClient client, base::JsonValue config) -> asio::awaitable<void> {
        co_await collection::run_parse_readonly(*client, std::move(config));
    };
    s.parse_admins = [](run::ReaderClient client) -> asio::awaitable<void> {
        co_await collection::run_parse_admins_readonly(*client);
    };
    s.analyze = [](const base::Json& config, const std::atomic<bool>& cancel) {
        scoring::AnalyzerHooks hooks;
        hooks.cancel = &cancel;
        scoring::run_analysis(config, std::nullopt, hooks);
    };
    return s;
}

asio::awaitable<int> serve_with_reader(Context& ctx, std::vector<telegram::Account> accounts,
                                       ReaderStages stages) {
    // An interrupt while connecting ends the command here; the reader start
    // closes what it opened itself.
    run::ReaderClient client;
    std::exception_ptr failure;
    try {
        client = co_await stages.start_reader_client(std::move(accounts));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!base::is_cancellation(failure)) std::rethrow_exception(failure);
        ZK_LOG_WARN("Команда прервана");
        co_return EXIT_INTERRUPTED;
    }
    // No session: the reader start has said why at error level.
    if (!client) co_return EXIT_FAILURE_STATUS;

    int status = 0;
    try {
        status = co_await commands(client, ctx, stages);
    } catch (...) {
        failure = std::current_exception();
    }
    // Closing the session needs the loop: the interrupt is put aside for it.
    co_await asio::this_coro::reset_cancellation_state();
    try {
        co_await stages.stop_reader_client(client);
    } catch (const std::exception& e) {
        ZK_LOG_WARN("Не удалось закрыть Telegram-сессию: {}", e.what());
    }
    if (failure) {
        if (!base::is_cancellation(failure)) std::rethrow_exception(failure);
        ZK_LOG_WARN("Команда прервана");
        co_return EXIT_INTERRUPTED;
    }
    co_return status;
}

}  // namespace cli
