// demo-search [--name NAME]
//
// One whole search run as the window's "Запустить" starts it: the same run
// driver, the keywords of the data directory's chats.yaml, the Telegram
// account and AI service of its .env. Its progress goes to the console line
// by line as the search page would show it; the log goes where the program's
// log always goes. Ends with the run's record; exit status 0 only for a run
// that completed. Ctrl+C stops the run as the page's "Остановить" does.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include "app/app_paths.h"
#include "app/environment.h"
#include "app/events.h"
#include "app/logger.h"
#include "base/console.h"
#include "run/progress.h"
#include "run/runtime.h"
#include "store/db.h"
#include "store/run_resume.h"
#include "store/runs.h"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) {
    g_stop = true;
}

std::string progress_line(const run::Progress& p) {
    std::string line = p.statusLabel;
    if (!p.stepLabel.empty()) line += " · " + p.stepLabel;
    line += " · найдено " + std::to_string(p.foundLeads) + " · " + std::to_string(p.percent) + "%";
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"A whole search run of the demo, with its progress"};
    std::string name = "Демо";
    app.add_option("--name", name, "name of the run");
    base::prepare_console();
    base::Utf8Args args(argc, argv);
    CLI11_PARSE(app, args.argc(), args.argv());
    try {
        app::load_run_environment(app::current_env_locations());
        app::ensure_user_data();
        app::setup_logger();
        store::init_db(app::db_path());
        store::repair_interrupted_runs(app::db_path());
    } catch (const std::exception& e) {
        std::cerr << "Поиск не запущен: " << e.what() << "\n";
        return 1;
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);

    run::SearchDriver driver;
    if (!driver.run_full_search_background(std::nullopt, name)) {
        // The driver said why in its refusal event.
        const auto events = app::history();
        std::cerr << "Поиск не запущен: "
                  << (events.empty() ? "уже идёт другой поиск" : events.back().message) << "\n";
        return 1;
    }
    std::string last;
    bool stop_asked = false;
    const auto show = [&] {
        const std::string line = progress_line(run::parsing_progress(driver.status()));
        if (line != last) std::cout << "  " << line << std::endl;
        last = line;
    };
    while (driver.is_running()) {
        if (g_stop && !stop_asked) {
            std::cout << "  Останавливаем поиск..." << std::endl;
            driver.request_stop();
            stop_asked = true;
        }
        show();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    driver.wait_until_idle(std::chrono::seconds(30));
    show();

    const auto r = store::get_latest_search_run();
    if (!r) {
        std::cerr << "Запуск не записан\n";
        return 1;
    }
    const std::string status = r->status.value_or("");
    std::cout << "Запуск №" << r->id << " «" << r->name.value_or(name) << "»: " << status << ", источников "
              << r->sources_found.value_or(0) << ", найдено " << r->leads_found.value_or(0) << ", проверено "
              << r->leads_checked.value_or(0) << ", подходят " << r->leads_qualified.value_or(0) << std::endl;
    if (status != "completed" && r->error_message) std::cerr << *r->error_message << "\n";
    return status == "completed" ? 0 : (stop_asked ? 130 : 1);
}
