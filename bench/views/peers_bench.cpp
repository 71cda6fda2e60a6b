// Ours against the tools a user would take instead, measured in one run and
// paired run by run (each ratio is taken from one run of ours and the peer's
// run right after it; the figures printed are medians and ranges):
//   export of 100,000 leads: our writers alone (the items already in memory)
//   and our whole export (reading included) against Python's csv, json and
//   openpyxl (write-only) writing the same rows from memory;
//   `korvana --dashboard` at 1,000,000 leads, the whole process, against the
//   sqlite3 shell running the dashboard's queries (bench/peers/dashboard.sql).
// Peers: Debian's /usr/bin/python3 with python3-openpyxl, /usr/bin/sqlite3
// (bench/peers/setup installs them).
//
//   bench_view_peers [--pairs N] [--only export|dashboard|ours|whole-csv|whole-json|whole-xlsx]
//   (ours: our export times alone; whole-FORMAT: only our whole export of one format, to profile)
#include "bench_db.h"
#include "store/export.h"
#include "store/lead_views.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr const char* PYTHON = "/usr/bin/python3";
constexpr const char* SQLITE_SHELL = "/usr/bin/sqlite3";

struct Times {
    double wall_ms = 0;
    double cpu_ms = 0;
};

double cpu_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

Times measure(const std::function<void()>& fn) {
    const double c0 = cpu_now_ms();
    const auto w0 = std::chrono::steady_clock::now();
    fn();
    Times t;
    t.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
    t.cpu_ms = cpu_now_ms() - c0;
    return t;
}

// Runs a program to the end with stdout into `out_file` (or /dev/null),
// stdin from `in_file` when given; wall time and the child's CPU time.
Times run_program(const std::vector<std::string>& args, const std::string& out_file = "/dev/null",
                  const std::string& in_file = "") {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (!in_file.empty()) posix_spawn_file_actions_addopen(&fa, 0, in_file.c_str(), O_RDONLY, 0);
    const auto w0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s (bench/peers/setup installs the peers)\n", argv[0]);
        std::exit(1);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    posix_spawn_file_actions_destroy(&fa);
    Times t;
    t.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
    t.cpu_ms = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        std::exit(1);
    }
    return t;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One measure over the pairs: ours, the peer and the ratio peer/ours of each pair.
struct Row {
    std::string name;
    std::vector<double> ours, peer, ratio;
    double goal = 0;
};

void add(Row& r, double ours, double peer) {
    r.ours.push_back(ours);
    r.peer.push_back(peer);
    r.ratio.push_back(ours > 0 ? peer / ours : 0);
}

void print(const std::vector<Row>& rows, const char* unit) {
    std::printf("  %-34s %12s %12s %16s %8s\n", "measure", "ours", "peer", "peer/ours", "goal");
    for (const auto& r : rows) {
        const auto [lo, hi] = std::minmax_element(r.ratio.begin(), r.ratio.end());
        std::printf("  %-34s %9.1f %s %9.1f %s %7.1fx (%.1f-%.1f)", r.name.c_str(), median(r.ours), unit,
                    median(r.peer), unit, median(r.ratio), *lo, *hi);
        // A measure whose goal is no ratio (the dashboard's is its own time) prints none.
        if (r.goal > 0) std::printf(" %6.0fx %s", r.goal, median(r.ratio) >= r.goal ? "met" : "NOT MET");
        std::printf("\n");
    }
}

void write_rows(const fs::path& file, const std::vector<store::LeadItem>& items) {
    base::Json rows = base::Json::array();
    for (const auto& it : items) {
        // The cells as the export writes them (a file's "Найден" is the date).
        const std::string found = it.foundTime.size() == 16 ? it.foundTime.substr(0, 10) : it.foundAt;
        rows.push_back(
            {{"cells",
              {it.name, it.username, it.stateLabel, it.qualityLabel, it.reason, it.message, it.sourceLabel,
               found, it.channel.empty() ? it.channelUsername : it.channel, it.foundTime, it.link}},
             {"score", it.score ? base::Json(*it.score) : base::Json()},
             {"run_id", it.runId ? base::Json(*it.runId) : base::Json()}});
    }
    std::ofstream(file) << base::dump_json(rows);
}

void export_pairs(int pairs, bool with_peer) {
    const fs::path dir = bench::bench_dir() / "peers";
    fs::create_directories(dir);
    store::LeadFilters f;
    f.contact = "any";
    f.quality = "all";
    const auto items = store::list_leads(bench::export_db(), f, store::EXPORT_LIMIT).items;
    const fs::path rows = dir / "rows.json";
    write_rows(rows, items);
    const fs::path script = fs::path(ZENTRIK_SOURCE_DIR) / "bench" / "peers" / "export_writers.py";
    std::printf("export of %zu leads, %d pairs (wall time; CPU time below)\n", items.size(), pairs);

    const char* formats[] = {"csv", "json", "xlsx"};
    const double writer_goal[] = {10, 10, 50};
    const double whole_goal[] = {5, 5, 50};
    std::vector<Row> wall, cpu;
    for (int k = 0; k < 3; ++k) {
        wall.push_back({std::string(formats[k]) + ": writer alone", {}, {}, {}, writer_goal[k]});
        wall.push_back({std::string(formats[k]) + ": whole export", {}, {}, {}, whole_goal[k]});
        cpu.push_back({std::string(formats[k]) + ": writer alone", {}, {}, {}, writer_goal[k]});
        cpu.push_back({std::string(formats[k]) + ": whole export", {}, {}, {}, whole_goal[k]});
    }
    for (int p = 0; p < pairs; ++p) {
        Times writer[3], whole[3];
        writer[0] = measure([&] { store::write_leads_csv(dir / "ours.csv", items); });
        writer[1] = measure([&] { store::write_leads_json(dir / "ours.json", items); });
        writer[2] = measure([&] { store::write_leads_xlsx(dir / "ours.xlsx", items); });
        for (int k = 0; k < 3; ++k) {
            whole[k] = measure([&] {
                store::export_leads(bench::export_db(), dir, f, formats[k],
                                    dir / (std::string("whole.") + formats[k]));
            });
        }
        if (!with_peer) {
            std::printf(
                "  ours: csv %.1f / %.1f ms, json %.1f / %.1f ms, xlsx %.1f / %.1f ms (writer / whole, "
                "wall)\n",
                writer[0].wall_ms, whole[0].wall_ms, writer[1].wall_ms, whole[1].wall_ms, writer[2].wall_ms,
                whole[2].wall_ms);
            continue;
        }
        const fs::path peer_out = dir / "peer_times.json";
        run_program({PYTHON, script.string(), rows.string(), dir.string(), "1"}, peer_out.string());
        std::ifstream in(peer_out);
        std::stringstream text;
        text << in.rdbuf();
        const base::Json peer = base::parse_json(text.str());
        for (int k = 0; k < 3; ++k) {
            const double pw = peer[formats[k]]["wall_ms"].get<double>();
            const double pc = peer[formats[k]]["cpu_ms"].get<double>();
            add(wall[2 * k], writer[k].wall_ms, pw);
            add(wall[2 * k + 1], whole[k].wall_ms, pw);
            add(cpu[2 * k], writer[k].cpu_ms, pc);
            add(cpu[2 * k + 1], whole[k].cpu_ms, pc);
        }
    }
    if (!with_peer) return;
    print(wall, "ms");
    std::printf("CPU time (ours: every thread of the process; peer: the Python process)\n");
    print(cpu, "ms");
}

void dashboard_pairs(int pairs) {
    const fs::path db = bench::big_db();
    const fs::path folder = bench::bench_dir() / "korvana_cwd";
    fs::create_directories(folder / "config");
    std::ofstream(folder / "config" / "config.yaml") << "database:\n  path: " << db.string() << "\n";
    std::ofstream(folder / "config" / "chats.yaml") << "keywords_for_search: []\n";
    const std::string exe = std::string(ZENTRIK_BIN_DIR) + "/korvana";
    const fs::path sql = fs::path(ZENTRIK_SOURCE_DIR) / "bench" / "peers" / "dashboard.sql";
    setenv("KORVANA_DATA_DIR", (bench::bench_dir() / "data").string().c_str(), 1);
    const fs::path old = fs::current_path();
    fs::current_path(folder);
    // Warm the page cache for both alike.
    run_program({exe, "--dashboard"});
    run_program({SQLITE_SHELL, "-readonly", db.string()}, "/dev/null", sql.string());
    Row wall{"korvana --dashboard, 1M leads", {}, {}, {}, 0};
    Row cpu = wall;
    for (int p = 0; p < pairs; ++p) {
        const Times ours = run_program({exe, "--dashboard"});
        const Times peer = run_program({SQLITE_SHELL, "-readonly", db.string()}, "/dev/null", sql.string());
        add(wall, ours.wall_ms, peer.wall_ms);
        add(cpu, ours.cpu_ms, peer.cpu_ms);
    }
    fs::current_path(old);
    std::printf("korvana --dashboard against the sqlite3 shell, %d pairs (goal: ours <= 40 ms)\n", pairs);
    print({wall}, "ms");
    std::printf("  ours %.1f ms whole process: %s\n", median(wall.ours),
                median(wall.ours) <= 40 ? "met" : "NOT MET");
    std::printf("CPU time\n");
    print({cpu}, "ms");
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 5;
    std::string only;
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--pairs")) pairs = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--only")) only = argv[i + 1];
    }
    if (only.rfind("whole-", 0) == 0) {
        store::LeadFilters f;
        f.contact = "any";
        f.quality = "all";
        const std::string format = only.substr(6);
        const fs::path out = bench::bench_dir() / "peers" / ("whole." + format);
        fs::create_directories(out.parent_path());
        for (int p = 0; p < pairs; ++p) {
            const Times t =
                measure([&] { store::export_leads(bench::export_db(), out.parent_path(), f, format, out); });
            std::printf("  whole %s: %.1f ms wall, %.1f ms CPU\n", format.c_str(), t.wall_ms, t.cpu_ms);
        }
        return 0;
    }
    if (only.empty() || only == "export" || only == "ours") export_pairs(pairs, only != "ours");
    if (only.empty() || only == "dashboard") dashboard_pairs(std::max(pairs, 10));
    return 0;
}
