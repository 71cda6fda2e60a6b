#include "run/console_run.h"

#include "base/text.h"
#include "run/progress.h"
#include "run/runtime.h"
#include "store/runs.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace run {
namespace {

// A poll is what the window does every 1.5 s; the console looks more often.
constexpr std::chrono::milliseconds POLL{250};

std::atomic<int> g_interrupts{0};

extern "C" void on_interrupt(int) {
    g_interrupts.fetch_add(1);
}

std::string progress_line(const Progress& p) {
    std::string line = p.statusLabel;
    if (!p.stepLabel.empty()) line += " · " + p.stepLabel;
    line += " · найдено " + std::to_string(p.foundLeads) + " · " + std::to_string(p.percent) + "%";
    // The step names channels by their titles, which strangers choose.
    return base::strip_controls(line, " ");
}

}  // namespace

int ConsoleRunEnd::exit_status() const {
    if (status == "completed") return 0;
    return interrupts > 0 && status == "stopped" ? 130 : 1;
}

ConsoleRunEnd follow_in_console(SearchDriver& driver, std::ostream& out, std::ostream& err,
                                std::int64_t run_id) {
    g_interrupts = 0;
    const auto old_int = std::signal(SIGINT, on_interrupt);
    const auto old_term = std::signal(SIGTERM, on_interrupt);
    std::string last;
    const auto show = [&] {
        const std::string line = progress_line(parsing_progress(driver.status()));
        if (line != last) out << "  " << line << std::endl;
        last = line;
    };
    int handled = 0;
    if (run_id == 0)
        if (const auto id = driver.current_run_id()) run_id = *id;
    while (driver.is_running()) {
        const int pressed = g_interrupts.load();
        if (pressed > handled) {
            if (handled == 0) {
                out << "  Завершаем досрочно: дочитываем текущие каналы и проверяем собранных людей. "
                       "Ctrl+C ещё раз остановит поиск без результатов."
                    << std::endl;
                driver.request_finish_early();
            }
            if (pressed >= 2 && handled < 2) {
                out << "  Останавливаем поиск..." << std::endl;
                driver.request_stop();
            }
            handled = pressed;
        }
        if (run_id == 0)
            if (const auto id = driver.current_run_id()) run_id = *id;
        show();
        std::this_thread::sleep_for(POLL);
    }
    driver.wait_until_idle(std::chrono::seconds(30));
    show();
    std::signal(SIGINT, old_int);
    std::signal(SIGTERM, old_term);

    ConsoleRunEnd end;
    end.interrupts = g_interrupts.load();
    const auto r = run_id ? store::get_search_run(run_id) : store::get_latest_search_run();
    if (!r) {
        err << "Запуск не записан\n";
        return end;
    }
    end.status = r->status.value_or("");
    out << "Запуск №" << r->id << " «" << r->name.value_or("") << "»: " << end.status << ", источников "
        << r->sources_found.value_or(0) << ", найдено " << r->leads_found.value_or(0) << ", проверено "
        << r->leads_checked.value_or(0) << ", подходят " << r->leads_qualified.value_or(0) << std::endl;
    if (r->error_message)
        (end.status == "completed" ? out : err) << base::strip_controls(*r->error_message, " ") << "\n";
    return end;
}

}  // namespace run
