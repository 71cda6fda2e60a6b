// How close the first plan of a run (no history) comes to what the run then
// measured, on both demo worlds and a few keyword sets: the pauses, the
// Telegram calls by method and the AI requests and tokens, on virtual time
// against the loopback Telegram and the fake AI service.
//
//   bench_run_plan
#include "app/app_paths.h"
#include "base/json.h"
#include "base/pacer.h"
#include "fake_ai_server.h"
#include "faults.h"
#include "run/run_plan.h"
#include "run/runtime.h"
#include "sandbox_running.h"
#include "store/db.h"
#include "store/run_plans.h"
#include "store/runs.h"
#include "telegram/code_sign_in.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using base::Json;

std::string percent(double planned, double measured) {
    if (measured == 0) return planned == 0 ? "0%" : "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%+.0f%%", (planned - measured) / measured * 100);
    return buf;
}

bool one_case(const std::string& size, const std::vector<std::string>& keywords, bool groups, int index) {
    const auto root = fs::temp_directory_path() /
                      ("zk_bench_plan_" + std::to_string(::getpid()) + "_" + std::to_string(index));
    const auto data = root / "data";
    fs::create_directories(data);
    ::setenv("KORVANA_DATA_DIR", data.c_str(), 1);
    auto pacer = std::make_shared<base::VirtualPacer>();
    base::set_pacer(pacer);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(pacer->now().time_since_epoch()).count();
    const Json world = sandbox_test::demo_world(root, size, now);
    const Json reader = world["users"][0];
    bool ok = true;
    {
        sandbox_test::RunningSandbox sandbox(sandbox::World::from_json(world));
        sandbox_test::SandboxEnvironment sandbox_env(sandbox, root);
        fake_ai::FakeAiServer ai;
        ai.start();
        app::ensure_user_data();
        sandbox_test::write_bench_env(data, reader["phone"].get<std::string>(), ai.base_url());
        {
            std::ofstream chats(app::chats_path());
            chats << "keywords_for_search:\n";
            for (const auto& k : keywords) chats << "  - " << k << "\n";
        }
        std::ofstream(app::config_path()) << "scoring:\n  ai_batch_limit: 200\n"
                                          << (groups ? "sources:\n  groups: true\n" : "");
        store::init_db(app::db_path());
        const app::EnvLocations where{root / "app", root / "cwd", data};
        fs::create_directories(where.project_root);
        auto sent = telegram::request_telegram_login_code(where);
        if (!sent.ok || !telegram::complete_telegram_authorization(
                             sent.phoneCodeHash, reader["code"].get<std::string>(), "", {}, where)
                             .ok) {
            std::fprintf(stderr, "sign-in against the sandbox failed\n");
            return false;
        }
        const auto plan = run::plan_run(run::plan_inputs());
        run::SearchDriver driver;
        if (!driver.run_full_search_background(300, "bench")) return false;
        driver.wait_until_idle(std::chrono::hours(1));
        const auto r = store::get_latest_search_run();
        const auto stored = r ? store::read_run_plan(app::db_path(), r->id) : std::nullopt;
        if (!stored || !stored->actual_json) {
            std::fprintf(stderr, "the run stored no measure\n");
            ok = false;
        } else {
            const auto m = run::RunMeasure::from_json(base::parse_json(*stored->actual_json));
            std::string words;
            for (const auto& k : keywords) words += (words.empty() ? "" : ", ") + k;
            std::printf("\n%s world%s, keywords: %s (%s, %lld leads)\n", size.c_str(),
                        groups ? " with groups" : "", words.c_str(), r->status.value_or("?").c_str(),
                        static_cast<long long>(r->leads_found.value_or(0)));
            std::printf("  %-26s %9s %9s %7s\n", "", "plan", "measured", "off");
            const auto row = [](const char* what, double planned, double measured) {
                std::printf("  %-26s %9.0f %9.0f %7s\n", what, planned, measured,
                            percent(planned, measured).c_str());
            };
            row("rounds", static_cast<double>(plan.rounds), static_cast<double>(m.rounds));
            row("search units", static_cast<double>(plan.channel_queries + plan.hashtags),
                static_cast<double>(m.queries + m.hashtags));
            row("channels read", static_cast<double>(plan.channels_to_read),
                static_cast<double>(m.channels_read));
            row("pauses, s", plan.pause_seconds, m.pause_seconds());
            const auto measured = m.calls();
            std::set<std::string> methods;
            for (const auto& [k, n] : measured)
                if (n > 0) methods.insert(k);
            for (const auto& [k, n] : plan.calls) methods.insert(k);
            double all = 0;
            for (const auto& k : methods) {
                const auto p = plan.calls.find(k);
                const auto q = measured.find(k);
                const double n = q == measured.end() ? 0.0 : static_cast<double>(q->second);
                all += n;
                row(k.c_str(), p == plan.calls.end() ? 0.0 : static_cast<double>(p->second), n);
            }
            row("Telegram calls", static_cast<double>(plan.total_calls()), all);
            row("AI requests", static_cast<double>(plan.expansion_requests + plan.scoring_requests),
                static_cast<double>(m.ai_requests));
            row("AI tokens", static_cast<double>(plan.input_tokens + plan.output_tokens),
                static_cast<double>(m.ai_input_tokens + m.ai_output_tokens));
        }
        ai.stop();
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return ok;
}

}  // namespace

int main() {
    struct Case {
        std::string size;
        std::vector<std::string> keywords;
        bool groups = false;
    };
    const std::vector<Case> cases = {
        {"full", {"психолог"}},  {"full", {"психолог"}, true},
        {"full", {"юрист"}},     {"full", {"психолог", "бухгалтер"}},
        {"small", {"психолог"}}, {"small", {"психолог"}, true},
        {"small", {"юрист"}},
    };
    int index = 0;
    for (const auto& c : cases)
        if (!one_case(c.size, c.keywords, c.groups, ++index)) return 1;
    return 0;
}
