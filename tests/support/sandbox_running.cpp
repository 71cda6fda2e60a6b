#include "sandbox_running.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <stdexcept>

namespace sandbox_test {

RunningSandbox::RunningSandbox(sandbox::World world, int dcs)
    : sandbox_(std::make_unique<sandbox::Sandbox>(std::move(world), dcs)) {
    sandbox_->start();
}

RunningSandbox::~RunningSandbox() { sandbox_->stop(); }

mtproto::net::Endpoints RunningSandbox::endpoints() const {
    mtproto::net::Endpoints e;
    for (const auto& a : sandbox_->dc_addresses()) e.dcs[a.dc_id] = a;
    e.rsa_keys = {mtproto::net::parse_rsa_public_key_pem(sandbox_->public_key_pem())};
    e.overridden = true;
    return e;
}

void run_client(std::function<asio::awaitable<void>(asio::io_context&)> task, std::chrono::seconds limit) {
    asio::io_context io;
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(io, task(io), [&](std::exception_ptr e) {
        failure = e;
        finished = true;
        io.stop();
    });
    io.run_for(limit);
    if (failure) std::rethrow_exception(failure);
    if (!finished) throw std::runtime_error("client task did not finish in time");
}

}  // namespace sandbox_test
