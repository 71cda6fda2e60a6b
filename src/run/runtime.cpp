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
//
// The run holds the database's run lock from acceptance to the end of its
// thread; with it, set-up closes the runs of dead processes as "interrupted".
// As it goes the run saves its state (options, phase, round, whether the
// round's discovery is done, channels taken before the round) so that a
// continued run (continue_search_background) goes on where it was: the same
// record reopened, its collected channels (comment records "done",
// descriptions checked) skipped, the round's limit reduced by what the round
// had taken, qualification limited to what is left of its limit; a run
// interrupted in qualification needs no Telegram session.
//
// Finishing early is a flag, not a cancellation: collection lets the channels
// being read finish and starts no other, discovery is cut short (its wait
// races a timer that the request cancels on the run's loop), the rounds end,
// and qualification and the "completed" record follow with the note.
#include "run/runtime.h"

#include "app/app_paths.h"
#include "app/config_files.h"
#include "app/environment.h"
#include "app/events.h"
#include "app/keywords.h"
#include "base/json_fwd.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/pacer.h"
#include "base/text.h"
#include "mtproto/async.h"
#include "mtproto/errors.h"
#include "run/run_measure.h"
#include "run/stage_operations.h"
#include "store/db.h"
#include "store/persons.h"
#include "store/records.h"
#include "store/run_lock.h"
#include "store/run_resume.h"
#include "store/runs.h"
#include "store/source_outcomes.h"
#include "telegram/flood_texts.h"
#include "telegram/reader_client.h"

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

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

using app::Stage;

struct RunParams {
    std::optional<std::int64_t> max_sources;
    std::optional<std::string> run_name;
    bool include_comments = true;
    bool include_admins = true;
    std::optional<std::int64_t> continue_run_id;  // an interrupted run taken up again
};

// The run's state keys (search_runs.run_state).
constexpr const char* PHASE_COLLECT = "collect";
constexpr const char* PHASE_QUALIFY = "qualify";

// The analysis's own default when scoring.ai_batch_limit is not positive.
constexpr std::int64_t DEFAULT_ANALYSIS_LIMIT = 2000;

struct RunContext {
    RunParams params;
    StageOperations ops;
    base::JsonValue config;
    base::JsonValue chats;
    std::vector<std::string> keywords;
    std::int64_t run_id = 0;
    std::int64_t sources_found = 0;
    std::int64_t qualification_limit = 0;
    std::int64_t target = 0;
    bool stopped = false;  // the record was purged and marked "stopped"
    // The data directory's run lock, held from acceptance to the thread's end.
    std::optional<store::RunLock> run_lock;
    // Options and progress, saved as the run goes so that it can be continued.
    base::JsonValue state;
    bool resumed = false;
    std::set<std::int64_t> taken;  // channels taken into work in this run
    // Set when the session stopped working during collection: the run keeps
    // and qualifies what it collected, then ends "failed" with this text.
    std::optional<std::string> telegram_lost;
    // What discovery asked of Telegram, and in how many calls; the rest of
    // the session's calls and pauses are collection's.
    StageMeasure discovery_measure;
    std::int64_t discovery_rounds = 0;

    // Finishing early: collection ends after the channels in progress, then
    // qualification as usual. Discovery is cut short through the timer its
    // wait races against (only the run's loop touches the timer itself).
    std::atomic<bool> finish_early{false};
    std::mutex finish_mutex;
    std::weak_ptr<asio::steady_timer> finish_signal;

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

std::string error_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const store::StoreError& x) {
        // A full disk or a read-only folder is said in the user's terms.
        if (const auto db = store::current_db_path()) {
            if (auto text = store::storage_failure_text(x, *db); !text.empty()) return text;
        }
        return x.what();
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
    app::emit(Stage::Control, "Поиск остановлен после текущего шага", std::nullopt, app::LEVEL_WARNING);
    stop_run(c);
    return true;
}

void emit_target_reached(const RunContext& c, std::int64_t current) {
    app::emit(fmt::format("Кандидатов достаточно: {} из {}. Дальше отберем лучшие {}", current, c.target,
                          c.qualification_limit),
              app::TargetReached{current, c.target, c.qualification_limit});
}

void analysis_done(RunContext& c) {
    {
        std::lock_guard lock(c.analysis_mutex);
        c.analysis_running = false;
    }
    c.analysis_ended.notify_all();
}

// How the rounds (or one round's batches) ended; Continue: take another round.
enum class RoundsEnd {
    TargetReached,
    SourcesExhausted,
    RoundLimit,
    NoTarget,
    Stopped,
    FinishedEarly,
    Continue
};

// The saved state's values; one of another kind than the run wrote reads as
// the fallback.
std::int64_t state_int(const RunContext& c, const char* key, std::int64_t fallback) {
    const auto v = app::config_scalar(c.state, key);
    return v.kind == app::ConfigScalar::Kind::Integer ? v.integer : fallback;
}

bool state_bool(const RunContext& c, const char* key, bool fallback) {
    const auto v = app::config_scalar(c.state, key);
    return v.kind == app::ConfigScalar::Kind::Boolean ? v.boolean : fallback;
}

std::string state_text(const RunContext& c, const char* key) {
    const auto v = app::config_scalar(c.state, key);
    return v.kind == app::ConfigScalar::Kind::Text ? v.text : std::string();
}

void save_state(RunContext& c) {
    store::save_run_state(c.run_id, c.state, c.sources_found);
}

// Waits until the run is asked to finish early (or the waiting is cancelled).
asio::awaitable<void> finish_requested(std::shared_ptr<RunContext> ctx) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    {
        std::lock_guard lock(ctx->finish_mutex);
        ctx->finish_signal = timer;
    }
    if (!ctx->finish_early.load())
        co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

struct Discovered {
    std::int64_t stored = 0;
    std::exception_ptr failure;
};

// The failure as a value: asio's `||` waits for the other side when one side throws.
asio::awaitable<Discovered> discover_captured(asio::awaitable<std::int64_t> discovery) {
    Discovered out;
    try {
        out.stored = co_await std::move(discovery);
    } catch (...) {
        out.failure = std::current_exception();
    }
    co_return out;
}

// Public groups are read only where the configuration asks for them: a
// configuration from before they existed reads what it always read.
bool reads_groups(const RunContext& c) {
    return app::config_bool(c.config, app::SOURCES_GROUPS_KEY, false);
}

std::vector<store::Chat> groups_of(const std::vector<store::Chat>& chats) {
    std::vector<store::Chat> out;
    for (const auto& chat : chats) {
        if (chat.chat_type == store::CHAT_SUPERGROUP) out.push_back(chat);
    }
    return out;
}

// Discovery, unless the run is asked to finish early first: then it is
// cancelled and counts as having found nothing; what it had not stored yet
// is dropped, the channels already stored stay.
asio::awaitable<std::int64_t> discover_unless_finished(std::shared_ptr<RunContext> ctx, ReaderClient client,
                                                       std::optional<std::int64_t> limit) {
    using namespace asio::experimental::awaitable_operators;
    if (ctx->finish_early.load()) co_return 0;
    const auto before = telegram_snapshot(client);
    auto discovery = ctx->ops.discover_chats(client, ctx->chats, limit, ctx->run_id, reads_groups(*ctx));
    auto raced = co_await (discover_captured(std::move(discovery)) || finish_requested(ctx));
    add_between(ctx->discovery_measure, before, telegram_snapshot(client));
    ++ctx->discovery_rounds;
    if (raced.index() == 1) co_return 0;
    const auto& outcome = std::get<0>(raced);
    if (outcome.failure) base::rethrow_failure(outcome.failure);
    co_return outcome.stored;
}

// The channels of the round's later batches, which the run no longer needs.
template <class Batches>
void record_not_reached(std::int64_t run_id, const Batches& batches, std::size_t from) {
    std::vector<store::SourceOutcomeRecord> rows;
    for (std::size_t i = from; i < batches.size(); ++i) {
        for (const auto& ch : batches[i].items) {
            rows.push_back(store::source_outcome_of(run_id, ch, store::SourceReason::TargetMet));
        }
    }
    store::record_source_outcomes(rows);
}

asio::awaitable<RoundsEnd> run_batches(std::shared_ptr<RunContext> ctx, ReaderClient client, int round,
                                       std::vector<store::Chat> channels, std::set<std::int64_t>& taken) {
    auto& c = *ctx;
    // Groups an earlier run stored stay unread while groups are off.
    if (!reads_groups(c)) {
        std::erase_if(channels,
                      [](const store::Chat& chat) { return chat.chat_type == store::CHAT_SUPERGROUP; });
    }
    const auto total = static_cast<std::int64_t>(channels.size());
    const auto batches = store::make_batches(channels);
    const auto batch_count = static_cast<std::int64_t>(batches.size());
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const auto& batch = batches[i];
        const auto number = static_cast<std::int64_t>(i) + 1;
        const auto size = static_cast<std::int64_t>(batch.items.size());
        const auto first = static_cast<std::int64_t>(batch.offset) + 1;
        if (stop_check(c)) co_return RoundsEnd::Stopped;
        if (c.finish_early.load()) co_return RoundsEnd::FinishedEarly;
        for (const auto& ch : batch.items) taken.insert(ch.id);
        app::emit(fmt::format("Берем пачку каналов {}-{} из {}", first, first + size - 1, total),
                  app::BatchPlanned{round, number, batch_count, static_cast<std::int64_t>(batch.offset),
                                    total, c.target, c.qualification_limit, size});
        if (c.params.include_comments) {
            app::emit(Stage::Collect, "Собираем людей из комментариев");
            co_await c.ops.run_parse_readonly(client, c.config, c.run_id, batch.items, &c.finish_early);
        } else if (auto groups = groups_of(batch.items); !groups.empty()) {
            // Without comments a group's messages are still read.
            app::emit(Stage::Collect, "Собираем людей из сообщений групп");
            co_await c.ops.run_parse_readonly(client, c.config, c.run_id, std::move(groups), &c.finish_early);
        } else {
            app::emit(Stage::Collect, "Комментарии выключены в этом запуске");
        }
        if (stop_check(c)) co_return RoundsEnd::Stopped;
        if (c.params.include_admins) {
            app::emit(Stage::Collect, "Проверяем описания каналов");
            co_await c.ops.run_parse_admins_readonly(client, c.run_id, batch.items, &c.finish_early);
        } else {
            app::emit(Stage::Collect, "Описания каналов выключены в этом запуске");
        }
        const auto current = contacts(c);
        app::emit(fmt::format("После пачки собрано контактов: {}", current),
                  app::TargetProgress{current, c.target, c.qualification_limit, round, number, batch_count});
        if (c.target > 0 && current >= c.target) {
            emit_target_reached(c, current);
            record_not_reached(c.run_id, batches, i + 1);
            co_return RoundsEnd::TargetReached;
        }
        if (c.finish_early.load()) co_return RoundsEnd::FinishedEarly;
    }
    co_return c.target > 0 ? RoundsEnd::Continue : RoundsEnd::NoTarget;
}

// A continued run first reads the descriptions of the channels whose
// comments it had collected when it was interrupted before their description.
asio::awaitable<void> catch_up_descriptions(std::shared_ptr<RunContext> ctx, ReaderClient client) {
    auto& c = *ctx;
    if (!c.params.include_comments || !c.params.include_admins) co_return;
    const auto checked = store::description_checked_channels(c.run_id);
    std::vector<store::Chat> pending;
    for (const auto id : store::comment_collected_channels(c.run_id)) {
        if (checked.count(id)) continue;
        if (auto chat = store::get_chat(id)) pending.push_back(std::move(*chat));
    }
    if (pending.empty()) co_return;
    app::emit(Stage::Collect, "Проверяем описания каналов");
    co_await c.ops.run_parse_admins_readonly(client, c.run_id, std::move(pending), &c.finish_early);
}

asio::awaitable<RoundsEnd> run_rounds(std::shared_ptr<RunContext> ctx, ReaderClient client) {
    auto& c = *ctx;
    auto& taken = c.taken;
    int round = 0;
    // A continued run goes on in the round it was in, with what that round
    // had already taken counted against the round's limit.
    bool resume_round = false;
    if (c.resumed) {
        taken = c.params.include_comments ? store::comment_collected_channels(c.run_id)
                                          : store::description_checked_channels(c.run_id);
        round = std::max(0, static_cast<int>(state_int(c, "round", 1)) - 1);
        resume_round = true;
        co_await catch_up_descriptions(ctx, client);
    }
    while (true) {
        if (stop_check(c)) co_return RoundsEnd::Stopped;
        if (c.finish_early.load()) co_return RoundsEnd::FinishedEarly;
        auto current = contacts(c);
        if (c.target > 0 && current >= c.target) {
            emit_target_reached(c, current);
            co_return RoundsEnd::TargetReached;
        }
        ++round;
        if (round > store::SOURCE_DISCOVERY_ROUNDS) {
            app::emit(fmt::format("Остановили добор источников: проверили максимум раундов, собрано {} из {} "
                                  "кандидатов",
                                  current, c.target > 0 ? c.target : current),
                      app::SourceRoundLimit{current, c.target, store::SOURCE_DISCOVERY_ROUNDS});
            co_return RoundsEnd::RoundLimit;
        }
        const auto limit = store::round_source_limit(c.params.max_sources, round);
        bool discover = true;
        std::int64_t room = limit;        // channels this round may still take
        bool round_had_channels = false;  // a continued round that had taken some already
        if (resume_round) {
            resume_round = false;
            discover = !state_bool(c, "discovered", false);
            const auto before_round = state_int(c, "taken_before_round", 0);
            const auto had = static_cast<std::int64_t>(taken.size()) - before_round;
            round_had_channels = had > 0;
            room = std::max<std::int64_t>(0, limit - had);
        } else {
            app::config_set_int(c.state.get(), "round", round);
            app::config_set_bool(c.state.get(), "discovered", false);
            app::config_set_int(c.state.get(), "taken_before_round", static_cast<std::int64_t>(taken.size()));
            save_state(c);
        }
        app::emit(fmt::format("Ищем подходящие места: раунд {}, лимит источников до {}", round, limit),
                  app::DiscoveryRoundStarted{round, limit, current, c.target});

        if (discover) {
            const auto before = c.ops.count_channels_for_keywords(c.keywords);
            std::optional<std::int64_t> discovery_limit = limit;
            const auto discovered = co_await discover_unless_finished(ctx, client, discovery_limit);
            const auto after = c.ops.count_channels_for_keywords(c.keywords);
            const auto fresh = std::max<std::int64_t>(0, after - before);
            c.sources_found += fresh;
            app::emit(fmt::format("Раунд {}: найдено новых источников: {}", round, fresh),
                      app::DiscoveryRoundFinished{round, fresh, c.sources_found, limit});
            if (discovered > 0 && fresh == 0)
                app::emit(Stage::Search,
                          "Новые места не появились, добираем из уже найденных источников по этим же словам");
            app::config_set_bool(c.state.get(), "discovered", true);
            save_state(c);
        }

        if (stop_check(c)) co_return RoundsEnd::Stopped;
        if (c.finish_early.load()) co_return RoundsEnd::FinishedEarly;

        const auto available = c.ops.count_channels_for_keywords(c.keywords);
        const auto processed = static_cast<std::int64_t>(taken.size());
        std::vector<store::Chat> selected;
        // NB: a limit of 0 selects without a limit.
        if (room > 0) selected = c.ops.select_channels_for_keywords(c.keywords, room, taken);
        if (selected.empty() && !round_had_channels) {
            if (round == 1) {
                app::emit("По текущим ключевым словам источники не найдены. Чужие ниши не подмешиваем.",
                          app::NothingPlanned{0, available, limit});
            } else {
                app::emit("Новые релевантные источники закончились. Чужие ниши не добавляем.",
                          app::SourcesExhausted{available, processed, contacts(c), c.target});
            }
            co_return RoundsEnd::SourcesExhausted;
        }
        RoundsEnd end = c.target > 0 ? RoundsEnd::Continue : RoundsEnd::NoTarget;
        if (!selected.empty()) {
            const auto n = static_cast<std::int64_t>(selected.size());
            app::emit(
                fmt::format("Раунд {}: проверим еще {} каналов по текущим словам и хэштегам", round, n),
                app::ChannelsPlanned{round, n, available, processed, limit, c.target, c.qualification_limit});
            end = co_await run_batches(ctx, client, round, std::move(selected), taken);
        }
        if (end != RoundsEnd::Continue) co_return end;

        current = contacts(c);
        app::emit(
            fmt::format("Кандидатов пока не хватает: {} из {}. Добираем еще источники по тем же словам и "
                        "хэштегам",
                        current, c.target),
            app::NeedsMoreSources{current, c.target, round});
    }
}

// The configuration qualification gets. A continued run scores only what is
// left of its limit: the leads it has already decided count against it.
std::optional<base::JsonValue> analysis_config(const RunContext& c) {
    base::JsonValue config = c.config;
    if (!c.resumed) return config;
    const auto decided = store::count_run_decided_leads(c.run_id);
    if (decided == 0) return config;
    auto limit = store::qualification_limit(config);
    if (limit <= 0) limit = DEFAULT_ANALYSIS_LIMIT;
    if (limit <= decided) return std::nullopt;
    app::config_set_int(config.get(), "scoring.ai_batch_limit", limit - decided);
    return config;
}

// When qualification qualified nobody and the service failed on some leads:
// the text that ends the run, naming the service's error. (Leads decided
// locally, without the service, are never qualified, so a service that failed
// on every lead it was asked about always lands here.)
std::optional<std::string> unscored_failure(const RunContext& c) {
    const auto q = store::read_run_qualification(c.run_id);
    if (q.errors == 0 || q.queued > 0) return std::nullopt;
    std::string text =
        fmt::format("ИИ-сервис не оценил {} из {} лидов, подходящих не найдено", q.errors, q.decided);
    if (!q.last_error_reason.empty()) text += ": " + q.last_error_reason;
    return text + ". Контакты сохранены; проверьте ключ и сервис в настройках и запустите анализ снова.";
}

// Why the session stopped answering, in words for the user where the
// client's own text is a protocol detail.
std::string telegram_lost_reason(const std::exception& e) {
    if (dynamic_cast<const base::TimeoutError*>(&e)) return "не отвечает";
    if (const auto* t = dynamic_cast<const mtproto::TransportError*>(&e))
        return t->code() == -404 ? fmt::format("сервер не знает ключ сессии, код {}", t->code())
                                 : fmt::format("ошибка транспорта, код {}", t->code());
    return e.what();
}

// What the run says when the session stopped answering during collection.
std::string telegram_lost_text(const std::exception_ptr& failure, std::int64_t kept) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        if (telegram::is_session_lost(e))
            return fmt::format(
                "Сессия Telegram отозвана или устарела ({}). Войдите в Telegram заново в настройках. "
                "Собранные контакты сохранены: {}",
                telegram_lost_reason(e), kept);
        const std::string why = telegram_lost_reason(e);
        return fmt::format("Связь с Telegram потеряна во время поиска ({}). Собранные контакты сохранены: {}",
                           why, kept);
    } catch (...) {
        return fmt::format("Связь с Telegram потеряна во время поиска. Собранные контакты сохранены: {}",
                           kept);
    }
}

// Qualification on a worker thread, then the record finished "completed".
asio::awaitable<void> qualify_and_finish(std::shared_ptr<RunContext> ctx) {
    auto& c = *ctx;
    if (stop_check(c)) co_return;
    app::config_set_text(c.state.get(), "phase", PHASE_QUALIFY);
    save_state(c);
    app::emit(Stage::Check, "Проверяем найденных людей через ИИ");
    if (const auto config = analysis_config(c)) {
        {
            std::lock_guard lock(ctx->analysis_mutex);
            ctx->analysis_running = true;
        }
        // A stop ends this wait at once; the work sees the stop flag, stops
        // taking batches and aborts the requests in flight. Qualification has
        // ended when the last copy of the work is gone: after it returned or
        // failed, or when a stop came before it started and it never ran.
        const std::shared_ptr<void> ended(nullptr, [ctx](void*) { analysis_done(*ctx); });
        const std::function<void()> work = [ctx, cfg = *config, ended] {
            ctx->ops.run_analysis(cfg, ctx->run_id, ctx->stop_requested);
        };
        co_await base::run_blocking(work);
    }

    if (stop_check(c)) co_return;
    // A qualification that scored nothing is no "no clients here": the
    // service's own failure is named.
    if (const auto failed = unscored_failure(c)) {
        app::emit(Stage::Check, *failed, std::nullopt, app::LEVEL_ERROR);
        store::finish_search_run(c.run_id, store::RUN_FAILED, *failed, c.sources_found);
        co_return;
    }
    if (c.telegram_lost) {
        app::emit(Stage::Connect, *c.telegram_lost, std::nullopt, app::LEVEL_ERROR);
        store::finish_search_run(c.run_id, store::RUN_FAILED, *c.telegram_lost, c.sources_found);
        co_return;
    }
    if (c.finish_early.load()) {
        app::config_set_bool(c.state.get(), "ended_early", true);
        save_state(c);
        store::finish_search_run(c.run_id, store::RUN_COMPLETED, store::RUN_ENDED_EARLY_NOTE,
                                 c.sources_found);
        app::emit(Stage::Done, "Поиск лидов завершен досрочно: собранные контакты проверены");
        co_return;
    }
    store::finish_search_run(c.run_id, store::RUN_COMPLETED, std::nullopt, c.sources_found);
    app::emit(Stage::Done, "Поиск лидов завершен");
}

// Steps 3 to 8: everything after the run record exists.
// What the AI service answered since `start`.
base::AiUsage ai_since(const base::AiUsage& start) {
    const auto now = base::ai_usage_total();
    return {now.requests - start.requests, now.prompt_tokens - start.prompt_tokens,
            now.completion_tokens - start.completion_tokens};
}

asio::awaitable<void> run_body(std::shared_ptr<RunContext> ctx) {
    auto& c = *ctx;
    // A run interrupted during qualification has collected everything: it
    // needs no Telegram session to end.
    if (c.resumed && state_text(c, "phase") == PHASE_QUALIFY) {
        co_await qualify_and_finish(ctx);
        co_return;
    }
    if (!c.params.include_comments && !c.params.include_admins) {
        app::emit(Stage::Search, "Не выбран источник данных для сбора контактов", std::nullopt,
                  app::LEVEL_WARNING);
        store::finish_search_run(c.run_id, store::RUN_FAILED, "Не выбран источник данных", c.sources_found);
        co_return;
    }
    const auto accounts = c.ops.load_accounts_from_env();
    if (accounts.empty()) {
        app::emit(Stage::Connect, "Нужно подключить Telegram в настройках", std::nullopt, app::LEVEL_WARNING);
        store::finish_search_run(c.run_id, store::RUN_FAILED, "Нет активной Telegram-сессии",
                                 c.sources_found);
        co_return;
    }
    app::emit(Stage::Search, "Запускаем поиск лидов");
    app::emit(Stage::Connect, "Подключаемся к Telegram");
    auto client = co_await c.ops.start_reader_client(accounts);
    if (!client) {
        // A flood wait is named: "not connected" would send the user to sign in again.
        const std::string reason =
            telegram::reader_flood_text(accounts).value_or("Telegram-сессия не подключена");
        app::emit(Stage::Connect, reason, std::nullopt, app::LEVEL_WARNING);
        store::finish_search_run(c.run_id, store::RUN_FAILED, reason, c.sources_found);
        co_return;
    }

    RoundsEnd end = RoundsEnd::Stopped;
    std::exception_ptr failure;
    const auto telegram_start = telegram_snapshot(client);
    const auto ai_start = base::ai_usage_total();
    try {
        c.qualification_limit = store::qualification_limit(c.config);
        c.target = store::collection_target(c.qualification_limit);
        if (c.target > 0) {
            app::emit(fmt::format("Нужно набрать до {} кандидатов, чтобы отобрать лучшие {} для квалификации",
                                  c.target, c.qualification_limit),
                      app::CollectionTarget{c.target, c.qualification_limit});
        }
        end = co_await run_rounds(ctx, client);
    } catch (...) {
        failure = std::current_exception();
    }
    StageMeasure collection_measure;
    add_between(collection_measure, telegram_start, telegram_snapshot(client));
    for (auto& [method, n] : collection_measure.calls) {
        const auto it = c.discovery_measure.calls.find(method);
        if (it != c.discovery_measure.calls.end()) n = std::max<std::int64_t>(0, n - it->second);
    }
    collection_measure.pause_seconds =
        std::max(0.0, collection_measure.pause_seconds - c.discovery_measure.pause_seconds);
    // Collection reports each channel's failure and goes on: a session that
    // stopped working on the way would end as "completed" with nothing found.
    if (!failure && !c.stopped && !c.stop_requested.load() && c.ops.check_reader_client) {
        std::exception_ptr lost;
        try {
            co_await c.ops.check_reader_client(client);
        } catch (...) {
            lost = std::current_exception();
        }
        if (lost) {
            if (base::is_cancellation(lost)) {
                failure = lost;
            } else {
                c.telegram_lost = telegram_lost_text(lost, contacts(c));
                ZK_LOG_WARN("{}", *c.telegram_lost);
            }
        }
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

    if (end == RoundsEnd::SourcesExhausted && contacts(c) == 0 && !c.finish_early.load()) {
        if (c.telegram_lost) {
            app::emit(Stage::Connect, *c.telegram_lost, std::nullopt, app::LEVEL_ERROR);
            store::finish_search_run(c.run_id, store::RUN_FAILED, *c.telegram_lost, c.sources_found);
            co_return;
        }
        store::finish_search_run(c.run_id, store::RUN_COMPLETED, std::nullopt, c.sources_found);
        if (!c.resumed)
            store_run_measure(c.run_id, c.discovery_measure, collection_measure, c.discovery_rounds,
                              ai_since(ai_start));
        co_return;
    }
    co_await qualify_and_finish(ctx);
    // A continued run's figures are of its second half only: no measure.
    if (!c.resumed)
        store_run_measure(c.run_id, c.discovery_measure, collection_measure, c.discovery_rounds,
                          ai_since(ai_start));
}

// Takes an interrupted run up again: its id, its keywords as entered, its
// options and where it was, from its record.
void resume_run(RunContext& c, std::int64_t run_id) {
    const auto run = store::reopen_search_run(run_id);
    if (!run) throw store::StoreError(fmt::format("Запуск поиска {} не найден", run_id));
    c.run_id = run_id;
    c.resumed = true;
    c.sources_found = run->sources_found.value_or(0);
    for (auto& w : base::json_array_strings(run->keywords_json.value_or("[]")))
        c.keywords.push_back(std::move(w));
    c.state = store::load_run_state(run_id);
    if (const auto v = app::config_scalar(c.state, "max_sources"); v.kind == app::ConfigScalar::Kind::Integer)
        c.params.max_sources = v.integer;
    c.params.include_comments = state_bool(c, "include_comments", true);
    c.params.include_admins = state_bool(c, "include_admins", true);
    if (!app::config_scalar(c.state, "phase").given())
        app::config_set_text(c.state.get(), "phase", PHASE_COLLECT);
    app::emit(Stage::Search, fmt::format("Продолжаем прерванный запуск №{}", run_id));
}

// Steps 2 to 9. Fails with the cancellation or the error that ended the run,
// after the record has been finished accordingly.
asio::awaitable<void> run_task(std::shared_ptr<RunContext> ctx) {
    auto& c = *ctx;
    app::ensure_user_data();
    app::load_run_environment();
    store::init_db(app::db_path());
    c.config = app::load_yaml_file(app::config_path());
    telegram::apply_flood_wait_ceiling(c.config);
    store::apply_message_retention(c.config);
    c.chats = app::load_yaml_file(app::chats_path());
    // With the run lock held, any other run still "running" has lost its process.
    store::close_interrupted_runs();
    if (c.params.continue_run_id) {
        resume_run(c, *c.params.continue_run_id);
    } else {
        c.keywords = app::get_keywords();
        c.run_id = store::create_search_run(c.keywords, c.params.run_name).id;
        store_run_plan(c.run_id, c.keywords, c.params.max_sources, c.params.include_comments,
                       c.params.include_admins);
        c.state = base::JsonValue();
        auto& state = c.state.get();
        if (c.params.max_sources)
            app::config_set_int(state, "max_sources", *c.params.max_sources);
        else
            app::config_set_null(state, "max_sources");
        app::config_set_bool(state, "include_comments", c.params.include_comments);
        app::config_set_bool(state, "include_admins", c.params.include_admins);
        app::config_set_text(state, "phase", PHASE_COLLECT);
        app::config_set_int(state, "round", 0);
        save_state(c);
    }
    c.publish_run_id(c.run_id);

    std::exception_ptr failure;
    try {
        co_await run_body(ctx);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            if (c.stop_requested.load() || base::is_cancellation(failure)) {
                stop_run(c);
                app::emit(Stage::Control, "Поиск остановлен пользователем", std::nullopt, app::LEVEL_WARNING);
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
    std::shared_ptr<base::CancelHandle> cancel;
    std::thread thread;

    bool start(RunParams params);
    void run_thread(std::shared_ptr<RunContext> ctx);
    void finish_thread(const std::shared_ptr<RunContext>& ctx);
};

void SearchDriver::Impl::run_thread(std::shared_ptr<RunContext> ctx) {
    {
        asio::io_context loop;
        std::exception_ptr failure;
        {
            std::lock_guard lock(mutex);
            cancel = base::spawn_cancellable(loop.get_executor(), run_task(ctx), [&](std::exception_ptr e) {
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
            if (ctx->stop_requested.load() || base::is_cancellation(failure))
                app::emit(Stage::Control, "Поиск остановлен", std::nullopt, app::LEVEL_WARNING);
            else
                app::emit(Stage::Error, fmt::format("Процесс остановился: {}", error_text(failure)),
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
    return impl_->start({max_sources, std::move(run_name), include_comments, include_admins, std::nullopt});
}

bool SearchDriver::continue_search_background(std::int64_t run_id) {
    std::optional<store::SearchRun> run;
    try {
        run = store::get_search_run(run_id);
        if (run && !store::run_continuable(*run)) {
            app::emit(Stage::Search,
                      fmt::format("Запуск №{} нельзя продолжить: продолжить можно прерванный запуск или "
                                  "остановленный, у которого остались собранные контакты",
                                  run_id),
                      std::nullopt, app::LEVEL_WARNING);
            return false;
        }
    } catch (const std::exception& e) {
        app::emit(Stage::Error, fmt::format("Процесс остановился: {}", e.what()), std::nullopt,
                  app::LEVEL_ERROR);
        return false;
    }
    if (!run) {
        app::emit(Stage::Search, fmt::format("Запуск №{} не найден", run_id), std::nullopt,
                  app::LEVEL_WARNING);
        return false;
    }
    RunParams params;
    params.run_name = run->name;
    params.continue_run_id = run_id;
    return impl_->start(std::move(params));
}

bool SearchDriver::Impl::start(RunParams params) {
    auto& d = *this;
    std::unique_lock lock(d.mutex);
    if (d.state != RunState::Idle) {
        app::emit(Stage::Search, "Поиск уже запущен", std::nullopt, app::LEVEL_WARNING);
        return false;
    }
    // The previous run's thread has done its clean-up; it only has to return.
    if (d.thread.joinable()) d.thread.join();
    auto ctx = std::make_shared<RunContext>();
    ctx->params = std::move(params);
    ctx->ops = d.ops;
    try {
        const auto db = app::db_path();
        const auto name = base::trim(ctx->params.run_name.value_or(""));
        ctx->run_lock = store::RunLock::try_acquire(db, name.empty() ? "поиск" : "поиск «" + name + "»");
        if (!ctx->run_lock) {
            app::emit(Stage::Search, store::run_lock_refusal(db), std::nullopt, app::LEVEL_WARNING);
            return false;
        }
    } catch (const std::exception& e) {
        app::emit(Stage::Error, fmt::format("Процесс остановился: {}", e.what()), std::nullopt,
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
        app::emit(Stage::Error, fmt::format("Процесс остановился: {}", e.what()), std::nullopt,
                  app::LEVEL_ERROR);
        return false;
    }
    return true;
}

void SearchDriver::request_stop() {
    auto& d = *impl_;
    app::emit(Stage::Control, "Останавливаем поиск сейчас", std::nullopt, app::LEVEL_WARNING);
    std::lock_guard lock(d.mutex);
    if (d.state == RunState::Idle || !d.context) return;
    d.state = RunState::Stopping;
    d.context->stop_requested = true;
    if (d.cancel) d.cancel->cancel();
}

void SearchDriver::request_finish_early() {
    auto& d = *impl_;
    std::lock_guard lock(d.mutex);
    if (d.state != RunState::Running || !d.context) return;
    auto& ctx = *d.context;
    if (ctx.finish_early.exchange(true)) return;
    app::emit(Stage::Control,
              "Завершаем поиск досрочно: дочитываем текущие каналы и проверяем собранных людей", std::nullopt,
              app::LEVEL_WARNING);
    // Only while the loop runs: once run() has returned nothing may be posted to it.
    if (!d.cancel) return;
    std::lock_guard finish(ctx.finish_mutex);
    if (const auto timer = ctx.finish_signal.lock()) {
        std::weak_ptr<asio::steady_timer> signal = timer;
        asio::post(timer->get_executor(), [signal] {
            if (const auto t = signal.lock()) t->cancel();
        });
    }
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
