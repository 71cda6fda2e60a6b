// A sandbox running in-process on its own thread, and a client wired to it
// the way the environment variables would wire the product's client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/json.h"

#include "mtproto/client.h"
#include "mtproto/net/endpoints.h"
#include "sandbox.h"

namespace sandbox_test {

class RunningSandbox {
  public:
    // `before_start` may configure the server (an MTProxy listener, say).
    explicit RunningSandbox(sandbox::World world, int dcs = 2,
                            const std::function<void(sandbox::Sandbox&)>& before_start = {});
    ~RunningSandbox();

    sandbox::Sandbox& server() { return *sandbox_; }
    const sandbox::Sandbox& server() const { return *sandbox_; }
    sandbox::FaultBoard& faults() { return sandbox_->faults(); }
    // The sandbox's DCs and its key, nothing of production.
    mtproto::net::Endpoints endpoints() const;
    // "Scans" a QR login link as `user_id` through the control port, over
    // HTTP as an outside tool would: the answer's JSON ({"ok", "sent"} or
    // {"error"}), with "status" the HTTP status (0: no answer).
    base::Json scan_over_control_port(const std::string& link, std::int64_t user_id) const;

  private:
    std::unique_ptr<sandbox::Sandbox> sandbox_;
};

// Points this process's Telegram clients at `sandbox` as the product's own
// environment variables do (KORVANA_TELEGRAM_DCS, and KORVANA_TELEGRAM_RSA_KEY
// with the key written into `folder`); both are removed again when it ends.
class SandboxEnvironment {
  public:
    SandboxEnvironment(const RunningSandbox& sandbox, const std::filesystem::path& folder);
    ~SandboxEnvironment();
    SandboxEnvironment(const SandboxEnvironment&) = delete;
    SandboxEnvironment& operator=(const SandboxEnvironment&) = delete;

    // "1=127.0.0.1:P1,2=127.0.0.1:P2"
    static std::string dc_list(const RunningSandbox& sandbox);
};

// The world's first user (home DC 2) and the test application every client
// test signs in with.
inline constexpr const char* ITEST_PHONE = "+79990000001";
inline constexpr const char* ITEST_CODE = "24680";
inline constexpr std::int32_t ITEST_API_ID = 12345;
inline constexpr const char* ITEST_API_HASH = "0123456789abcdef0123456789abcdef";

// The test application's client options, with 10 s limits on a call and a
// connection so that a fault shows within a test's patience.
mtproto::ClientOptions itest_client_options();

// Signs `client` in by the code the sandbox sends for `phone`.
asio::awaitable<void> sign_in_by_code(mtproto::Client& client, std::string phone = ITEST_PHONE,
                                      std::string code = ITEST_CODE);

// The `.env` of a bench's account in `data`: the test application, `phone`
// and the fake AI service at `ai_base_url`.
void write_bench_env(const std::filesystem::path& data, const std::string& phone,
                     const std::string& ai_base_url);

// The demo's world of `size` ("small" or "full") at `now`, made by the demo's
// own generator into `dir`/world.json and read back.
base::Json demo_world(const std::filesystem::path& dir, const std::string& size, std::int64_t now);

// An empty folder of the running test's own: the system temp folder's
// `{prefix}_{pid}_{test name}`.
std::filesystem::path fresh_test_dir(const std::string& prefix);

// Runs `task` on a fresh io_context until it finishes or `limit` passes
// (then fails); rethrows the task's exception.
void run_client(std::function<asio::awaitable<void>(asio::io_context&)> task,
                std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace sandbox_test
