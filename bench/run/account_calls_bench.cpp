// What a search run asks of the user's Telegram account: the calls of each
// run on the demo world, by method, for three runs in a row on one session
// file, on virtual time. Between the first and the second run Telegram
// answers channel search with FLOOD_WAIT_86400 once; the third run starts a
// few hours later. The account stays safe when a repeated run resolves no
// username it has already seen and sends no call of a method whose wait it
// remembers.
//
//   bench_account_calls [--size small|full]
#include "app/app_paths.h"
#include "base/pacer.h"
#include "control.h"
#include "fake_ai_server.h"
#include "faults.h"
#include "mtproto/net/endpoints.h"
#include "run/runtime.h"
#include "sandbox_running.h"
#include "store/db.h"
#include "store/runs.h"
#include "telegram/code_sign_in.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using base::Json;

using Counts = std::map<std::string, int>;  // method -> calls that reached Telegram

Counts calls_by_method(sandbox::FaultBoard& faults) {
    Counts out;
    for (const auto& c : faults.calls()) ++out[c.method];
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::string size = "small";
    for (int i = 1; i + 1 < argc; i += 2)
        if (!std::strcmp(argv[i], "--size")) size = argv[i + 1];
    const auto root = fs::temp_directory_path() / ("zk_bench_calls_" + std::to_string(::getpid()));
    const auto data = root / "data";
    fs::create_directories(data);
    ::setenv("KORVANA_DATA_DIR", data.c_str(), 1);
    auto pacer = std::make_shared<base::VirtualPacer>();
    base::set_pacer(pacer);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(pacer->now().time_since_epoch()).count();

    const Json world = sandbox_test::demo_world(root, size, now);
    Json reader = world["users"][0];
    sandbox_test::RunningSandbox sandbox(sandbox::World::from_json(world));
    sandbox_test::SandboxEnvironment sandbox_env(sandbox, root);
    fake_ai::FakeAiServer ai;
    ai.start();
    app::ensure_user_data();
    sandbox_test::write_bench_env(data, reader["phone"].get<std::string>(), ai.base_url());
    std::ofstream(app::chats_path()) << "keywords_for_search:\n  - психолог\n";
    std::ofstream(app::config_path()) << "scoring:\n  ai_batch_limit: 200\n";
    store::init_db(app::db_path());
    const app::EnvLocations where{root / "app", root / "cwd", data};
    fs::create_directories(where.project_root);
    auto sent = telegram::request_telegram_login_code(where);
    if (!sent.ok || !telegram::complete_telegram_authorization(
                         sent.phoneCodeHash, reader["code"].get<std::string>(), "", {}, where)
                         .ok) {
        std::fprintf(stderr, "sign-in against the sandbox failed\n");
        return 1;
    }

    std::vector<Counts> runs;
    std::vector<std::string> outcomes;
    std::vector<double> hours;
    run::SearchDriver driver;
    for (int i = 0; i < 3; ++i) {
        sandbox.faults().clear_calls();
        if (i == 1) {
            sandbox.faults().add(sandbox::fault_from_json(
                Json{{"method", "contacts.search"}, {"error", "FLOOD_WAIT_86400"}, {"times", 1}}));
        }
        if (i == 2) pacer->sleep_blocking(base::Seconds(4 * 3600));
        const auto started = pacer->now();
        if (!driver.run_full_search_background(300, "bench " + std::to_string(i + 1))) return 1;
        driver.wait_until_idle(std::chrono::hours(1));
        hours.push_back(std::chrono::duration<double>(pacer->now() - started).count() / 3600.0);
        runs.push_back(calls_by_method(sandbox.faults()));
        const auto r = store::get_latest_search_run();
        outcomes.push_back(r ? r->status.value_or("?") + ", " + std::to_string(r->leads_found.value_or(0)) +
                                   " leads"
                             : "none");
    }

    std::set<std::string> methods;
    for (const auto& r : runs)
        for (const auto& [m, n] : r) methods.insert(m);
    std::printf("calls per run on the demo world (%s), by method\n", size.c_str());
    std::printf("  %-28s %8s %8s %8s\n", "method", "run 1", "run 2", "run 3");
    std::printf("  %-28s %8s %8s %8s\n", "", "", "(flood)", "(+4 h)");
    int totals[3] = {0, 0, 0};
    for (const auto& m : methods) {
        int n[3];
        for (int i = 0; i < 3; ++i) {
            auto it = runs[i].find(m);
            n[i] = it == runs[i].end() ? 0 : it->second;
            totals[i] += n[i];
        }
        std::printf("  %-28s %8d %8d %8d\n", m.c_str(), n[0], n[1], n[2]);
    }
    std::printf("  %-28s %8d %8d %8d\n", "all", totals[0], totals[1], totals[2]);
    for (int i = 0; i < 3; ++i)
        std::printf("run %d: %s, %.2f h of pauses and waits (virtual)\n", i + 1, outcomes[i].c_str(),
                    hours[i]);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
