// run-kill-child: one search run of the data directory (KORVANA_DATA_DIR) on
// virtual time, as demo-search runs it, that kills its own process with
// SIGKILL at a chosen moment: the n-th log line holding a text, or the n-th
// pause on the pacer. With --continue it takes an interrupted run up again.
// Exit status 0 only for a run that completed.
#include "app/app_paths.h"
#include "app/environment.h"
#include "app/logger.h"
#include "base/log.h"
#include "base/pacer.h"
#include "run/runtime.h"
#include "store/db.h"
#include "store/run_resume.h"
#include "store/runs.h"

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace {

// As abrupt as a power cut: no destructor, no flush, no handler runs.
[[noreturn]] void die() {
#ifdef _WIN32
    TerminateProcess(GetCurrentProcess(), 137);
#else
    ::kill(::getpid(), SIGKILL);
#endif
    std::abort();
}

class KillOnLog final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    KillOnLog(std::string text, int n) : text_(std::move(text)), n_(n) {}

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view line(msg.payload.data(), msg.payload.size());
        if (line.find(text_) != std::string_view::npos && ++seen_ == n_) die();
    }
    void flush_() override {}

  private:
    std::string text_;
    int n_;
    int seen_ = 0;
};

class KillingPacer final : public base::Pacer {
  public:
    explicit KillingPacer(int kill_at) : kill_at_(kill_at) {}
    std::optional<base::Seconds> begin_sleep(base::Seconds d) override {
        if (kill_at_ > 0 && ++sleeps_ == kill_at_) die();
        return inner_.begin_sleep(d);
    }
    void sleep_blocking(base::Seconds d) override { inner_.sleep_blocking(d); }
    double uniform(double lo, double hi) override { return inner_.uniform(lo, hi); }
    std::chrono::system_clock::time_point now() override { return inner_.now(); }

  private:
    base::VirtualPacer inner_;
    int kill_at_;
    std::atomic<int> sleeps_{0};
};

}  // namespace

int main(int argc, char** argv) {
    std::int64_t continue_id = 0;
    std::string kill_log;
    int kill_n = 1;
    int kill_sleep = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        const std::string value = argv[i + 1];
        if (opt == "--continue") continue_id = std::stoll(value);
        if (opt == "--kill-log") kill_log = value;
        if (opt == "--kill-n") kill_n = std::stoi(value);
        if (opt == "--kill-sleep") kill_sleep = std::stoi(value);
    }
    base::set_pacer(std::make_shared<KillingPacer>(kill_sleep));
    try {
        app::load_run_environment(app::current_env_locations());
        app::ensure_user_data();
        app::setup_logger();
        if (!kill_log.empty()) base::add_log_sink(std::make_shared<KillOnLog>(kill_log, kill_n));
        store::init_db(app::db_path());
        store::repair_interrupted_runs(app::db_path());
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    run::SearchDriver driver;
    const bool started = continue_id > 0 ? driver.continue_search_background(continue_id)
                                         : driver.run_full_search_background(300, "Прерываемый");
    if (!started) return 1;
    driver.wait_until_idle(std::chrono::minutes(5));
    const auto r = continue_id > 0 ? store::get_search_run(continue_id) : store::get_latest_search_run();
    return r && r->status == store::RUN_COMPLETED ? 0 : 1;
}
