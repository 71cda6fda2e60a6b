// The two summaries the window asks for every 1.5 s, at a million stored
// leads over 200 runs: readiness() and parsing_progress() for each case the
// page meets when idle (never run: every lead counted; the latest run
// completed) and the count a running search makes (the leads of one run).
// Goal: 5 ms each, measured as the median and the worst of many calls.
//
//   bench_run_progress [--leads N] [--calls C]
#include "app/app_paths.h"
#include "run/progress.h"
#include "run/readiness.h"
#include "store/db.h"
#include "store/sql.h"

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void report(const char* name, int calls, const std::function<void()>& f) {
    std::vector<double> ms;
    for (int i = 0; i < calls; ++i) {
        const auto t = Clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-44s median %7.3f ms   p95 %7.3f ms   worst %7.3f ms\n", name, ms[ms.size() / 2],
                ms[ms.size() * 95 / 100], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
    std::int64_t total = 1000000;
    int calls = 200;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--leads")) total = std::stoll(argv[i + 1]);
        if (!std::strcmp(argv[i], "--calls")) calls = std::atoi(argv[i + 1]);
    }
    const auto root = fs::temp_directory_path() / ("zk_bench_progress_" + std::to_string(::getpid()));
    fs::create_directories(root);
    ::setenv("KORVANA_DATA_DIR", root.c_str(), 1);
    app::ensure_user_data();
    store::init_db(app::db_path());
    const app::EnvLocations where{root / "app", root / "cwd", root};

    const auto t0 = Clock::now();
    {
        auto s = store::get_session();
        auto ins = s->prepare(
            "INSERT INTO leads (telegram_user_id, username, chat_id, source, message_text, status, run_id, "
            "score, "
            "created_at, updated_at) VALUES (?, ?, ?, 'channel_comment', 'Подскажите психолога', 'new', ?, "
            "?, "
            "'2025-03-07 10:00:00.000000', '2025-03-07 10:00:00.000000')");
        for (std::int64_t i = 0; i < total; ++i) {
            ins.reset();
            ins.bind_all(i + 1, "user_" + std::to_string(i), i % 1000 + 1, i % 200 + 1, i % 100);
            ins.run();
        }
        s.commit();
    }
    std::printf("%lld leads stored in %.1f s\n", static_cast<long long>(total),
                std::chrono::duration<double>(Clock::now() - t0).count());

    report("readiness()", calls, [&] { run::readiness(where); });
    report("parsing_progress(), never run (all leads)", calls, [&] { run::parsing_progress(where); });
    report("count of one run's leads (running)", calls, [] {
        auto c = store::open_read_only();
        c.scalar_int("SELECT COUNT(*) FROM leads WHERE run_id = ?", 17);
    });
    report("count of all leads, fresh connection", calls, [] {
        auto c = store::open_read_only();
        c.scalar_int("SELECT COUNT(*) FROM leads");
    });
    // A lead stored between two refreshes: the next summary counts afresh.
    report("parsing_progress() after each new lead", calls / 4, [&] {
        auto s = store::get_session();
        s->execute(
            "INSERT INTO leads (telegram_user_id, source, message_text, status) VALUES (1, 'x', 'y', 'new')");
        s.commit();
        run::parsing_progress(where);
    });
    {
        auto s = store::get_session();
        s->execute(
            "INSERT INTO search_runs (name, status, keywords_json, started_at, leads_found) VALUES ('', "
            "'completed', "
            "'[]', '2025-03-07 10:00:00.000000', 5000)");
        s.commit();
    }
    report("parsing_progress(), latest run completed", calls, [&] { run::parsing_progress(where); });

    std::error_code ec;
    fs::remove_all(root, ec);
}
