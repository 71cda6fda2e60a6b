// Figures of the window: start to a shown window, one poll of a running
// search over a database of 1,000,000 leads, the redraw of a full live log of
// 300 events, and the resident memory of the idle window.
//
// Run from a release build: bench_desktop_window [leads] (default 1000000).
// Uses Qt's offscreen platform unless QT_QPA_PLATFORM says otherwise.
#include "app/app_paths.h"
#include "app/events.h"
#include "base/json.h"
#include "desktop/live_process_view.h"
#include "desktop/run_driver.h"
#include "desktop/search_page.h"
#include "desktop/zentrik_window.h"
#include "run/progress.h"
#include "run/readiness.h"
#include "store/db.h"

#include <QAction>
#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Looks for the VmRSS line of Linux's process status; -1 means it was not found.
long resident_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // Searching backwards from position 0 tests for a prefix. From "VmRSS:   20480 kB",
        // substr(6) drops the label, and stol skips the blanks and stops before the unit, giving
        // 20480.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The real summaries and database; the run itself is played: "running" with
// the id of a stored run, events in a bus of our own.
class BenchDriver final : public desktop::RunDriver {
  public:
    bool run_full_search_background(std::optional<std::int64_t>, std::optional<std::string>, bool,
                                    bool) override {
        return false;
    }
    void request_finish_early() override {}
    bool continue_search_background(std::int64_t) override { return false; }
    void request_stop() override {}
    bool is_running() override { return running; }
    std::optional<std::chrono::system_clock::time_point> current_started_at() override { return started_at; }
    std::optional<std::int64_t> current_run_id() override { return run_id; }
    desktop::Readiness readiness() override { return run::readiness(); }
    desktop::Progress parsing_progress() override { return run::parsing_progress(); }
    std::vector<app::ProcessEvent> history() override { return bus.history(); }
    telegram::ConnectionCheck validate_telegram_connection() override { return {}; }

    // main changes these fields directly, and the window sees the new values through the getters
    // at its next refresh.
    app::EventBus bus;
    bool running = false;
    std::optional<std::chrono::system_clock::time_point> started_at;
    std::optional<std::int64_t> run_id;
};

// Fills the tables in dependency order: runs, chats with their sessions, leads, then the counters
// derived from the leads. Ids start at 1, so the returned 50 is both the number of runs and the id
// of the one left running.
std::int64_t fill_database(std::int64_t leads) {
    auto session = store::get_session();
    auto& conn = session.conn();
    const std::int64_t runs = 50;
    // Runs 1 to 49 get an end time and "completed"; run 50 gets a null end time and "running".
    for (std::int64_t r = 1; r <= runs; ++r) {
        conn.execute(
            "INSERT INTO search_runs (id, name, started_at, finished_at, status, keywords_json, "
            "sources_found) "
            "VALUES (?, ?, '2026-12-01 10:00:00.000000', ?, ?, '[\"психолог\"]', 300)",
            r, "запуск " + std::to_string(r),
            r == runs ? std::optional<std::string>()
                      : std::optional<std::string>("2026-12-01 11:00:00.000000"),
            r == runs ? "running" : "completed");
    }
    // Each chat gets one session in the running run. The first 120 have an end time and the other
    // 180 do not, so the progress summary meets a half-done batch.
    for (std::int64_t c = 1; c <= 300; ++c) {
        conn.execute("INSERT INTO chats (id, telegram_id, title, username, is_active) VALUES (?, ?, ?, ?, 1)",
                     c, 100000 + c, "Канал " + std::to_string(c), "channel_" + std::to_string(c));
        conn.execute(
            "INSERT INTO parse_sessions (chat_id, run_id, started_at, finished_at, messages_parsed, "
            "leads_found, "
            "status) VALUES (?, ?, '2026-12-01 10:00:00.000000', ?, 40, 3, 'done')",
            c, runs,
            c <= 120 ? std::optional<std::string>("2026-12-01 10:30:00.000000")
                     : std::optional<std::string>());
    }
    // Prepared once and reset for each lead, which avoids parsing the SQL a million times.
    auto insert = conn.prepare(
        "INSERT INTO leads (telegram_user_id, username, full_name, chat_id, run_id, source, message_text, "
        "score, "
        "status, created_at) VALUES (?, ?, 'Человек', ?, ?, 'channel_comment', 'Подскажите специалиста', ?, "
        "?, "
        "'2026-12-01 10:10:00.000000')");
    // Leads are spread evenly over chats and runs: lead 0 goes to chat 1 and run 1, lead 299 to
    // chat 300 and run 50, lead 300 back to the start. A million leads make 20,000 per run.
    for (std::int64_t i = 0; i < leads; ++i) {
        insert.reset();
        // Every third lead has a score and is "new", the others have a null score and are
        // "queued": lead 3 scores 3, lead 4 has none.
        insert.bind_all(i + 1, "user_" + std::to_string(i), 1 + i % 300, 1 + i % runs,
                        i % 3 == 0 ? std::optional<std::int64_t>(i % 100) : std::optional<std::int64_t>(),
                        i % 3 == 0 ? "new" : "queued");
        insert.run();
    }
    // The counters a finished run carries, so that the start-up finds nothing to repair.
    conn.exec(
        "UPDATE search_runs SET leads_found = (SELECT COUNT(*) FROM leads WHERE run_id = search_runs.id), "
        "leads_checked = (SELECT COUNT(score) FROM leads WHERE run_id = search_runs.id), "
        "leads_qualified = (SELECT COUNT(*) FROM leads WHERE run_id = search_runs.id AND score >= 45)");
    // Commits the rows together with their counters. COUNT(score) skips nulls, so leads_checked
    // covers the scored third only.
    session.commit();
    return runs;
}

// Events come in pairs that share a username: number 4 is "started" and number 5 "finished", both
// for channel_2. So 300 events describe 150 usernames.
void emit_events(app::EventBus& bus, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string title = "Канал " + std::to_string(i);
        bus.emit("Канал", "Читаем комментарии: " + title, std::nullopt, "info",
                 base::Json{{"kind", "comments"},
                            {"status", i % 2 ? "finished" : "started"},
                            {"source", title},
                            {"username", "channel_" + std::to_string(i / 2)},
                            {"comments", i},
                            {"leads", i % 7}});
    }
}

struct Figures {
    double median = 0, worst = 0;
};
// Times each round on its own and passes the round number to the callback. There must be at least
// one round, since an empty list has no median and no last element.
template <class F>
Figures measure(int rounds, F&& once) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        once(i);
        times.push_back(ms_since(start));
    }
    // After sorting, the worst time is last and the median sits at half the size: for 30 rounds
    // index 15, the sixteenth shortest.
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

}  // namespace

int main(int argc, char** argv) {
    const auto process_start = Clock::now();
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::int64_t leads = argc > 1 ? std::atoll(argv[1]) : 1000000;
    const auto data =
        std::filesystem::temp_directory_path() / ("zentrik_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(data);
    ::setenv("KORVANA_DATA_DIR", data.string().c_str(), 1);

    QApplication application(argc, argv);
    auto driver = std::make_shared<BenchDriver>();
    const auto window_start = Clock::now();
    auto window =
        std::make_unique<desktop::ZentrikQtWindow>(driver);  // prepares the data directory and database
    window->show();
    QApplication::processEvents();
    std::printf("start to a shown window: %.1f ms (from process start %.1f ms; empty database)\n",
                ms_since(window_start), ms_since(process_start));
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    std::printf("idle resident memory: %.1f MB\n", resident_kb() / 1024.0);

    const auto fill_start = Clock::now();
    const auto run_id = fill_database(leads);
    std::printf("database: %lld leads in %lld runs, filled in %.0f ms\n", static_cast<long long>(leads),
                static_cast<long long>(run_id), ms_since(fill_start));

    {
        const auto first = Clock::now();
        store::init_db(app::db_path());
        std::printf("database start-up, first after the fill: %.1f ms\n", ms_since(first));
    }
    {
        // The first refresh reads the run history and the settings from the big database.
        const auto again = Clock::now();
        desktop::ZentrikQtWindow second(driver);
        second.show();
        QApplication::processEvents();
        std::printf("start to a shown window over that database: %.1f ms\n", ms_since(again));
    }
    {
        // Where that time goes.
        auto t = Clock::now();
        store::init_db(app::db_path());
        std::printf("  of which the database start-up: %.1f ms\n", ms_since(t));
        t = Clock::now();
        run::parsing_progress();
        std::printf("  of which one progress summary: %.1f ms\n", ms_since(t));
        t = Clock::now();
        run::readiness();
        std::printf("  of which one readiness summary: %.1f ms\n", ms_since(t));
        desktop::WindowOptions options;
        options.prepare_data = false;
        t = Clock::now();
        desktop::ZentrikQtWindow third(driver, options);
        third.show();
        QApplication::processEvents();
        std::printf("  the window alone (first refresh included): %.1f ms\n", ms_since(t));
        t = Clock::now();
        third.results_panel()->refresh_history();
        std::printf("  of which the run history: %.1f ms\n", ms_since(t));
        t = Clock::now();
        third.settings_page()->refresh_settings();
        std::printf("  of which the settings page: %.1f ms\n", ms_since(t));
    }

    driver->running = true;
    driver->run_id = run_id;
    driver->started_at = std::chrono::system_clock::now();
    emit_events(driver->bus, 300);
    window->refresh_runtime();

    const auto quiet = measure(30, [&](int) { window->refresh_runtime(); });
    std::printf("poll during a run, events unchanged: median %.2f ms, worst %.2f ms\n", quiet.median,
                quiet.worst);
    const auto busy = measure(30, [&](int i) {
        driver->bus.emit("Сбор", "После пачки собрано контактов: " + std::to_string(i));
        window->refresh_runtime();
    });
    std::printf("poll during a run, one new event each: median %.2f ms, worst %.2f ms\n", busy.median,
                busy.worst);

    window->process_log_action()->setChecked(true);
    const auto redraw = measure(30, [&](int) {
        window->search_page()->live_view()->forget_shown();
        window->search_page()->refresh_live_log();
    });
    std::printf("full live log of 300 events redrawn: median %.2f ms, worst %.2f ms\n", redraw.median,
                redraw.worst);

    window.reset();
    std::filesystem::remove_all(data);
    return 0;
}
