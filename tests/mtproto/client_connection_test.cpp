/*
 * Runs net::Connection against a real TCP server on loopback, with client and server sharing one
 * io_context and so one thread. Each test binds an acceptor, spawns echo_server on it and drives
 * the connection from a coroutine that leaves its results in captured locals. Those locals are
 * checked after run_for returns, so a hang ends as a failed expectation when the time is up. The
 * tests cover whole, ordered delivery on several transports, a transport error code and the
 * cancelling of a pending receive.
 */
#include "mtproto/net/connection.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <random>

#include "mtproto/errors.h"

using namespace mtproto;
using asio::ip::tcp;
namespace tr = mtproto::transport;

namespace {

// The generator is held by shared_ptr, so copies of the returned callable draw on one sequence
// instead of each repeating it. A fixed seed gives the same bytes on every run.
tr::RandomFill seeded_random(unsigned seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng](std::span<std::uint8_t> out) {
        for (auto& b : out) b = static_cast<std::uint8_t>((*rng)());
    };
}

// Shaped like an encrypted MTProto packet (24 + 16k bytes, non-zero key id)
// so that the padded transport can tell its padding from the packet.
std::vector<std::uint8_t> packet_of(std::size_t blocks, std::uint8_t seed) {
    std::vector<std::uint8_t> p(24 + blocks * 16);
    // The cast wraps at 256. packet_of(3, 1) is 24 + 48 = 72 bytes running 1, 2, 3 and so on;
    // different seeds start packets differently, so a swap in order shows up in the comparison.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(seed + i);
    return p;
}

// Echoes every packet back through the server end of the transport; answers
// a packet of exactly 4 bytes with transport error -404 instead.
asio::awaitable<void> echo_server(tcp::acceptor& acceptor) {
    tcp::socket sock = co_await acceptor.async_accept(asio::use_awaitable);
    tr::ServerTransport t({}, seeded_random(99));
    std::array<std::uint8_t, 4096> buf{};
    std::vector<tr::Inbound> in;
    for (;;) {
        // as_tuple returns a read error, the end of the stream included, as a value, so a client
        // that closes ends this coroutine quietly. A failed write below still throws and reaches
        // the completion handler.
        auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf),
                                                     asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        // TCP keeps no packet boundaries, so one read may complete no packet, one or several. The
        // vector is reused and must not carry packets over from the read before.
        in.clear();
        t.receive(std::span<const std::uint8_t>(buf.data(), n), in);
        for (auto& item : in) {
            std::vector<std::uint8_t> wire;
            // 24 bytes is what packet_of(0, seed) gives: the header part with no blocks after it.
            if (item.payload.size() == 24) {
                t.send_error(-404, wire);
            } else {
                t.send(item.payload, wire);
            }
            // Waiting for each write before taking the next item keeps the echoes in order of
            // arrival, and keeps wire alive while asio reads from it, since asio::buffer doesn't
            // own the bytes.
            co_await asio::async_write(sock, asio::buffer(wire), asio::use_awaitable);
        }
    }
}

struct Case {
    const char* name;
    tr::Kind kind;
    bool obfuscated;
};

}  // namespace

TEST(ClientConnection, ConcurrentSendsArriveWholeAndInOrderOnEveryTransport) {
    const Case cases[] = {
        {"abridged", tr::Kind::Abridged, false},
        {"intermediate", tr::Kind::Intermediate, false},
        {"padded", tr::Kind::PaddedIntermediate, false},
        {"obfuscated abridged", tr::Kind::Abridged, true},
        {"obfuscated padded", tr::Kind::PaddedIntermediate, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // Port 0 lets the system pick a free port, which is read back on the next line.
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto port = acceptor.local_endpoint().port();
        // An exception rethrown here would leave run_for and end the test, so a server failure is
        // recorded under the current trace instead and the client side runs on.
        asio::co_spawn(io, echo_server(acceptor), [](std::exception_ptr e) {
            if (e) try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    ADD_FAILURE() << "server: " << x.what();
                }
        });

        net::Connection conn(io.get_executor(), {c.kind, c.obfuscated, nullptr}, seeded_random(1));
        // Sizes straddle the abridged one-byte length limit (127 words = 508 bytes).
        std::vector<std::vector<std::uint8_t>> sent{packet_of(3, 1), packet_of(200, 2), packet_of(30, 3),
                                                    packet_of(31, 4), packet_of(5000, 5)};
        std::vector<std::vector<std::uint8_t>> got;
        bool done = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                co_await conn.connect("127.0.0.1", port, 2, std::chrono::seconds(5));
                // The sends are spawned, not awaited, so they overlap while the loop below is
                // already receiving. Their sizes are 72, 3224, 504, 520 and 80024 bytes: 504 and
                // 520 are 126 and 130 words, and the last needs many reads of the server's
                // 4096-byte buffer.
                for (const auto& p : sent) asio::co_spawn(io, conn.send(p), asio::detached);
                while (got.size() < sent.size()) got.push_back(co_await conn.receive());
                done = true;
                // The server is still waiting for more input, so without the stop run_for would
                // last its full ten seconds.
                io.stop();
            },
            [](std::exception_ptr e) {
                if (e) std::rethrow_exception(e);
            });
        io.run_for(std::chrono::seconds(10));
        ASSERT_TRUE(done);
        EXPECT_EQ(got, sent);
    }
}

TEST(ClientConnection, TransportErrorFromServerIsThrownAndClosesTheConnection) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    asio::co_spawn(io, echo_server(acceptor), asio::detached);
    net::Connection conn(io.get_executor(), {tr::Kind::Intermediate, false, nullptr}, seeded_random(2));
    std::optional<std::int32_t> code;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await conn.connect("127.0.0.1", port, 1, std::chrono::seconds(5));
            // Zero blocks make a 24-byte packet, the size echo_server answers with -404.
            co_await conn.send(packet_of(0, 9));
            try {
                (void)co_await conn.receive();
            } catch (const TransportError& e) {
                code = e.code();
            }
        },
        asio::detached);
    io.run_for(std::chrono::seconds(10));
    EXPECT_EQ(code, -404);
    EXPECT_FALSE(conn.is_open());
}

TEST(ClientConnection, ReceiveEndsWithCancelledErrorWhenItsTaskIsCancelled) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto port = acceptor.local_endpoint().port();
    asio::co_spawn(io, echo_server(acceptor), asio::detached);
    net::Connection conn(io.get_executor(), {tr::Kind::Intermediate, false, nullptr}, seeded_random(3));
    bool connected = false;
    bool cancelled = false;
    asio::cancellation_signal stop;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The flag set after this line tells the two waits apart: had the cancellation struck
            // during connect, connected would stay false and the test would fail.
            co_await conn.connect("127.0.0.1", port, 1, std::chrono::seconds(5));
            connected = true;
            try {
                (void)co_await conn.receive();  // nothing is ever sent
            } catch (const CancelledError&) {
                cancelled = true;
            }
        },
        asio::bind_cancellation_slot(stop.slot(), asio::detached));
    asio::steady_timer t(io, std::chrono::milliseconds(100));
    // Coroutines started by co_spawn react only to terminal cancellation by default, so a weaker
    // type would leave the receive waiting.
    t.async_wait([&](std::error_code) { stop.emit(asio::cancellation_type::terminal); });
    io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(connected);
    EXPECT_TRUE(cancelled);
}
