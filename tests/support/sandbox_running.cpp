#include "sandbox_running.h"
#include "base/paths.h"
#include "base/process_env.h"

#include "mtproto/reads.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <httplib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sandbox_test {

mtproto::ClientOptions itest_client_options() {
    mtproto::ClientOptions o;
    o.api_id = ITEST_API_ID;
    o.api_hash = ITEST_API_HASH;
    o.device_model = "itest";
    o.call_limit = std::chrono::seconds(10);
    o.connect_limit = std::chrono::seconds(10);
    return o;
}

asio::awaitable<void> sign_in_by_code(mtproto::Client& client, std::string phone, std::string code) {
    mtproto::tl::Object sent = co_await mtproto::send_code(client, phone, ITEST_API_ID, ITEST_API_HASH);
    (void)co_await mtproto::sign_in(client, phone, sent["phone_code_hash"].as_string(), code);
}

RunningSandbox::RunningSandbox(sandbox::World world, int dcs,
                               const std::function<void(sandbox::Sandbox&)>& before_start)
    : sandbox_(std::make_unique<sandbox::Sandbox>(std::move(world), dcs)) {
    // The hook runs between construction and start, the point where the server exists but does not
    // serve yet.
    if (before_start) before_start(*sandbox_);
    sandbox_->start();
}

RunningSandbox::~RunningSandbox() {
    sandbox_->stop();
}

mtproto::net::Endpoints RunningSandbox::endpoints() const {
    mtproto::net::Endpoints e;
    for (const auto& a : sandbox_->dc_addresses()) e.dcs[a.dc_id] = a;
    e.rsa_keys = {mtproto::net::parse_rsa_public_key_pem(sandbox_->public_key_pem())};
    e.overridden = true;
    return e;
}

base::Json RunningSandbox::scan_over_control_port(const std::string& link, std::int64_t user_id) const {
    httplib::Client control("127.0.0.1", sandbox_->control_port());
    base::Json body{{"token", link}, {"user_id", user_id}};
    auto res = control.Post("/login_tokens/scan", base::dump_json(body), "application/json");
    if (!res) return base::Json{{"status", 0}};
    base::Json answer = base::parse_json(res->body);
    // A body that is not an object is replaced by an empty one, so that the status can be stored
    // under a key.
    if (!answer.is_object()) answer = base::Json::object();
    answer["status"] = res->status;
    return answer;
}

std::string SandboxEnvironment::dc_list(const RunningSandbox& sandbox) {
    std::string dcs;
    for (const auto& a : sandbox.server().dc_addresses()) {
        if (!dcs.empty()) dcs += ",";
        dcs += std::to_string(a.dc_id) + "=" + a.host + ":" + std::to_string(a.port);
    }
    return dcs;
}

SandboxEnvironment::SandboxEnvironment(const RunningSandbox& sandbox, const std::filesystem::path& folder) {
    const auto key = folder / "sandbox.pem";
    std::ofstream(key, std::ios::binary | std::ios::trunc) << sandbox.server().public_key_pem();
    base::set_process_env(mtproto::net::DCS_ENV, dc_list(sandbox).c_str());
    base::set_process_env(mtproto::net::RSA_KEY_ENV, base::path_text(key));
}

SandboxEnvironment::~SandboxEnvironment() {
    base::unset_process_env(mtproto::net::DCS_ENV);
    base::unset_process_env(mtproto::net::RSA_KEY_ENV);
}

void run_client(std::function<asio::awaitable<void>(asio::io_context&)> task, std::chrono::seconds limit) {
    asio::io_context io;
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(io, task(io), [&](std::exception_ptr e) {
        failure = e;
        finished = true;
        // Stopping the loop drops work the client may still have pending, which would otherwise
        // hold run_for until the limit.
        io.stop();
    });
    io.run_for(limit);
    // A failure of the task is rethrown first; only a task that never completed is reported as out
    // of time.
    if (failure) std::rethrow_exception(failure);
    if (!finished) throw std::runtime_error("client task did not finish in time");
}

base::Json demo_world(const std::filesystem::path& dir, const std::string& size, std::int64_t now) {
    const std::filesystem::path out = dir / "world.json";
    const std::string cmd = std::string("python3 \"") + ZENTRIK_SOURCE_DIR +
                            "/tools/demo/make_demo_world.py\" --out \"" + out.string() + "\" --size " + size +
                            " --now " + std::to_string(now);
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("the demo world generator failed");
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    return base::parse_json(ss.str());
}

void write_bench_env(const std::filesystem::path& data, const std::string& phone,
                     const std::string& ai_base_url) {
    std::ofstream(data / ".env")
        << "ACCOUNT_1_API_ID=12345\nACCOUNT_1_API_HASH=0123456789abcdef0123456789abcdef\n"
           "ACCOUNT_1_PHONE="
        << phone << "\nAI_PROVIDER=custom\nAI_API_KEY=sk-bench-1234\nAI_BASE_URL=" << ai_base_url
        << "\nAI_MODEL=fake-model\n";
}

}  // namespace sandbox_test
