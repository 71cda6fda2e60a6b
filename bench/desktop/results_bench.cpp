// The results panel on the window thread over a run of 100,000 leads:
//   opening the run (a page of 300 rows shown, every match counted): the
//   window thread's call and filling of the rows, and the time until shown;
//   opening the contact card of a lead;
//   starting an export from the window (the save dialog answered at once),
//   which must hand the writing to a worker and return; the whole export is
//   timed separately for comparison.
// The database is built once into ZK_BENCH_DIR (default: the system temp
// folder) and reused while its row count matches. Runs offscreen.
#include "desktop/lead_dialog.h"
#include "desktop/prompts.h"
#include "desktop/results_panel.h"
#include "store/db.h"
#include "store/lead_views.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <QApplication>
#include <QSignalSpy>
#include <QTableWidget>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

// Sets both the number of rows inserted and the count a stored file must have to be reused, so
// changing it forces a rebuild.
constexpr int LEADS = 100'000;

// An empty variable counts as unset. The folder is created here, so callers can open files in it
// at once.
fs::path bench_dir() {
    const char* d = std::getenv("ZK_BENCH_DIR");
    fs::path p = d && *d ? fs::path(d) : fs::temp_directory_path() / "zk_bench_desktop";
    fs::create_directories(p);
    return p;
}

// Stops the whole bench on an SQL error, because timings over a half-built database would mean
// nothing.
void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", err ? err : "sql error");
        std::abort();
    }
}

// Returns -1 for a missing file and also when the query fails, for instance without a leads table.
// Neither can equal LEADS, so both lead to a rebuild.
std::int64_t count(const fs::path& file) {
    // Checked first because sqlite3_open would create an empty file.
    if (!fs::exists(file)) return -1;
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM leads", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    // Finalizing a null statement is harmless, so a failed prepare needs no branch of its own.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// The benchmarks call this before they touch the panel or the store. The first call may build the
// file; later ones find the right count and only run init_db on it.
fs::path database() {
    const fs::path file = bench_dir() / "desktop_100k.db";
    if (count(file) == LEADS) {
        store::init_db(file);
        return file;
    }
    // A file with another count is dropped rather than topped up, so the run inserted below gets
    // id 1, which the leads refer to by a literal.
    fs::remove(file);
    // Creates the tables that the plain inserts below fill.
    store::init_db(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // One transaction holds all the inserts; otherwise SQLite would commit each row separately and
    // the build would take far longer.
    exec(db, "BEGIN");
    exec(db,
         "INSERT INTO search_runs (name, started_at, finished_at, status, keywords_json, sources_found, "
         "leads_found, "
         "leads_checked, leads_qualified) VALUES ('Психологи', '2026-12-18 10:00:00.000000', "
         "'2026-12-18 11:00:00.000000', 'completed', '[\"психолог\", \"тревога\"]', 300, 0, 0, 0)");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO leads (telegram_user_id, username, full_name, run_id, source, message_text, "
        "message_context, score, pain_points, ai_reasoning, status, created_at, updated_at) VALUES "
        "(?, ?, ?, 1, 'channel_comment', ?, ?, ?, ?, ?, 'queued', ?, ?)",
        -1, &st, nullptr);
    for (int i = 0; i < LEADS; ++i) {
        const std::string user = "user" + std::to_string(i);
        const std::string name = "Человек " + std::to_string(i);
        const std::string message =
            "Подскажите хорошего психолога, уже полгода тревога по ночам, номер " + std::to_string(i);
        const std::string context =
            R"({"channel": "Психология каждый день", "post_date": "2026-12-17", "post_text": "Пять признаков"})";
        // The minutes run from 10 to 59, so they have two digits and the text sorts in time order.
        // Lead 49 gets 10:59 and lead 50 starts again at 10:10, which puts 2,000 leads on each
        // minute.
        const std::string when = "2026-12-18 10:" + std::to_string(10 + i % 50) + ":00.000000";
        sqlite3_bind_int64(st, 1, 100000 + i);
        // SQLITE_TRANSIENT makes SQLite copy strings that die with this iteration. The literals
        // further down outlive the statement, so SQLITE_STATIC spares them the copy.
        sqlite3_bind_text(st, 2, user.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 4, message.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 5, context.c_str(), -1, SQLITE_TRANSIENT);
        // Scores cycle from 30 to 99: lead 69 gets 99 and lead 70 gets 30 again.
        sqlite3_bind_int(st, 6, 30 + i % 70);
        sqlite3_bind_text(st, 7, R"(["тревога"])", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 8, "Просит порекомендовать специалиста.", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 9, when.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 10, when.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(st);
        // Makes the statement ready to run again; the old values stay bound until the next round
        // overwrites them.
        sqlite3_reset(st);
    }
    // Must precede sqlite3_close, which refuses to close a connection that still has open
    // statements.
    sqlite3_finalize(st);
    exec(db, "COMMIT");
    sqlite3_close(db);
    return file;
}

struct Panel {
    Panel() {
        desktop::ResultsPanelView::Hooks hooks;
        hooks.export_folder = QString::fromStdString(bench_dir().string());
        view = std::make_unique<desktop::ResultsPanelView>(hooks);
        view->resize(1400, 800);
        view->show();
        view->refresh_history();
        view->findChild<QTableWidget*>("historyTable")->setCurrentCell(0, 0);
    }
    std::unique_ptr<desktop::ResultsPanelView> view;
};

// The window thread's share of opening the run: the call (the page is read
// on a worker) and then filling the 300 rows; shown_ms is the time until the
// rows are on screen.
void BM_OpenRunOf100kLeads(benchmark::State& state) {
    database();
    Panel p;
    double shown_ms = 0;
    int opened = 0;
    for (auto _ : state) {
        QSignalSpy loaded(p.view.get(), &desktop::ResultsPanelView::leads_loaded);
        const auto start = std::chrono::steady_clock::now();
        p.view->open_selected_run();
        state.PauseTiming();
        loaded.wait(20000);
        shown_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++opened;
        p.view->show_history();
        p.view->findChild<QTableWidget*>("historyTable")->setCurrentCell(0, 0);
        state.ResumeTiming();
    }
    state.counters["shown_ms"] = opened ? shown_ms / opened : 0;
}
BENCHMARK(BM_OpenRunOf100kLeads)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_FillThe300Rows(benchmark::State& state) {
    database();
    Panel p;
    QSignalSpy loaded(p.view.get(), &desktop::ResultsPanelView::leads_loaded);
    p.view->open_selected_run();
    loaded.wait(20000);
    if (p.view->leads().size() != 300) state.SkipWithError("not 300 rows");
    for (auto _ : state) p.view->fill_results_table();
    state.counters["rows"] = p.view->findChild<QTableWidget*>("leadsTable")->rowCount();
}
BENCHMARK(BM_FillThe300Rows)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The store's share of opening the run, for comparison.
void BM_ListLeadsPageOf300(benchmark::State& state) {
    const auto db = database();
    store::LeadFilters f;
    // The id of the run that database() inserts, so the filter matches all 100,000 leads while the
    // page holds 300.
    f.runId = 1;
    for (auto _ : state) benchmark::DoNotOptimize(store::list_leads(db, f, 300).total);
}
BENCHMARK(BM_ListLeadsPageOf300)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OpenContactCard(benchmark::State& state) {
    database();
    Panel p;
    QSignalSpy loaded(p.view.get(), &desktop::ResultsPanelView::leads_loaded);
    p.view->open_selected_run();
    loaded.wait(20000);
    p.view->findChild<QTableWidget*>("leadsTable")->setCurrentCell(0, 1);
    for (auto _ : state) {
        p.view->open_selected_lead();
        auto* card = p.view->findChild<desktop::LeadDialog*>();
        if (!card) {
            state.SkipWithError("no card");
            break;
        }
        QApplication::processEvents();  // shown and painted
        state.PauseTiming();
        delete card;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenContactCard)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The window thread's share of an export: from the button to the worker
// taking over, then (unmeasured here) the whole file.
void BM_ExportFromTheWindow(benchmark::State& state) {
    database();
    Panel p;
    QSignalSpy loaded(p.view.get(), &desktop::ResultsPanelView::leads_loaded);
    p.view->open_selected_run();
    loaded.wait(20000);
    // Held by reference: assigning to a copy would leave the real dialogs in place, waiting for an
    // answer.
    auto& prompts = desktop::prompts();
    const QString file = QString::fromStdString((bench_dir() / "export.csv").string());
    // The file name is captured by value because the hook stays installed after this function
    // returns.
    prompts.save_file = [file](QWidget*, const QString&, const QString&, const QString&, const QString&) {
        return desktop::SaveChoice{file, "CSV (*.csv)"};
    };
    prompts.information = [](QWidget*, const QString&, const QString&) {};
    // Warnings go to stderr, so a failing export leaves a trace instead of a dialog.
    prompts.warning = [](QWidget*, const QString&, const QString& t) {
        std::fprintf(stderr, "%s\n", qPrintable(t));
    };
    double whole_ms = 0;
    int exports = 0;
    for (auto _ : state) {
        QSignalSpy done(p.view.get(), &desktop::ResultsPanelView::export_finished);
        const auto start = std::chrono::steady_clock::now();
        p.view->export_current();
        state.PauseTiming();
        // An export still running right after the call shows that the writing did not happen on
        // the window thread.
        if (!p.view->export_running()) state.SkipWithError("the export did not go to a worker");
        done.wait(60000);
        // Runs from the button to the finished signal, so it includes the share measured by the
        // benchmark itself.
        whole_ms +=
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        ++exports;
        state.ResumeTiming();
    }
    state.counters["whole_export_ms"] = exports ? whole_ms / exports : 0;
}
BENCHMARK(BM_ExportFromTheWindow)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    // Set before QApplication is constructed, which is when Qt picks its platform. A value given
    // by the user is kept.
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
