// Scoring throughput against the loopback AI service answering after a fixed
// delay: run_analysis over N new leads with the default batch size and
// workers, compared with the ideal ceil(N / B / W) x delay.
//
//   scoring_analysis_bench [leads=2000] [delay_ms=200]
//
// The service runs as a separate process (fake-ai beside this program), so
// the CPU time reported is the scoring side's alone.
#include "app/config_files.h"

#include "base/json.h"
#include "base/log.h"
#include "scoring/analyzer.h"
#include "scoring/lead_scoring.h"
#include "store/db.h"
#include "store/records.h"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// Seeds a scratch database with leads, starts the fake AI service as a child process and times a
// single run_analysis call against it. The service reports its port through a file, and that port
// goes into the environment variables set ahead of the store set-up and the analysis. Seeding is
// finished before the clocks start. The leads' statuses afterwards decide the exit code, and the
// child and the scratch directory are removed at the end.
extern char** environ;
namespace fs = std::filesystem;

namespace {

// User plus system time of this process with its threads, cumulative since start, so callers
// subtract two readings. RUSAGE_SELF leaves child processes out.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The seeding loop picks entries with i % 6, so the modulus has to change together with the length
// of this array.
const char* const COMMENTS[] = {
    "Посоветуйте хорошего психолога, сама уже не справляюсь",
    "У меня тревога уже год, не понимаю что делать",
    "Как записаться к вам на консультацию?",
    "А если ребенок не слушается, это возраст?",
    "Я тоже через это прошла, было тяжело",
    "Очень откликнулось, спасибо за пост, буду перечитывать",
};

}  // namespace

int main(int argc, char** argv) {
    const int leads = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int delay_ms = argc > 2 ? std::atoi(argv[2]) : 200;
    const fs::path self = fs::canonical("/proc/self/exe").parent_path();
    // The process id keeps simultaneous runs out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("zentrik-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir / "data");
    fs::current_path(dir);

    const std::string ready = (dir / "fake-ai.port").string();
    const std::string fake = (self / "fake-ai").string();
    const std::string delay = std::to_string(delay_ms);
    char* args[] = {const_cast<char*>(fake.c_str()),  const_cast<char*>("--delay-ms"),
                    const_cast<char*>(delay.c_str()), const_cast<char*>("--ready-file"),
                    const_cast<char*>(ready.c_str()), nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, fake.c_str(), nullptr, nullptr, args, environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", fake.c_str());
        return 1;
    }
    std::string port;
    // Polls for up to about 5 seconds (500 x 10 ms). While the file does not exist, getline leaves
    // port empty and the loop goes on.
    for (int i = 0; i < 500 && port.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream in(ready);
        std::getline(in, port);
    }
    if (port.empty()) {
        std::fprintf(stderr, "fake AI service did not start\n");
        kill(child, SIGTERM);
        return 1;
    }

    ::setenv("KORVANA_DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("AI_PROVIDER", "custom", 1);
    ::setenv("AI_API_KEY", "bench-key", 1);
    ::setenv("AI_BASE_URL", ("http://127.0.0.1:" + port + "/v1").c_str(), 1);
    ::setenv("AI_MODEL", "bench-model", 1);
    base::setup_log_targets(dir / "logs");

    store::init_db(dir / "korvana.db");
    const std::int64_t chat = [] {
        store::ChatFields f;
        f.title = "Bench";
        return store::get_or_create_chat(-1001, f).id;
    }();
    for (int i = 0; i < leads; ++i) {
        store::LeadFields f;
        // A distinct user per lead, so create_lead's duplicate checks do not refuse it.
        f.telegram_user_id = 1000 + i;
        f.username = "bench_user_" + std::to_string(i);
        f.chat_id = chat;
        f.source = "channel_comment";
        f.message_text = std::string(COMMENTS[i % 6]) + " #" + std::to_string(i);
        f.message_context =
            R"({"channel": "Bench", "post_text": "Пост о тревоге", "post_context_note": "n"})";
        store::create_lead(f);
    }

    const base::Json config = app::parse_yaml("scoring:\n  ai_batch_limit: 100000\n");
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    scoring::run_analysis(config);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;

    const auto left = store::get_leads_by_status("new", 100000).size();
    const auto errors = store::get_leads_by_status("analysis_error", 100000).size();
    const int batch = scoring::DEFAULT_BATCH_SIZE, workers = scoring::DEFAULT_BATCH_WORKERS;
    // The cast keeps the divisions fractional so that ceil can round a partial round up: with
    // batches of 10, 5 workers and 200 ms, 2000 leads take 40 rounds or 8.0 s, and 2001 leads take
    // 41 rounds or 8.2 s.
    const double ideal = std::ceil(static_cast<double>(leads) / batch / workers) * delay_ms / 1000.0;
    std::printf("leads=%d batch=%d workers=%d delay=%dms\n", leads, batch, workers, delay_ms);
    std::printf("measured=%.3fs ideal=%.3fs ratio=%.3f\n", wall, ideal, wall / ideal);
    std::printf("cpu=%.3fs cpu_per_lead=%.3fms left_new=%zu errors=%zu\n", cpu, cpu * 1000.0 / leads, left,
                errors);

    kill(child, SIGTERM);
    // Reaps the child, so it has ended before its directory is deleted.
    waitpid(child, nullptr, 0);
    std::error_code ec;
    // Steps out of the scratch directory before deleting it. The error code keeps a failed
    // clean-up from throwing and hiding the result.
    fs::current_path(self, ec);
    fs::remove_all(dir, ec);
    // 2 means leads were left unanalysed or failed, while 1 is used above when the service did not
    // start.
    return (left == 0 && errors == 0) ? 0 : 2;
}
