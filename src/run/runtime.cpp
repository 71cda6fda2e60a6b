// The run, on its own thread:
//
//   accepted (running set, thread started)
//     -> set-up: data folders, environment, database, configuration, keywords,
//        run record (current_run_id set); a failure here leaves no record
//     -> checks: a data source chosen, an account configured, a session started
//     -> rounds of discovery and collection in batches, until the target is
//        reached, the sources run out or the last round is done
//     -> reader session stopped -> qualification on a worker thread
//     -> record finished "completed"
//   and from any point: "stopped" (results purged) or "failed" (first 1000
//   characters of the error), then the state is cleared.
//
// A stop reaches the run twice: the flag, seen at the next stop check, and the
// cancellation of the run task, seen at its next wait. Whichever comes first
// stops the run; both purge and mark it "stopped". The run thread then drains
// its loop and waits for the qualification worker (told to stop), and purges
// once more when a late write of a stopped run slipped in, so no row of a
// purged run survives the run thread.
#include "run/runtime.h"

#include "app/app_paths.h"
#include "app/config_files.h"
#include "app/environment.h"
#include "app/events.h"
#include "app/keywords.h"
#include "base/log.h"
#include "base/pacer.h"
#include "base/text.h"
#include "mtproto/async.h"
#include "mtproto/errors.h"
#include "run/stage_operations.h"
#include "store/db.h"
#include "store/run_lock.h"
#include "store/run_resume.h"
#include "store/runs.h"
#include "telegram/flood_texts.h"
#include "telegram/reader_client.h"

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace run {
namespace {

using Clock = std::chrono::system_clock;

// After the run task ends, what is still pending on its loop (a timer of a
// stopped client, a child task finishing its cancellation) gets this long to
// finish before the loop is closed under it.
constexpr std::chrono::seconds LOOP_DRAIN_LIMIT{10};

constexpr const char* STAGE_CONTROL = "Управление";
constexpr const char* STAGE_CONNECT = "Подключение";
constexpr const char* STAGE_SEARCH = "Поиск";
constexpr const char* STAGE_COLLECT = "Сбор";
constexpr const char* STAGE_CHECK = "Проверка";
constexpr const char* STAGE_DONE = "Готово";
constexpr const char* STAGE_ERROR = "Ошибка";

struct RunParams {
    std::optional<std::int64_t> max_sources;
    std::optional<std::string> run_name;
    bool include_comments = true;
    bool include_admins = true;
};

struct RunContext {
    RunParams params;
    StageOperations ops;
    base::Json config;
    base::Json chats;
    std::vector<std::string> keywords;
    std::int64_t run_id = 0;
    std::int64_t sources_found = 0;
    std::int64_t qualification_limit = 0;
    std::int64_t target = 0;
    bool stopped = false;  // the record was purged and marked "stopped"
    // The data directory's run lock, held from acceptance to the thread's end.
    std::optional<store::RunLock> run_lock;

    // The run's one stop: seen by the stop checks and by qualification's
    // worker; the driver cancels the run task alongside.
    std::atomic<bool> stop_requested{false};
    std::function<void(std::optional<std::int64_t>)> publish_run_id;

    // Set when qualification work has ended, whether or not the run still
    // waited for it; the run thread waits for it before it clears the state.
    std::mutex analysis_mutex;
    std::condition_variable analysis_ended;
    bool analysis_running = false;
};

base::Json details(const char* kind, const char* status, base::Json extra = base::Json::object()) {
    base::Json d{{"kind", kind}, {"status", status}};
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
    return d;
}

std::string error_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "неизвестная ошибка";
    }
}

std::int64_t contacts(const RunContext& c) {
    return store::count_run_contacts(c.run_id);
}

// Purges the run's leads and collection records and records it "stopped"
// with the sources found; the channels stay.
void stop_run(RunContext& c) {
    if (c.stopped) return;
    c.stopped = true;
    store::purge_search_run_results(c.run_id);
    store::finish_search_run(c.run_id, store::RUN_STOPPED, std::nullopt, c.sources_found);
}

bool stop_check(RunContext& c) {
    if (!c.stop_requested.load()) return false;
    app::emit(STAGE_CONTROL, "Поиск остановлен после текущего шага", std::nullopt, app::LEVEL_WARNING);
    stop_run(c);
    return true;
}

void emit_target_reached(const RunContext& c, std::int64_t current) {
    app::emit(
        STAGE_COLLECT,
        fmt::format("Кандидатов достаточно: {} из {}. Дальше отберем лучшие {}", current, c.target,
                    c.qualification_limit),
        current, app::LEVEL_INFO,
        details(
            "comments", "target_reached",
            {{"contacts", current}, {"target", c.target}, {"qualificationLimit", c.qualification_limit}}));
}

void analysis_done(RunContext& c) {
    {
        std::lock_guard lock(c.analysis_mutex);
        c.analysis_running = false;
    }
    c.analysis_ended.notify_all();
}

// How the rounds (or one round's batches) ended; Continue: take another round.
enum class RoundsEnd { TargetReached, SourcesExhausted, RoundLimit, NoTarget, Stopped, Continue };

asio::awaitable<RoundsEnd> run_batches(std::shared_ptr<RunContext> ctx, ReaderClient client, int round,
                                       std::vector<store::Chat> channels, std::set<std::int64_t>& taken) {
    auto& c = *ctx;
    const auto total = static_cast<std::int64_t>(channels.size());
    const auto batches = store::make_batches(channels);
    const auto batch_count = static_cast<std::int64_t>(batches.size());
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const auto& batch = batches[i];
        const auto number = static_cast<std::int64_t>(i) + 1;
        const auto size = static_cast<std::int64_t>(batch.items.size());
        const auto first = static_cast<std::int64_t>(batch.offset) + 1;
        if (stop_check(c)) co_return RoundsEnd::Stopped;
        for (const auto& ch : batch.items) taken.insert(ch.id);
        app::emit(STAGE_COLLECT,
                  fmt::format("Берем пачку каналов {}-{} из {}", first, first + size - 1, total), size,
                  app::LEVEL_INFO,
                  details("comments", "batch_planned",
                          {{"round", round},
                           {"batch", number},
                           {"batches", batch_count},
                           {"done", static_cast<std::int64_t>(batch.offset)},
                           {"total", total},
                           {"target", c.target},
                           {"qualificationLimit", c.qualification_limit}}));
        if (c.params.include_comments) {
            app::emit(STAGE_COLLECT, "Собираем людей из комментариев");
            co_await c.ops.run_parse_readonly(client, c.config, c.run_id, batch.items);
        } else {
            app::emit(STAGE_COLLECT, "Комментарии выключены в этом запуске");
        }
        if (stop_check(c)) co_return RoundsEnd::Stopped;
        if (c.params.include_admins) {
            app::emit(STAGE_COLLECT, "Проверяем описания каналов");
            co_await c.ops.run_parse_admins_readonly(client, c.run_id, batch.items);
        } else {
            app::emit(STAGE_COLLECT, "Описания каналов выключены в этом запуске");
        }
        const auto current = contacts(c);
        app::emit(STAGE_COLLECT, fmt::format("После пачки собрано контактов: {}", current), current,
                  app::LEVEL_INFO,
                  details("comments", "target_progress",
                          {{"contacts", current},
                           {"target", c.target},
                           {"qualificationLimit", c.qualification_limit},
                           {"round", round},
                           {"batch", number},
                           {"batches", batch_count}}));
        if (c.target > 0 && current >= c.target) {
            emit_target_reached(c, current);
            co_return RoundsEnd::TargetReached;
        }
    }
    co_return c.target > 0 ? RoundsEnd::Continue : RoundsEnd::NoTarget;
}

asio::awaitable<RoundsEnd> run_rounds(std::shared_ptr<RunContext> ctx, ReaderClient client) {
    auto& c = *ctx;
    std::set<std::int64_t> taken;
    int round = 0;
    while (true) {
        if (stop_check(c)) co_return RoundsEnd::Stopped;
        auto current = contacts(c);
        if (c.target > 0 && current >= c.target) {
            emit_target_reached(c, current);
            co_return RoundsEnd::TargetReached;
        }
        ++round;
        if (round > store::SOURCE_DISCOVERY_ROUNDS) {
            app::emit(STAGE_COLLECT,
                      fmt::format("Остановили добор источников: проверили максимум раундов, собрано {} из {} "
                                  "кандидатов",
                                  current, c.target > 0 ? c.target : current),
                      current, app::LEVEL_WARNING,
                      details("comments", "source_round_limit",
                              {{"contacts", current},
                               {"target", c.target},
                               {"rounds", store::SOURCE_DISCOVERY_ROUNDS}}));
            co_return RoundsEnd::RoundLimit;
        }
        const auto limit = store::round_source_limit(c.params.max_sources, round);
        app::emit(
            STAGE_SEARCH,
            fmt::format("Ищем подходящие места: раунд {}, лимит источников до {}", round, limit),
            std::nullopt, app::LEVEL_INFO,
            details("source_search", "discovery_round_started",
                    {{"round", round}, {"sourceLimit", limit}, {"contacts", current}, {"target", c.target}}));

        const auto before = c.ops.count_channels_for_keywords(c.keywords);
        std::optional<std::int64_t> discovery_limit = limit;
        const auto discovered = co_await c.ops.discover_chats(client, c.chats, discovery_limit);
        const auto after = c.ops.count_channels_for_keywords(c.keywords);
        const auto fresh = std::max<std::int64_t>(0, after - before);
        c.sources_found += fresh;
        app::emit(STAGE_SEARCH, fmt::format("Раунд {}: найдено новых источников: {}", round, fresh), fresh,
                  app::LEVEL_INFO,
                  details("source_search", "discovery_round_finished",
                          {{"round", round},
                           {"newSources", fresh},
                           {"totalSourcesFound", c.sources_found},
                           {"sourceLimit", limit}}));
        if (discovered > 0 && fresh == 0)
            app::emit(STAGE_SEARCH,
                      "Новые места не появились, добираем из уже найденных источников по этим же словам");

        if (stop_check(c)) co_return RoundsEnd::Stopped;

        const auto available = c.ops.count_channels_for_keywords(c.keywords);
        const auto processed = static_cast<std::int64_t>(taken.size());
        auto selected = c.ops.select_channels_for_keywords(c.keywords, limit, taken);
        if (selected.empty()) {
            if (round == 1) {
                app::emit(STAGE_COLLECT,
                          "По текущим ключевым словам источники не найдены. Чужие ниши не подмешиваем.",
                          std::nullopt, app::LEVEL_WARNING,
                          details("comments", "planned",
                                  {{"total", 0}, {"available", available}, {"limit", limit}}));
            } else {
                app::emit(STAGE_COLLECT, "Новые релевантные источники закончились. Чужие ниши не добавляем.",
                          std::nullopt, app::LEVEL_WARNING,
                          details("comments", "sources_exhausted",
                                  {{"available", available},
                                   {"processed", processed},
                                   {"contacts", contacts(c)},
                                   {"target", c.target}}));
            }
            co_return RoundsEnd::SourcesExhausted;
        }
        const auto n = static_cast<std::int64_t>(selected.size());
        app::emit(STAGE_COLLECT,
                  fmt::format("Раунд {}: проверим еще {} каналов по текущим словам и хэштегам", round, n), n,
                  app::LEVEL_INFO,
                  details("comments", "planned",
                          {{"round", round},
                           {"total", n},
                           {"available", available},
                           {"processed", processed},
                           {"limit", limit},
                           {"target", c.target},
                           {"qualificationLimit", c.qualification_limit}}));

        const auto end = co_await run_batches(ctx, client, round, std::move(selected), taken);
        if (end != RoundsEnd::Continue) co_return end;

        current = contacts(c);
        app::emit(
            STAGE_COLLECT,
            fmt::format("Кандидатов пока не хватает: {} из {}. Добираем еще источники по тем же словам и "
                        "хэштегам",
                        current, c.target),
            current, app::LEVEL_INFO,
            details("comments", "needs_more_sources",
                    {{"contacts", current}, {"target", c.target}, {"round", round}}));
    }
}

// Steps 3 to 8: everything after the run record exists.
asio::awaitable<void> run_body(std::shared_ptr<RunContext> ctx) {
    auto& c = *ctx;
    if (!c.params.include_comments && !c.params.include_admins) {
        app::emit(STAGE_SEARCH, "Не выбран источник данных для сбора контактов", std::nullopt,
                  app::LEVEL_WARNING);
        store::finish_search_run(c.run_id, store::RUN_FAILED, "Не выбран источник данных", c.sources_found);
        co_return;
    }
    const auto accounts = c.ops.load_accounts_from_env();
    if (accounts.empty()) {
        app::emit(STAGE_CONNECT, "Нужно подключить Telegram в настройках", std::nullopt, app::LEVEL_WARNING);
        store::finish_search_run(c.run_id, store::RUN_FAILED, "Нет активной Telegram-сессии",
                                 c.sources_found);
        co_return;
    }
    app::emit(STAGE_SEARCH, "Запускаем поиск лидов");
    app::emit(STAGE_CONNECT, "Подключаемся к Telegram");
    auto client = co_await c.ops.start_reader_client(accounts);
    if (!client) {
        // A flood wait is named: "not connected" would send the user to sign in again.
        const std::string reason =
            telegram::reader_flood_text(accounts).value_or("Telegram-сессия не подключена");
        app::emit(STAGE_CONNECT, reason, std::nullopt, app::LEVEL_WARNING);
        store::finish_search_run(c.run_id, store::RUN_FAILED, reason, c.sources_found);
        co_return;
    }

    RoundsEnd end = RoundsEnd::Stopped;
    std::exception_ptr failure;
    try {
        c.qualification_limit = store::qualification_limit(c.config);
        c.target = store::collection_target(c.qualification_limit);
        if (c.target > 0) {
            app::emit(STAGE_COLLECT,
                      fmt::format("Нужно набрать до {} кандидатов, чтобы отобрать лучшие {} для квалификации",
                                  c.target, c.qualification_limit),
                      c.target, app::LEVEL_INFO,
                      details("comments", "target",
                              {{"target", c.target}, {"qualificationLimit", c.qualification_limit}}));
        }
        end = co_await run_rounds(ctx, client);
    } catch (...) {
        failure = std::current_exception();
    }
    // The session is closed however the rounds ended, a cancellation included:
    // closing needs the loop, so the cancelled state is put aside for it.
    co_await asio::this_coro::reset_cancellation_state();
    try {
        co_await c.ops.stop_reader_client(client);
    } catch (const std::exception& e) {
        ZK_LOG_WARN("Не удалось закрыть Telegram-сессию: {}", e.what());
    }
    if (failure) std::rethrow_exception(failure);
    if (c.stopped) co_return;
    if (c.stop_requested.load()) throw mtproto::CancelledError();

    if (end == RoundsEnd::SourcesExhausted && contacts(c) == 0) {
        store::finish_search_run(c.run_id, store::RUN_COMPLETED, std::nullopt, c.sources_found);
        co_return;
    }

    if (stop_check(c)) co_return;
    app::emit(STAGE_CHECK, "Проверяем найденных людей через ИИ");
    {
        std::lock_guard lock(ctx->analysis_mutex);
        ctx->analysis_running = true;
    }
    // A stop ends this wait at once; the work sees the stop flag, stops
    // taking batches and aborts the requests in flight.
    const std::function<void()> work = [ctx] {
        try {
            ctx->ops.run_analysis(ctx->config, ctx->run_id, ctx->stop_requested);
        } catch (...) {
            analysis_done(*ctx);
            throw;
        }
        analysis_done(*ctx);
    };
    co_await mtproto::run_blocking(work);

    store::finish_search_run(c.run_id, store::RUN_COMPLETED, std::nullopt, c.sources_found);
    app::emit(STAGE_DONE, "Поиск лидов завершен");
}

// Steps 2 to 9. Fails with the cancellation or the error that ended the run,
// after the record has been finished accordingly.
asio::awaitable<void> run_task(std::shared_ptr<RunContext> ctx) {
    auto& c = *ctx;
    app::ensure_user_data();
    app::load_run_environment();
    store::init_db(app::db_path());
    c.config = app::read_yaml_file(app::config_path());
    telegram::apply_flood_wait_ceiling(c.config);
    c.chats = app::read_yaml_file(app::chats_path());
    c.keywords = app::get_keywords();
    // With the run lock held, any other run still "running" has lost its process.
    store::close_interrupted_runs();
    c.run_id = store::create_search_run(c.keywords, c.params.run_name).id;
    c.publish_run_id(c.run_id);

    std::exception_ptr failure;
    try {
        co_await run_body(ctx);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            if (c.stop_requested.load() || mtproto::is_cancellation(failure)) {
                stop_run(c);
                app::emit(STAGE_CONTROL, "Поиск остановлен пользователем", std::nullopt, app::LEVEL_WARNING);
            } else {
                store::finish_search_run(c.run_id, store::RUN_FAILED, error_text(failure), c.sources_found);
            }
        } catch (const std::exception& e) {
            ZK_LOG_ERROR("Не удалось записать итог запуска поиска {}: {}", c.run_id, e.what());
        }
    }
    c.publish_run_id(std::nullopt);
    if (failure) std::rethrow_exception(failure);
}

// A write that raced the stop (a collection task finishing after the purge)
// must not leave rows of the stopped run behind.
void purge_late_rows(const RunContext& c) {
    try {
        if (store::count_run_results(c.run_id) == 0) return;
        store::purge_search_run_results(c.run_id);
        store::finish_search_run(c.run_id, store::RUN_STOPPED, std::nullopt, c.sources_found);
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Не удалось дочистить результаты запуска {}: {}", c.run_id, e.what());
    }
}

}  // namespace

struct SearchDriver::Impl {
    explicit Impl(StageOperations operations) : ops(std::move(operations)) {}

    StageOperations ops;

    mutable std::mutex mutex;  // every field below
    mutable std::condition_variable idle;
    RunState state = RunState::Idle;
    std::optional<Clock::time_point> started_at;
    std::optional<std::int64_t> run_id;
    std::shared_ptr<RunContext> context;
    // The run task's cancellation, only while its loop runs: once run() has
    // returned the loop is about to be closed and nothing may be posted to it.
    std::shared_ptr<mtproto::CancelHandle> cancel;
    std::thread thread;

    void run_thread(std::shared_ptr<RunContext> ctx);
    void finish_thread(const std::shared_ptr<RunContext>& ctx);
};

void SearchDriver::Impl::run_thread(std::shared_ptr<RunContext> ctx) {
    {
        asio::io_context loop;
        std::exception_ptr failure;
        {
            std::lock_guard lock(mutex);
            cancel =
                mtproto::spawn_cancellable(loop.get_executor(), run_task(ctx), [&](std::exception_ptr e) {
                    failure = e;
                    loop.stop();
                });
        }
        try {
            loop.run();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex);
            cancel.reset();
        }
        if (failure) {
            if (ctx->stop_requested.load() || mtproto::is_cancellation(failure))
                app::emit(STAGE_CONTROL, "Поиск остановлен", std::nullopt, app::LEVEL_WARNING);
            else
                app::emit(STAGE_ERROR, fmt::format("Процесс остановился: {}", error_text(failure)),
                          std::nullopt, app::LEVEL_ERROR);
        }
        try {
            loop.restart();
            loop.run_for(LOOP_DRAIN_LIMIT);
        } catch (const std::exception& e) {
            ZK_LOG_WARN("Задача запуска поиска завершилась с ошибкой: {}", e.what());
        }
    }
    finish_thread(ctx);
}

// Qualification may still work on its pool thread after a stop ended the
// wait for it: it is told to stop and awaited, and what it wrote for a
// stopped run is purged, before the driver is idle again.
void SearchDriver::Impl::finish_thread(const std::shared_ptr<RunContext>& ctx) {
    ctx->stop_requested = true;
    {
        std::unique_lock lock(ctx->analysis_mutex);
        ctx->analysis_ended.wait(lock, [&] { return !ctx->analysis_running; });
    }
    if (ctx->stopped && ctx->run_id) purge_late_rows(*ctx);
    ctx->run_lock.reset();
    {
        std::lock_guard lock(mutex);
        context.reset();
        run_id.reset();
        started_at.reset();
        state = RunState::Idle;
    }
    idle.notify_all();
}

SearchDriver::SearchDriver() : SearchDriver(default_stage_operations()) {}

SearchDriver::SearchDriver(StageOperations operations)
    : impl_(std::make_unique<Impl>(std::move(operations))) {}

SearchDriver::~SearchDriver() {
    if (is_running()) request_stop();
    std::thread finished;
    {
        std::lock_guard lock(impl_->mutex);
        finished = std::move(impl_->thread);
    }
    if (finished.joinable()) finished.join();
}

bool SearchDriver::run_full_search_background(std::optional<std::int64_t> max_sources,
                                              std::optional<std::string> run_name, bool include_comments,
                                              bool include_admins) {
    auto& d = *impl_;
    std::unique_lock lock(d.mutex);
    if (d.state != RunState::Idle) {
        app::emit(STAGE_SEARCH, "Поиск уже запущен", std::nullopt, app::LEVEL_WARNING);
        return false;
    }
    // The previous run's thread has done its clean-up; it only has to return.
    if (d.thread.joinable()) d.thread.join();
    auto ctx = std::make_shared<RunContext>();
    ctx->params = {max_sources, std::move(run_name), include_comments, include_admins};
    ctx->ops = d.ops;
    try {
        const auto db = app::db_path();
        const auto name = base::trim(ctx->params.run_name.value_or(""));
        ctx->run_lock = store::RunLock::try_acquire(db, name.empty() ? "поиск" : "поиск «" + name + "»");
        if (!ctx->run_lock) {
            app::emit(STAGE_SEARCH, store::run_lock_refusal(db), std::nullopt, app::LEVEL_WARNING);
            return false;
        }
    } catch (const std::exception& e) {
        app::emit(STAGE_ERROR, fmt::format("Процесс остановился: {}", e.what()), std::nullopt,
                  app::LEVEL_ERROR);
        return false;
    }
    ctx->publish_run_id = [&d](std::optional<std::int64_t> id) {
        std::lock_guard guard(d.mutex);
        d.run_id = id;
    };
    d.context = ctx;
    d.run_id.reset();
    d.started_at = base::pacer().now();
    d.state = RunState::Running;
    try {
        d.thread = std::thread([&d, ctx] { d.run_thread(ctx); });
    } catch (const std::exception& e) {
        d.context.reset();
        d.started_at.reset();
        d.state = RunState::Idle;
        app::emit(STAGE_ERROR, fmt::format("Процесс остановился: {}", e.what()), std::nullopt,
                  app::LEVEL_ERROR);
        return false;
    }
    return true;
}

void SearchDriver::request_stop() {
    auto& d = *impl_;
    app::emit(STAGE_CONTROL, "Останавливаем поиск сейчас", std::nullopt, app::LEVEL_WARNING);
    std::lock_guard lock(d.mutex);
    if (d.state == RunState::Idle || !d.context) return;
    d.state = RunState::Stopping;
    d.context->stop_requested = true;
    if (d.cancel) d.cancel->cancel();
}

RunState SearchDriver::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

bool SearchDriver::is_running() const {
    return state() != RunState::Idle;
}

std::optional<std::chrono::system_clock::time_point> SearchDriver::current_started_at() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->started_at;
}

std::optional<std::int64_t> SearchDriver::current_run_id() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->run_id;
}

RunStatus SearchDriver::status() const {
    std::lock_guard lock(impl_->mutex);
    return {impl_->state, impl_->started_at, impl_->run_id};
}

bool SearchDriver::wait_until_idle(std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->idle.wait_for(lock, limit, [&] { return impl_->state == RunState::Idle; });
}

}  // namespace run
