// Lead views, export and the dashboard over big databases:
//   list_leads, one run's page of 300, in 1,000,000 leads of 200 runs;
//   list_search_runs, the history of 100 and the latest run alone, over
//   1,000,000 leads in 50 runs and in 200 runs;
//   export_leads of 100,000 leads to XLSX, CSV and JSON;
//   `korvana --dashboard` on the 1,000,000-lead database, wall time of the process.
// The databases are built once into ZK_BENCH_DIR (default: the system temp
// folder) and reused while their row counts match.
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

constexpr int RUNS = 200;
constexpr int BIG_LEADS = 1'000'000;
constexpr int EXPORT_LEADS = 100'000;

// An empty ZK_BENCH_DIR counts as unset. Creating a directory that already exists is not an error,
// so repeated calls are fine.
fs::path bench_dir() {
    const char* d = std::getenv("ZK_BENCH_DIR");
    fs::path p = d && *d ? fs::path(d) : fs::temp_directory_path() / "zk_bench_views";
    fs::create_directories(p);
    return p;
}

// For set-up statements: a failure aborts the program, since timings over a half-built database
// would mean nothing.
void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", err ? err : "sql error");
        std::abort();
    }
}

// Returns -1 for a missing file or one without a leads table, which matches no requested size and
// so makes build_db start over. The existence check comes first because sqlite3_open can create
// the file.
std::int64_t count_leads(const fs::path& file) {
    if (!fs::exists(file)) return -1;
    sqlite3* db = nullptr;
    sqlite3_open(file.string().c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM leads", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// `runs` runs of leads/runs leads each: realistic texts, 90% with a username,
// scores over 0..100 for 90% of them, statuses as qualification leaves them.
fs::path build_db(const std::string& name, int leads, int runs) {
    const fs::path file = bench_dir() / name;
    // The lead count is the whole test. After changing the generated texts or the number of runs,
    // delete the old files by hand, or they stay in use.
    if (count_leads(file) == leads) {
        store::init_db(file);  // a file kept from an older build gets the current schema
        return file;
    }
    fs::remove(file);
    store::init_db(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.string().c_str(), &db);
    exec(db, "PRAGMA synchronous = OFF; BEGIN");
    std::mt19937 rng(42);
    sqlite3_stmt* run_st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO search_runs (name, started_at, finished_at, status, keywords_json, "
                       "sources_found, leads_found, leads_checked, leads_qualified, error_message) "
                       "VALUES (NULL, ?, ?, 'completed', '[\"психолог\", \"коуч\"]', 50, 0, 0, 0, NULL)",
                       -1, &run_st, nullptr);
    for (int r = 0; r < runs; ++r) {
        // Days stop at 28 so that each month is valid: run 0 starts on 2025-01-01, run 28 on
        // 2025-02-01 and run 199 on 2025-08-04.
        const std::string start =
            fmt::format("2025-{:02}-{:02} 10:00:00.000000", 1 + r / 28 % 12, 1 + r % 28);
        const std::string end = fmt::format("2025-{:02}-{:02} 11:30:00.000000", 1 + r / 28 % 12, 1 + r % 28);
        // SQLITE_TRANSIENT makes SQLite copy the text, as these strings are rebuilt on each pass.
        sqlite3_bind_text(run_st, 1, start.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(run_st, 2, end.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(run_st);
        sqlite3_reset(run_st);
    }
    sqlite3_finalize(run_st);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO leads (telegram_user_id, username, full_name, chat_id, run_id, source, "
        "message_text, message_context, score, pain_points, niche, is_business_owner, ai_reasoning, "
        "analysis_version, status, created_at, updated_at) "
        "VALUES (?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, 'psychology', 0, ?, 3, ?, ?, ?)",
        -1, &st, nullptr);
    const std::string message =
        "Добрый вечер всем! Подскажите, пожалуйста, как справиться с тревогой перед выступлениями, уже "
        "полгода "
        "не сплю нормально, пробовала медитации и спорт, но помогает плохо. Может, кто-то знает хорошего "
        "специалиста?";
    const std::string reasoning =
        "Человек прямо просит порекомендовать специалиста и описывает длительную проблему со сном и "
        "тревогой.";
    // With 1,000,000 leads and 200 runs, each run gets 5000: lead 4999 falls in run 1 and lead
    // 5000 in run 2. leads must be a multiple of runs, or the last leads would name a run that was
    // not inserted. The numbers rely on the new search_runs table giving out ids from 1.
    for (int i = 0; i < leads; ++i) {
        // A run stores its leads while it runs, so they sit together in the file.
        const int run = 1 + i / (leads / runs);
        // Three draws per lead in a fixed order, whether or not the score is used, so one lead's
        // outcome does not shift the random values of the next.
        const bool has_user = rng() % 10 != 0;
        const bool scored = rng() % 10 != 0;
        const int score = static_cast<int>(rng() % 101);
        const std::string user = fmt::format("user_{}", i);
        const std::string full_name = fmt::format("Пользователь {}", i);
        // Spreads the times over March without following insertion order: lead 100000 gets
        // 2025-03-13 16:40:05.100000, and lead 100001 falls on the next day.
        const std::string when = fmt::format("2025-03-{:02} {:02}:{:02}:{:02}.{:06}", 1 + i % 28, i % 24,
                                             i % 60, (i / 7) % 60, i % 1000000);
        // Doubled braces are fmt's escape for literal ones, so lead 7 gets {"post_id": 7,
        // "comments": 7}.
        const std::string context = fmt::format(R"({{"post_id": {}, "comments": {}}})", i % 5000, i % 300);
        sqlite3_bind_int64(st, 1, 100000 + i);
        if (has_user)
            sqlite3_bind_text(st, 2, user.c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st, 2);
        sqlite3_bind_text(st, 3, full_name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 4, run);
        sqlite3_bind_text(st, 5, i % 8 == 0 ? "channel_admin" : "channel_comment", -1, SQLITE_STATIC);
        // SQLITE_STATIC skips the copy, which is allowed because message outlives the statement.
        sqlite3_bind_text(st, 6, message.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 7, context.c_str(), -1, SQLITE_TRANSIENT);
        // A score of 45 is stored as queued and 44 as skipped. The other branch must bind NULL
        // explicitly, because sqlite3_reset keeps earlier bindings and the previous lead's
        // analysis would be stored again.
        if (scored) {
            sqlite3_bind_int(st, 8, score);
            sqlite3_bind_text(st, 9, R"(["тревога перед выступлениями", "плохой сон"])", -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 10, reasoning.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 11, score >= 45 ? "queued" : "skipped", -1, SQLITE_STATIC);
        } else {
            sqlite3_bind_null(st, 8);
            sqlite3_bind_null(st, 9);
            sqlite3_bind_null(st, 10);
            sqlite3_bind_text(st, 11, "new", -1, SQLITE_STATIC);
        }
        sqlite3_bind_text(st, 12, when.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 13, when.c_str(), -1, SQLITE_TRANSIENT);
        // Aborting here leaves the transaction uncommitted, so the next start counts too few leads
        // and builds the file afresh.
        if (sqlite3_step(st) != SQLITE_DONE) {
            std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
            std::abort();
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    // Adds 50 chats, v running from 1 to 50. The leads above have a NULL chat_id and do not refer
    // to them.
    exec(db,
         "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 50) "
         "INSERT INTO chats (telegram_id, title, chat_type, members_count, is_active, added_by, created_at) "
         "SELECT 1000 + v, 'Канал ' || v, 'channel', 1000 * v, 1, 'auto', '2025-01-01 00:00:00' FROM n");
    // The commit has to precede ensure_lead_view_indexes, which is given the path and not this
    // connection, so it could not see uncommitted rows.
    exec(db, "COMMIT; ANALYZE");
    store::ensure_lead_view_indexes(file);
    sqlite3_close(db);
    return file;
}

// The function-local static builds the file on the first call, so a filtered benchmark run does
// not generate databases it has no use for.
const fs::path& big_db() {
    static const fs::path p = build_db("views_1m.db", BIG_LEADS, RUNS);
    return p;
}

// The same number of leads in a quarter of the runs, 20,000 in each instead of 5000, to show how
// the cost depends on run size.
const fs::path& fifty_runs_db() {
    static const fs::path p = build_db("views_1m_50runs.db", BIG_LEADS, 50);
    return p;
}

const fs::path& export_db() {
    static const fs::path p = build_db("views_100k.db", EXPORT_LEADS, 1);
    return p;
}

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
