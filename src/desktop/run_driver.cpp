#include "desktop/run_driver.h"

#include "run/runtime.h"

namespace desktop {

namespace {

// The window's own search driver: its run lives and ends with the window.
class ProcessRunDriver final : public RunDriver {
  public:
    bool run_full_search_background(std::optional<std::int64_t> max_sources,
                                    std::optional<std::string> run_name, bool include_comments,
                                    bool include_admins) override {
        return driver_.run_full_search_background(max_sources, std::move(run_name), include_comments,
                                                  include_admins);
    }
    void request_finish_early() override { driver_.request_finish_early(); }
    bool continue_search_background(std::int64_t run_id) override {
        return driver_.continue_search_background(run_id);
    }
    void request_stop() override { driver_.request_stop(); }
    bool is_running() override { return driver_.is_running(); }
    std::optional<std::chrono::system_clock::time_point> current_started_at() override {
        return driver_.current_started_at();
    }
    std::optional<std::int64_t> current_run_id() override { return driver_.current_run_id(); }
    Readiness readiness() override { return run::readiness(); }
    Progress parsing_progress() override { return run::parsing_progress(driver_.status()); }
    std::vector<app::ProcessEvent> history() override { return app::history(); }
    telegram::ConnectionCheck validate_telegram_connection() override {
        return telegram::validate_telegram_connection(true);
    }

  private:
    run::SearchDriver driver_;
};

}  // namespace

// Each call builds a new adapter, yet a stop requested through one reaches the run seen by the
// others.
std::shared_ptr<RunDriver> make_run_driver() {
    return std::make_shared<ProcessRunDriver>();
}

}  // namespace desktop
