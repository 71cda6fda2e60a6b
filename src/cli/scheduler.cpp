#include "cli/scheduler.h"

#include "base/log.h"
#include "mtproto/async.h"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <stdexcept>

namespace cli {
namespace {

// How often shutdown() looks whether the cancelled jobs have ended, and for
// how long at most: a job that ignores its cancellation must not hold the
// program forever. Real time: the jobs end on their own I/O.
constexpr std::chrono::milliseconds SHUTDOWN_POLL{10};
constexpr int SHUTDOWN_POLLS = 3000;

std::chrono::system_clock::duration to_clock(base::Seconds s) {
    return std::chrono::duration_cast<std::chrono::system_clock::duration>(s);
}

}  // namespace

IntervalScheduler::IntervalScheduler(asio::any_io_executor executor) : executor_(std::move(executor)) {}

IntervalScheduler::~IntervalScheduler() = default;

void IntervalScheduler::add_job(std::string id, base::Seconds interval, Job job) {
    if (!(interval.count() > 0)) throw std::invalid_argument("interval of job " + id + " must be positive");
    entries_.push_back(
        {std::move(id), interval, std::move(job), {}, 0, std::make_shared<bool>(false), nullptr});
}

void IntervalScheduler::start() {
    const auto now = base::pacer().now();
    for (auto& e : entries_) e.next = now + to_clock(e.interval);
}

void IntervalScheduler::tick() {
    const auto now = base::pacer().now();
    for (auto& e : entries_) {
        if (now < e.next) continue;
        // Due times stay on the grid of start + k * interval.
        while (e.next <= now) e.next += to_clock(e.interval);
        if (*e.running) {
            ZK_LOG_WARN("Задание {} пропущено: предыдущий запуск еще выполняется", e.id);
            continue;
        }
        launch(e);
    }
}

void IntervalScheduler::launch(Entry& e) {
    ++e.started;
    *e.running = true;
    auto running = e.running;
    auto id = e.id;
    // The job is copied into the task, which may outlive this entry's turn.
    auto job = e.job;
    auto task = [](Job j) -> asio::awaitable<void> { co_await j(); }(std::move(job));
    e.cancel = base::spawn_cancellable(executor_, std::move(task), [running, id](std::exception_ptr failure) {
        *running = false;
        if (!failure || base::is_cancellation(failure)) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& x) {
            ZK_LOG_ERROR("Задание {} завершилось с ошибкой: {}", id, x.what());
        } catch (...) {
            ZK_LOG_ERROR("Задание {} завершилось с ошибкой", id);
        }
    });
}

asio::awaitable<void> IntervalScheduler::shutdown() {
    for (auto& e : entries_)
        if (*e.running && e.cancel) e.cancel->cancel();
    asio::steady_timer poll(executor_);
    for (int turn = 0; turn < SHUTDOWN_POLLS; ++turn) {
        bool any = false;
        for (const auto& e : entries_) any = any || *e.running;
        if (!any) co_return;
        poll.expires_after(SHUTDOWN_POLL);
        co_await poll.async_wait(asio::use_awaitable);
    }
    ZK_LOG_WARN("Задания планировщика не завершились после отмены");
}

int IntervalScheduler::runs_started(const std::string& id) const {
    for (const auto& e : entries_)
        if (e.id == id) return e.started;
    return 0;
}

}  // namespace cli
