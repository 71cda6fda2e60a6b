/*
 * Binds the RunDriver interface to the process-wide functions of the run, app and telegram
 * namespaces. The adapter holds no state of its own, so all its instances report on the same run.
 */
#include "desktop/run_driver.h"

#include "run/runtime.h"

namespace desktop {

namespace {

class ProcessRunDriver final : public RunDriver {
  public:
    bool run_full_search_background(std::optional<std::int64_t> max_sources,
                                    std::optional<std::string> run_name, bool include_comments,
                                    bool include_admins) override {
        // The namespace prefix is essential in these overrides: the bare name would find the
        // member itself and recurse.
        return run::run_full_search_background(max_sources, std::move(run_name), include_comments,
                                               include_admins);
    }
    void request_stop() override { run::request_stop(); }
    bool is_running() override { return run::is_running(); }
    std::optional<std::chrono::system_clock::time_point> current_started_at() override {
        return run::current_started_at();
    }
    std::optional<std::int64_t> current_run_id() override { return run::current_run_id(); }
    Readiness readiness() override { return run::readiness(); }
    Progress parsing_progress() override { return run::parsing_progress(); }
    std::vector<app::ProcessEvent> history() override { return app::history(); }
    telegram::ConnectionCheck validate_telegram_connection() override {
        // The argument forces a live check, which the interface promises; the call can block.
        return telegram::validate_telegram_connection(true);
    }
};

}  // namespace

// Each call builds a new adapter, yet a stop requested through one reaches the run seen by the
// others.
std::shared_ptr<RunDriver> make_run_driver() {
    return std::make_shared<ProcessRunDriver>();
}

}  // namespace desktop
