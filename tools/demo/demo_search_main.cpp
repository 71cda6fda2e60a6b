// demo-search [--name NAME] [--continue RUN_ID]
//
// One whole search run as the window's "Запустить" starts it: the same run
// driver, the keywords of the data directory's chats.yaml, the Telegram
// account and AI service of its .env; or, with --continue, an interrupted
// run taken up again as the history's "Продолжить" does. Its progress goes to
// the console line by line as the search page would show it; the log goes
// where the program's log always goes. Ends with the run's record; exit
// status 0 only for a run that completed. The first Ctrl+C finishes the run
// early as "Завершить сейчас" does, a second one stops it as "Остановить".
#include <CLI/CLI.hpp>

#include <iostream>

#include "app/app_paths.h"
#include "app/environment.h"
#include "app/events.h"
#include "app/logger.h"
#include "base/console.h"
#include "run/console_run.h"
#include "run/runtime.h"
#include "store/db.h"
#include "store/run_resume.h"

int main(int argc, char** argv) {
    CLI::App app{"A whole search run of the demo, with its progress"};
    std::string name = "Демо";
    std::int64_t continue_id = 0;
    app.add_option("--name", name, "name of the run");
    app.add_option("--continue", continue_id, "continue the interrupted run with this id instead");
    base::prepare_console();
    base::Utf8Args args(argc, argv);
    CLI11_PARSE(app, args.argc(), args.argv());
    try {
        app::load_run_environment(app::current_env_locations());
        app::protect_user_data();
        app::ensure_user_data();
        app::setup_logger();
        store::init_db(app::db_path());
        store::repair_interrupted_runs(app::db_path());
    } catch (const std::exception& e) {
        std::cerr << "Поиск не запущен: " << e.what() << "\n";
        return 1;
    }
    run::SearchDriver driver;
    const bool started = continue_id > 0 ? driver.continue_search_background(continue_id)
                                         : driver.run_full_search_background(std::nullopt, name);
    if (!started) {
        // The driver said why in its refusal event.
        const auto events = app::history();
        std::cerr << "Поиск не запущен: "
                  << (events.empty() ? "уже идёт другой поиск" : events.back().message) << "\n";
        return 1;
    }
    return run::follow_in_console(driver, std::cout, std::cerr, continue_id).exit_status();
}
