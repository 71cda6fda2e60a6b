// Time to create an auth key with the sandbox on loopback: TCP connect, the
// whole DH exchange (both ends' RSA and 2048-bit modular arithmetic), and one
// first call (help.getNearestDc wrapped in initConnection) on the new key.
// The sandbox runs in-process on its own thread; each iteration is a fresh
// client with an empty session. Run from the release preset.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/json.h"
#include "mtproto/client.h"
#include "mtproto/tl/value.h"
#include "sandbox.h"

namespace {

sandbox::World bench_world() {
    return sandbox::World::from_json(base::parse_json(R"({"dcs": 1, "users": [], "channels": []})"));
}

void BM_AuthKeyWithSandbox(benchmark::State& state, mtproto::transport::Kind kind, bool obfuscated) {
    sandbox::Sandbox sb(bench_world(), 1);
    sb.start();
    mtproto::net::Endpoints endpoints;
    for (const auto& a : sb.dc_addresses()) endpoints.dcs[a.dc_id] = a;
    endpoints.rsa_keys = {mtproto::net::parse_rsa_public_key_pem(sb.public_key_pem())};
    endpoints.overridden = true;
    for (auto _ : state) {
        asio::io_context io;
        bool ok = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                mtproto::ClientOptions o;
                o.api_id = 1;
                o.default_dc = 1;
                o.transport = {kind, obfuscated, nullptr};
                mtproto::Client client(io.get_executor(), o, std::make_shared<mtproto::MemorySessionStore>(),
                                       endpoints);
                (void)co_await client.invoke(mtproto::tl::make("help.getNearestDc"));
                ok = true;
                co_await client.stop();
            },
            [&](std::exception_ptr e) {
                io.stop();
                if (e) std::rethrow_exception(e);
            });
        io.run();
        if (!ok) state.SkipWithError("the exchange failed");
    }
    sb.stop();
}

BENCHMARK_CAPTURE(BM_AuthKeyWithSandbox, intermediate, mtproto::transport::Kind::Intermediate, false)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);
BENCHMARK_CAPTURE(BM_AuthKeyWithSandbox, obfuscated_padded, mtproto::transport::Kind::PaddedIntermediate,
                  true)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
