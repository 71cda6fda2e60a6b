// The overhead of a whole search run over Telegram's pacing: a run against
// the loopback Telegram and the fake AI service on virtual time, its real
// elapsed time divided by the virtual time its pauses and waits add up to
// (goal: at most 0.01), with the real time split by the run's steps.
//
//   bench_run_overhead [--channels N] [--posts P] [--comments C]
#include "app/app_paths.h"
#include "app/events.h"
#include "base/pacer.h"
#include "collection/support/collection_world.h"
#include "fake_ai_server.h"
#include "mtproto/net/endpoints.h"
#include "run/runtime.h"
#include "sandbox_running.h"
#include "store/db.h"
#include "store/runs.h"
#include "telegram/code_sign_in.h"

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using base::Json;
using Clock = std::chrono::steady_clock;

// Times one full search run with both outside services replaced by local servers and pauses kept
// on a virtual clock. main works in a strict order: virtual pacer, generated world, environment
// variables and settings files, database, sign-in, and only then the run. A watcher thread follows
// the run's events and charges real time to the current step, while the main thread waits for the
// run to end. After joining the watcher, main adds up the pacer's waits, prints the ratio and the
// split, and removes the temporary directory.
Json recipe(std::int64_t now, int channels, int posts, int comments) {
    Json list = Json::array();
    for (int c = 0; c < channels; ++c) {
        Json ps = Json::array();
        // Posts are spaced six hours apart from two hours old: with the default six posts the ages
        // are 2, 8, 14, 20, 26 and 32 hours.
        for (int p = 0; p < posts; ++p) ps.push_back({{"age_hours", 2 + p * 6}, {"comments", comments}});
        list.push_back({{"key", "psy" + std::to_string(c)},
                        {"title", "Психолог консультации " + std::to_string(c)},
                        {"username", "psy_channel_" + std::to_string(c)},
                        {"about", "Запись: @psy_admin_" + std::to_string(c)},
                        {"comments", true},
                        {"posts", std::move(ps)}});
    }
    return {{"now", now}, {"seed", 11}, {"channels", std::move(list)}};
}

}  // namespace

int main(int argc, char** argv) {
    int channels = 60, posts = 6, comments = 12;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--channels")) channels = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--posts")) posts = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--comments")) comments = std::atoi(argv[i + 1]);
    }
    const auto root = fs::temp_directory_path() / ("zk_bench_run_" + std::to_string(::getpid()));
    const auto data = root / "data";
    fs::create_directories(data);
    ::setenv("KORVANA_DATA_DIR", data.c_str(), 1);
    auto pacer = std::make_shared<base::VirtualPacer>();
    base::set_pacer(pacer);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(pacer->now().time_since_epoch()).count();

    const auto world_start = Clock::now();
    sandbox_test::RunningSandbox sandbox(
        sandbox::World::from_json(collection_test::make_world(recipe(now, channels, posts, comments))));
    std::string dcs;
    for (const auto& a : sandbox.server().dc_addresses()) {
        if (!dcs.empty()) dcs += ",";
        dcs += std::to_string(a.dc_id) + "=" + a.host + ":" + std::to_string(a.port);
    }
    std::ofstream(root / "sandbox.pem") << sandbox.server().public_key_pem();
    ::setenv(mtproto::net::DCS_ENV, dcs.c_str(), 1);
    ::setenv(mtproto::net::RSA_KEY_ENV, (root / "sandbox.pem").c_str(), 1);
    fake_ai::FakeAiServer ai;
    ai.start();
    app::ensure_user_data();
    sandbox_test::write_bench_env(data, "+79990001000", ai.base_url());
    std::ofstream(app::chats_path()) << "keywords_for_search:\n  - психолог\n";
    std::ofstream(app::config_path()) << "scoring:\n  ai_batch_limit: 2000\n";
    store::init_db(app::db_path());
    const app::EnvLocations where{root / "app", root / "cwd", data};
    fs::create_directories(where.project_root);
    auto sent = telegram::request_telegram_login_code(where);
    if (!sent.ok ||
        !telegram::complete_telegram_authorization(sent.phoneCodeHash, "24680", "", {}, where).ok) {
        std::fprintf(stderr, "sign-in against the sandbox failed\n");
        return 1;
    }
    std::printf("world: %d channels x %d posts x %d comments, ready in %.2f s\n", channels, posts, comments,
                std::chrono::duration<double>(Clock::now() - world_start).count());

    // Real time at each step of the run, stamped as the events arrive.
    auto queue = app::subscribe();
    std::map<std::string, double> step_seconds;
    std::atomic<bool> done{false};
    const auto start = Clock::now();
    std::thread watcher([&] {
        std::string step = "set-up";
        auto since = start;
        auto close = [&](const std::string& next) {
            const auto t = Clock::now();
            step_seconds[step] += std::chrono::duration<double>(t - since).count();
            step = next;
            since = t;
        };
        while (!done || queue->size() > 0) {
            auto e = queue->get_for(std::chrono::milliseconds(5));
            if (!e) continue;
            const auto status = details_json(*e).value("status", "");
            if (status == "discovery_round_started") close("discovery");
            if (status == "planned" || status == "batch_planned") close("collection");
            if (e->stage == "Проверка") close("qualification");
            if (e->stage == "Готово") close("finish");
        }
        close("end");
    });
    run::SearchDriver driver;
    if (!driver.run_full_search_background(300, "bench")) return 1;
    driver.wait_until_idle(std::chrono::hours(1));
    const double real = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    watcher.join();

    double virtual_seconds = 0;
    for (const auto& w : pacer->waits()) virtual_seconds += w.count();
    const auto r = store::get_latest_search_run();
    std::printf("run %s: %lld sources, %lld leads, %lld scored\n",
                r ? r->status.value_or("?").c_str() : "none",
                static_cast<long long>(r ? r->sources_found.value_or(0) : 0),
                static_cast<long long>(r ? r->leads_found.value_or(0) : 0),
                static_cast<long long>(r ? r->leads_checked.value_or(0) : 0));
    std::printf("real %.3f s, virtual waits %.1f s (%zu waits), ratio %.5f (goal <= 0.01)\n", real,
                virtual_seconds, pacer->waits().size(), virtual_seconds > 0 ? real / virtual_seconds : 0.0);
    for (const auto& [step, seconds] : step_seconds)
        std::printf("  %-14s %.3f s real\n", step.c_str(), seconds);
    app::unsubscribe(queue);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
