// What the window needs of the search run driver, its summaries and the event
// stream, behind one interface: production binds it to the real driver
// (make_run_driver), tests feed a run of their own with events.
//
// Thread-safety: the window calls every member from its own thread; an
// implementation may be read while its run works on another thread, as the
// driver's own getters allow.
#pragma once

#include "app/events.h"
#include "run/progress.h"
#include "run/readiness.h"
#include "telegram/telegram_account.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktop {

using Progress = run::Progress;
using Readiness = run::Readiness;

class RunDriver {
  public:
    virtual ~RunDriver() = default;

    // False when a run is already in progress (the driver emits its own refusal event).
    virtual bool run_full_search_background(std::optional<std::int64_t> max_sources,
                                            std::optional<std::string> run_name, bool include_comments,
                                            bool include_admins) = 0;
    // "Завершить сейчас": the run keeps what it collected and scores it.
    virtual void request_finish_early() = 0;
    // "Продолжить": an interrupted run taken up again; false when refused
    // (the driver emits its own refusal event).
    virtual bool continue_search_background(std::int64_t run_id) = 0;
    virtual void request_stop() = 0;
    virtual bool is_running() = 0;
    virtual std::optional<std::chrono::system_clock::time_point> current_started_at() = 0;
    virtual std::optional<std::int64_t> current_run_id() = 0;

    virtual Readiness readiness() = 0;
    virtual Progress parsing_progress() = 0;
    // The process-event history, oldest first.
    virtual std::vector<app::ProcessEvent> history() = 0;
    // The live Telegram check (forced, never cached). Blocking: the window
    // calls it only on a worker thread, so it must be safe from any thread.
    virtual telegram::ConnectionCheck validate_telegram_connection() = 0;
};

// The driver of this process.
std::shared_ptr<RunDriver> make_run_driver();

}  // namespace desktop
