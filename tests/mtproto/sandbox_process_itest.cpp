// POSIX only: the sandbox program is started with posix_spawn.
#ifndef _WIN32
// The telegram-sandbox program as other tests and people use it: started as a
// child process, found through its ready file, reached by the client through
// KORVANA_TELEGRAM_DCS / KORVANA_TELEGRAM_RSA_KEY, steered over the control port.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include "base/process.h"
#include "base/process_env.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <asio/io_context.hpp>

#include "base/json.h"
#include "mtproto/client.h"
#include "mtproto/errors.h"
#include "mtproto/reads.h"
#include "sandbox_running.h"

// POSIX leaves it to the program to declare this. It is passed on so that the child inherits the
// test's environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace mtproto;

namespace {

// Owns the child process from spawn to exit. The constructor returns once the ready file shows up
// or the wait ends, so check ok() before using info().
class SandboxProcess {
  public:
    // The directory must not hold an old ready.json, or the wait would end at once with the
    // details of an earlier run.
    explicit SandboxProcess(const fs::path& dir) : ready_(dir / "ready.json") {
        std::string bin = std::string(ZENTRIK_BIN_DIR) + "/telegram-sandbox";
        std::string world = std::string(ZENTRIK_SOURCE_DIR) + "/tests/data/sandbox_world.json";
        std::string ready = ready_.string();
        // The array holds bare pointers into the three strings above, so they must stay alive
        // until the spawn. posix_spawn needs the closing nullptr to find the end.
        const char* argv[] = {bin.c_str(), "--world", world.c_str(), "--ready-file", ready.c_str(), nullptr};
        if (posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = 0;
        // Polls every 20 ms for up to 30 s. A failed spawn leaves pid_ at 0, which skips the wait
        // altogether.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (pid_ && !fs::exists(ready_) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream in(ready_);
        std::stringstream ss;
        ss << in.rdbuf();
        info_ = base::parse_json(ss.str());
    }
    ~SandboxProcess() {
        // The check matters because kill() with pid 0 would signal the test's own process group.
        // Waiting after SIGTERM reaps the child, so no zombie is left.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    const base::Json& info() const { return info_; }
    bool ok() const { return pid_ > 0 && info_.is_object(); }

  private:
    fs::path ready_;
    pid_t pid_ = 0;
    base::Json info_;
};

}  // namespace

TEST(SandboxProcess, ReadyFileEnvironmentAndControlPortDriveARealClient) {
    auto dir = fs::temp_directory_path() / ("sandbox_process_" + std::to_string(base::current_process_id()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    SandboxProcess sb(dir);
    ASSERT_TRUE(sb.ok());
    const auto& info = sb.info();
    ASSERT_EQ(info["dcs"].size(), 2u);
    ASSERT_TRUE(fs::exists(info["rsa_public_key"].get<std::string>()));

    std::string dcs;
    for (const auto& d : info["dcs"]) {
        if (!dcs.empty()) dcs += ",";
        dcs += std::to_string(d["id"].get<int>()) + "=" + d["host"].get<std::string>() + ":" +
               std::to_string(d["port"].get<int>());
    }
    base::set_process_env(net::DCS_ENV, dcs.c_str());
    base::set_process_env(net::RSA_KEY_ENV, info["rsa_public_key"].get<std::string>().c_str());
    net::Endpoints endpoints = net::Endpoints::from_environment();
    base::unset_process_env(net::DCS_ENV);
    base::unset_process_env(net::RSA_KEY_ENV);

    httplib::Client control("127.0.0.1", info["control_port"].get<int>());
    auto health = control.Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    auto bad = control.Post("/faults", R"({"action": "explode"})", "application/json");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    auto added = control.Post("/faults", R"({"method": "contacts.resolveUsername", "error": "FLOOD_WAIT_7"})",
                              "application/json");
    ASSERT_TRUE(added);
    EXPECT_EQ(added->status, 200);

    auto not_updates =
        control.Post("/updates", R"({"dc": 2, "update": "inputPeerEmpty"})", "application/json");
    ASSERT_TRUE(not_updates);
    EXPECT_EQ(not_updates->status, 400);
    auto nobody = control.Post("/updates", R"({"dc": 2, "update": "updatesTooLong"})", "application/json");
    ASSERT_TRUE(nobody);
    EXPECT_EQ(base::parse_json(nobody->body)["sent"], 0) << "no client is connected yet";
    auto kept = control.Post("/messages",
                             R"({"user_id": 5001, "from_id": 6001, "texts": ["привет"], "too_long": true})",
                             "application/json");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->status, 200);
    EXPECT_EQ(base::parse_json(kept->body)["sent"], 0) << "kept for updates.getDifference";
    auto stranger =
        control.Post("/messages", R"({"user_id": 1, "from_id": 6001, "texts": ["?"]})", "application/json");
    ASSERT_TRUE(stranger);
    EXPECT_EQ(stranger->status, 400);
    EXPECT_EQ(base::parse_json(stranger->body)["error"], "USER_ID_INVALID");

    std::optional<int> wait;
    sandbox_test::run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        ClientOptions o;
        o.api_id = 12345;
        o.api_hash = "0123456789abcdef";
        o.call_limit = std::chrono::seconds(10);
        Client client(io.get_executor(), o, std::make_shared<MemorySessionStore>(), endpoints);
        tl::Object sent = co_await send_code(client, "+79990000001", 12345, "0123456789abcdef");
        (void)co_await sign_in(client, "+79990000001", sent["phone_code_hash"].as_string(), "24680");
        try {
            (void)co_await resolve_username(client, "psy_online");
        } catch (const RpcError& e) {
            wait = e.wait_seconds();
        }
        co_await client.stop();
    });
    EXPECT_EQ(wait, 7);

    auto calls = control.Get("/calls");
    ASSERT_TRUE(calls);
    base::Json log = base::parse_json(calls->body);
    ASSERT_TRUE(log.is_array());
    std::vector<std::string> seen;
    for (const auto& c : log)
        seen.push_back(c["method"].get<std::string>() + ":" + c["outcome"].get<std::string>());
    EXPECT_EQ(seen, (std::vector<std::string>{"auth.sendCode:ok", "auth.signIn:ok",
                                              "contacts.resolveUsername:FLOOD_WAIT_7"}));
    EXPECT_EQ(log.back()["user_id"], 5001);
    fs::remove_all(dir);
}
#endif
