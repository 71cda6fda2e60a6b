// The sandbox over real sockets as a client's habits meet it: a connection
// that idles past its ping_delay_disconnect is closed, and a second session
// on the same auth key keeps its own state.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include "mtproto/client.h"
#include "mtproto/errors.h"
#include "mtproto/net/connection.h"
#include "mtproto/session/client_session.h"
#include "mtproto/tl/codec.h"
#include "sandbox_direct.h"
#include "sandbox_running.h"

using namespace mtproto;
using mtproto::tl::Object;
using sandbox_test::run_client;
using sandbox_test::RunningSandbox;

namespace {

ClientOptions options() {
    return sandbox_test::itest_client_options();
}

void fill_random(std::span<std::uint8_t> out) {
    ASSERT_EQ(RAND_bytes(out.data(), static_cast<int>(out.size())), 1);
}

// A key on DC 2 made by our client, for sessions of the test's own.
std::shared_ptr<MemorySessionStore> store_with_key(RunningSandbox& sb) {
    auto store = std::make_shared<MemorySessionStore>();
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(), store, sb.endpoints());
        co_await client.connect();
        co_await client.stop();
    });
    return store;
}

}  // namespace

TEST(SandboxSessions, ClosesAConnectionOnceItsPingDelayDisconnectRunsOut) {
    RunningSandbox sb(sandbox_test::test_world());
    auto store = store_with_key(sb);
    const auto stored = store->load_session();
    const auto& key = stored.auth_keys.at(2);
    const auto address = sb.endpoints().address(2);
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        net::Connection conn(io.get_executor(), {}, fill_random);
        co_await conn.connect(address.host, address.port, 2, std::chrono::seconds(5));
        session::ClientSession s(
            {std::string(key.begin(), key.end()), stored.server_state.at(2).server_salt, std::nullopt, {}},
            fill_random);
        s.ping_delay_disconnect(1, 2);
        const auto sent = std::chrono::steady_clock::now();
        for (auto& p : s.flush(session::Clock::now())) co_await conn.send(std::move(p));
        bool pong = false;
        bool closed = false;
        // Nothing more is sent: the pong (and new_session_created) come, then the close.
        for (int packets = 0; packets < 10 && !closed; ++packets) {
            try {
                auto packet = co_await conn.receive();
                std::vector<session::SessionEvent> events;
                s.on_packet(packet, session::Clock::now(), events);
                for (const auto& e : events) pong = pong || e.kind == session::SessionEvent::Kind::Pong;
            } catch (const std::exception&) {
                closed = true;
            }
        }
        EXPECT_TRUE(pong);
        EXPECT_TRUE(closed);
        EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2)) << "not before the delay";
    });
}

TEST(SandboxSessions, SecondSessionOnTheSameKeyKeepsItsOwnState) {
    RunningSandbox sb(sandbox_test::test_world());
    auto store = store_with_key(sb);
    std::vector<std::string> first_updates, second_updates;
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        // Two clients on one stored key: two sessions, two connections.
        Client first(io.get_executor(), options(), store, sb.endpoints());
        Client second(io.get_executor(), options(), store, sb.endpoints());
        first.on_update([&](const Object& u) { first_updates.push_back(u.name()); });
        second.on_update([&](const Object& u) { second_updates.push_back(u.name()); });
        for (int round = 0; round < 3; ++round) {
            Object a = (co_await first.invoke(tl::make("help.getNearestDc"))).as_object();
            Object b = (co_await second.invoke(tl::make("help.getNearestDc"))).as_object();
            EXPECT_EQ(a["this_dc"].as_int(), 2);
            EXPECT_EQ(b["this_dc"].as_int(), 2);
        }
        EXPECT_EQ(sb.server().push_update(2, tl::make("updatesTooLong")), 2u);
        asio::steady_timer t(io);
        for (int i = 0; i < 100 && (first_updates.empty() || second_updates.empty()); ++i) {
            t.expires_after(std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
        }
        // Both still answer on the connections they had.
        (void)co_await first.invoke(tl::make("help.getNearestDc"));
        (void)co_await second.invoke(tl::make("help.getNearestDc"));
        co_await first.stop();
        co_await second.stop();
    });
    EXPECT_EQ(first_updates, std::vector<std::string>{"updatesTooLong"});
    EXPECT_EQ(second_updates, std::vector<std::string>{"updatesTooLong"});
}
