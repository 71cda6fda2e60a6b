// Lead views, export and the dashboard over big databases:
//   list_leads, one run's page of 300, in 1,000,000 leads of 200 runs;
//   list_search_runs, the history of 100 and the latest run alone, over
//   1,000,000 leads in 50 runs and in 200 runs;
//   export_leads of 100,000 leads to XLSX, CSV and JSON;
//   `korvana --dashboard` on the 1,000,000-lead database, wall time of the process.
// The databases are built once into ZK_BENCH_DIR (default: the system temp
// folder) and reused while their row counts match.
#include "bench_db.h"
#include "cli/dashboard.h"
#include "store/db.h"
#include "store/export.h"
#include "store/lead_views.h"
#include "store/lead_views_indexes.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

// Registers Google Benchmark cases that run the store's read and export functions, and the
// dashboard, against generated SQLite files. Each case gets its database from an accessor that
// calls build_db on first use and keeps the path for the rest of the process. build_db reuses a
// file with the expected number of leads or else generates it from a fixed random seed, so results
// from different runs compare like with like.
extern char** environ;

namespace {

namespace fs = std::filesystem;

using bench::bench_dir;
using bench::big_db;
using bench::export_db;
using bench::fifty_runs_db;

// Filters other than quality keep their defaults, unlike in the export cases. The total counter is
// taken from the last page and helps to check that two results cover the same leads.
void BM_ListLeads(benchmark::State& state, std::string quality) {
    store::LeadFilters f;
    f.quality = quality;
    std::int64_t total = 0;
    for (auto _ : state) {
        const auto page = store::list_leads(big_db(), f, 300);
        total = page.total;
        benchmark::DoNotOptimize(page.items.data());
    }
    state.counters["total"] = static_cast<double>(total);
}
BENCHMARK_CAPTURE(BM_ListLeads, default_best, std::string("best"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListLeads, hot, std::string("hot"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListLeads, warm, std::string("warm"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListLeads, cool, std::string("cool"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListLeads, not_lead, std::string("not_lead"))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListLeads, unverified, std::string("unverified"))->Unit(benchmark::kMillisecond);

// The history's live counts: every lead of every listed run is counted.
void BM_ListSearchRuns(benchmark::State& state, const fs::path& (*db)(), std::int64_t limit) {
    // Resolved before the loop, so generating the database is not part of the timing.
    const fs::path& file = db();
    std::int64_t found = 0;
    for (auto _ : state) {
        // Reset on each pass, so the counter shows the sum of one call and not of all iterations.
        found = 0;
        for (const auto& r : store::list_search_runs(file, limit)) found += r.found;
    }
    state.counters["found"] = static_cast<double>(found);
}
// A limit of 100 covers all 50 runs here, 1,000,000 leads. The latest run alone has 20,000, and
// 100 of the 200 runs in the last case have 500,000.
BENCHMARK_CAPTURE(BM_ListSearchRuns, runs50_history, fifty_runs_db, 100)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListSearchRuns, runs50_latest, fifty_runs_db, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ListSearchRuns, runs200_history, big_db, 100)->Unit(benchmark::kMillisecond);

void BM_Export(benchmark::State& state, std::string format) {
    store::LeadFilters f;
    // Widens both filters, because about a tenth of the generated leads have no username and about
    // a tenth have no score.
    f.contact = "any";
    f.quality = "all";
    const fs::path out = bench_dir() / ("export." + format);
    std::int64_t count = 0;
    for (auto _ : state) count = store::export_leads(export_db(), bench_dir(), f, format, out).count;
    state.counters["leads"] = static_cast<double>(count);
}
// Fixed iteration counts bound the time spent on these slow cases, in place of the library
// choosing a count.
BENCHMARK_CAPTURE(BM_Export, xlsx, std::string("xlsx"))->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(BM_Export, csv, std::string("csv"))->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_Export, json, std::string("json"))->Unit(benchmark::kMillisecond)->Iterations(5);

// The export's read side alone: the 100,000 display-ready items, written nowhere.
void BM_VisitLeads100k(benchmark::State& state) {
    store::LeadFilters f;
    f.contact = "any";
    f.quality = "all";
    // Summing the message lengths gives the visitor something to do with each item; DoNotOptimize
    // below keeps the sum from being discarded.
    std::size_t bytes = 0;
    for (auto _ : state)
        store::visit_leads(export_db(), f, store::EXPORT_LIMIT, 0,
                           [&bytes](const store::LeadItem& it) { bytes += it.message.size(); });
    benchmark::DoNotOptimize(bytes);
}
BENCHMARK(BM_VisitLeads100k)->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole process as a user starts it: start-up, database check, dashboard.
void BM_KorvanaDashboardWall(benchmark::State& state) {
    const fs::path folder = bench_dir() / "korvana_cwd";
    fs::create_directories(folder / "config");
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // child starts. Calling big_db() here also has the database ready before the timed loop.
    std::ofstream(folder / "config" / "config.yaml") << "database:\n  path: " << big_db().string() << "\n";
    std::ofstream(folder / "config" / "chats.yaml") << "keywords_for_search: []\n";
    const std::string exe = std::string(ZENTRIK_BIN_DIR) + "/korvana";
    const std::string data_dir = "KORVANA_DATA_DIR=" + (bench_dir() / "data").string();
    // The child gets just these two variables, so settings in the caller's shell cannot affect the
    // result. envp points into these strings, so env_store must not change once the pointers are
    // taken.
    std::vector<std::string> env_store = {data_dir, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path old = fs::current_path();
    // The spawned process inherits the working directory, which is how it comes to start beside
    // the config folder written above.
    fs::current_path(folder);
    for (auto _ : state) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Discards the child's stdout and stderr, which keeps terminal speed out of the
        // measurement.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--dashboard"), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()) != 0) {
            state.SkipWithError("cannot start korvana");
            break;
        }
        int status = 0;
        // Waiting inside the loop makes each iteration last until the process has exited.
        waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&fa);
        // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first; a
        // child killed by a signal also counts as failed.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("korvana --dashboard failed");
            break;
        }
    }
    // Later benchmarks share this process, so the directory is put back. The failures above use
    // break instead of return in order to reach this line.
    fs::current_path(old);
}
// Real time is needed because the work happens in the child, while this process spends the
// interval waiting.
BENCHMARK(BM_KorvanaDashboardWall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The same dashboard without starting a process; the gap to BM_KorvanaDashboardWall shows roughly
// what start-up costs.
void BM_DashboardInProcess(benchmark::State& state) {
    std::FILE* null = std::fopen("/dev/null", "w");
    for (auto _ : state) cli::show_dashboard(big_db(), null);
    std::fclose(null);
}
BENCHMARK(BM_DashboardInProcess)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
