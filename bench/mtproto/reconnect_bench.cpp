// Attempts per minute against a DC that accepts and closes during the auth key
// exchange (it reads the client's first bytes, then hangs up). A client that
// notices the failed read at once retries on its backoff; one that waits for
// the exchange's time limit makes one attempt per limit.
//
//   bench_reconnect [seconds=60] [connect_limit_seconds=90]
//
// Prints the attempts counted and the rate per minute. Runs on real time: the
// link's pauses are its own timers.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "mtproto/auth/wire_crypto.h"
#include "mtproto/client.h"
#include "mtproto/errors.h"
#include "mtproto/tl/value.h"

namespace {

std::atomic<int> accepted{0};

asio::awaitable<void> close_after_first_read(asio::ip::tcp::acceptor& acceptor) {
    for (;;) {
        auto socket = co_await acceptor.async_accept(asio::use_awaitable);
        ++accepted;
        std::array<char, 256> buf{};
        std::error_code ec;
        co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        socket.close(ec);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int limit = argc > 2 ? std::atoi(argv[2]) : 90;
    asio::io_context server_io;
    asio::ip::tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::co_spawn(server_io, close_after_first_read(acceptor), asio::detached);
    std::thread server([&] { server_io.run(); });

    mtproto::net::Endpoints endpoints;
    endpoints.dcs[2] = {2, "127.0.0.1", acceptor.local_endpoint().port()};
    endpoints.rsa_keys = {
        mtproto::net::parse_rsa_public_key_pem(mtproto::wire::RsaPrivateKey::generate(2048).public_pem())};
    endpoints.overridden = true;

    asio::io_context io;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            mtproto::ClientOptions o;
            o.api_id = 1;
            o.connect_limit = std::chrono::seconds(limit);
            o.call_limit = std::chrono::seconds(seconds);
            mtproto::Client client(io.get_executor(), o, std::make_shared<mtproto::MemorySessionStore>(),
                                   endpoints);
            try {
                (void)co_await client.invoke(mtproto::tl::make("help.getNearestDc"));
            } catch (const mtproto::Error&) {
            }
            co_await client.stop();
        },
        asio::detached);
    io.run();
    server_io.stop();
    server.join();
    std::printf(
        "server closing during the key exchange, connect limit %d s: %d attempts in %d s = %.1f per minute\n",
        limit, accepted.load(), seconds, accepted.load() * 60.0 / seconds);
    return 0;
}
