// A sandbox running in-process on its own thread, and a client wired to it
// the way the environment variables would wire the product's client.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "mtproto/client.h"
#include "mtproto/net/endpoints.h"
#include "sandbox.h"

namespace sandbox_test {

class RunningSandbox {
public:
    explicit RunningSandbox(sandbox::World world, int dcs = 2);
    ~RunningSandbox();

    sandbox::Sandbox& server() { return *sandbox_; }
    sandbox::FaultBoard& faults() { return sandbox_->faults(); }
    // The sandbox's DCs and its key, nothing of production.
    mtproto::net::Endpoints endpoints() const;

private:
    std::unique_ptr<sandbox::Sandbox> sandbox_;
};

// Runs `task` on a fresh io_context until it finishes or `limit` passes
// (then fails); rethrows the task's exception.
void run_client(std::function<asio::awaitable<void>(asio::io_context&)> task,
                std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace sandbox_test
