// Interval jobs on the command-line runner's loop: each job runs every
// `interval`, the first time one interval after start(). The owner calls
// tick() about once a second; a job that is due while its previous run still
// works is skipped for that turn. A job's failure is logged and the schedule
// goes on.
//
// Thread: everything runs on the loop of the coroutine that calls tick();
// nothing here may be called from another thread. Time is base::pacer()'s,
// so tests run the schedule on virtual time.
// Cancellation: shutdown() cancels the running jobs and waits for them.
#pragma once

#include "base/pacer.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace base {
class CancelHandle;
}

namespace cli {

class IntervalScheduler {
  public:
    using Job = std::function<asio::awaitable<void>()>;

    explicit IntervalScheduler(asio::any_io_executor executor);
    ~IntervalScheduler();

    void add_job(std::string id, base::Seconds interval, Job job);
    void start();
    // Starts every job that is due.
    void tick();
    // Cancels running jobs and waits until they have ended.
    asio::awaitable<void> shutdown();

    int runs_started(const std::string& id) const;

  private:
    struct Entry {
        std::string id;
        base::Seconds interval;
        Job job;
        std::chrono::system_clock::time_point next;
        int started = 0;
        std::shared_ptr<bool> running;
        std::shared_ptr<base::CancelHandle> cancel;
    };
    void launch(Entry& e);

    asio::any_io_executor executor_;
    std::vector<Entry> entries_;
};

}  // namespace cli
