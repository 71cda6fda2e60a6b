// Our client against a misbehaving network or server: each case injects one
// fault through the sandbox (or a scripted DC) and checks that the client
// recovers the way it should, and does not give up more than it must.
#include <gtest/gtest.h>
#include "base/process.h"
#include "control.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <thread>

#include "mtproto/client.h"
#include "mtproto/errors.h"
#include "mtproto/reads.h"
#include "mtproto/session_file/session_file.h"
#include "mtproto/tl/codec.h"
#include "sandbox_direct.h"
#include "sandbox_running.h"

using namespace mtproto;
using mtproto::tl::Object;
using sandbox_test::run_client;
using sandbox_test::RunningSandbox;
namespace fs = std::filesystem;

namespace {

constexpr const char* PHONE = "+79990000001";  // home DC 2, code 24680

ClientOptions options() {
    return sandbox_test::itest_client_options();
}

// Pings often enough that a dead connection shows within a test's patience.
ClientOptions quick_pings() {
    ClientOptions o = options();
    o.ping_interval = std::chrono::milliseconds(150);
    o.pong_limit = std::chrono::milliseconds(300);
    return o;
}

sandbox::Fault fault(const std::string& method, const std::string& action, const std::string& error = "") {
    base::Json j{{"method", method}, {"action", action}};
    if (!error.empty()) j["error"] = error;
    return sandbox::fault_from_json(j);
}

// Renders each logged call as DC and outcome, in log order: a call answered normally by DC 2
// becomes "2:ok". Comparing whole lists therefore also catches a retry too many or one on the
// wrong DC.
std::vector<std::string> calls_of(sandbox::FaultBoard& faults, const std::string& method) {
    std::vector<std::string> out;
    for (const auto& c : faults.calls()) {
        if (c.method == method) out.push_back(std::to_string(c.dc) + ":" + c.outcome);
    }
    return out;
}

// A DC that accepts, reads what the client sends first and closes: a server
// going away in the middle of the key exchange.
class ClosingDc {
  public:
    ClosingDc() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        // The accept has to be queued before the thread starts, or io_.run() could find no work
        // and return at once.
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // serve() loops without end, so a join without the stop would hang. The thread has to be gone
    // before the members it uses are destroyed.
    ~ClosingDc() {
        io_.stop();
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int accepted() const { return accepted_; }

  private:
    asio::awaitable<void> serve() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
            ++accepted_;
            std::array<char, 256> buf{};
            std::error_code ec;
            // A read error goes into ec and is ignored, so a client that leaves early doesn't end
            // the accept loop.
            co_await socket.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            socket.close(ec);
        }
    }
    // The acceptor is built from io_, so io_ must be declared first. The thread is started in the
    // constructor's body, when all members are ready.
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    // Written by the server thread and read by the test's, hence atomic.
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

}  // namespace

TEST(ClientFaults, KeyExchangeCutByTheServerIsRetriedAtOnce) {
    RunningSandbox sb(sandbox_test::test_world());
    ClosingDc closing;
    auto endpoints = sb.endpoints();
    // Only the port of DC 2 is swapped, in a local copy; the host stays the sandbox's.
    endpoints.dcs[2].port = closing.port();
    bool timed_out = false;
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        auto o = options();
        o.call_limit = std::chrono::milliseconds(2000);
        // The empty session store holds no key, so connecting has to begin with a key exchange.
        Client client(io.get_executor(), o, std::make_shared<MemorySessionStore>(), endpoints);
        try {
            co_await client.connect();
        } catch (const TimeoutError&) {
            timed_out = true;
        }
        // co_await isn't allowed inside a catch handler, so the handler only sets a flag and the
        // client is stopped here on either path.
        co_await client.stop();
    });
    EXPECT_TRUE(timed_out);
    // Pauses of 50, 250 and 1000 ms fit four attempts in two seconds; waiting
    // out the exchange's own limit (10 s) would fit one.
    EXPECT_GE(closing.accepted(), 4);
}

TEST(ClientFaults, OneMinus404KeepsTheKeyAndTheSignIn) {
    RunningSandbox sb(sandbox_test::test_world());
    auto store = std::make_shared<MemorySessionStore>();
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(), store, sb.endpoints());
        co_await sandbox_test::sign_in_by_code(client);
        const auto key = store->load_session().auth_keys.at(2);
        sb.faults().add(fault("users.getUsers", "transport_error"));
        Object me = co_await get_self(client);
        EXPECT_EQ(me["id"].as_long(), 5001);
        EXPECT_TRUE(client.signed_in());
        EXPECT_EQ(store->load_session().auth_keys.at(2), key);
        EXPECT_EQ(store->load_session().user_id, 5001);

        // Telegram saying so in words is what ends the sign-in; the key stays.
        sb.faults().add(fault("users.getUsers", "error", "AUTH_KEY_UNREGISTERED"));
        std::string refused;
        try {
            (void)co_await get_self(client);
        } catch (const RpcError& e) {
            refused = e.name();
        }
        EXPECT_EQ(refused, "AUTH_KEY_UNREGISTERED");
        EXPECT_FALSE(client.signed_in());
        EXPECT_FALSE(store->load_session().user_id.has_value());
        EXPECT_EQ(store->load_session().auth_keys.at(2), key);
        co_await client.stop();
    });
    EXPECT_EQ(calls_of(sb.faults(), "users.getUsers"),
              (std::vector<std::string>{"2:transport_error", "2:ok", "2:AUTH_KEY_UNREGISTERED"}));
}

TEST(ClientFaults, InitConnectionCountsOnlyOnceAnswered) {
    RunningSandbox sb(sandbox_test::test_world());
    // The first call of the session never reaches the server.
    sb.faults().add(fault("help.getConfig", "silence"));
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        // The caller gives up before the dead connection is noticed.
        auto o = quick_pings();
        // The call below gives up after 800 ms, well before this limit. With the 300 ms from
        // quick_pings the connection could be replaced and the call answered in time, and nothing
        // would be left to test.
        o.pong_limit = std::chrono::milliseconds(1500);
        Client client(io.get_executor(), o, std::make_shared<MemorySessionStore>(), sb.endpoints());
        bool timed_out = false;
        try {
            (void)co_await client.invoke(tl::make("help.getConfig"), std::chrono::milliseconds(800));
        } catch (const TimeoutError&) {
            timed_out = true;
        }
        EXPECT_TRUE(timed_out);
        // One entry shows that the call wasn't sent again before it timed out.
        EXPECT_EQ(calls_of(sb.faults(), "help.getConfig"), (std::vector<std::string>{"2:silence"}));
        // The first call was never answered, so the client can't count the session as initialised
        // and this call has to carry the initialisation again.
        Object nearest = (co_await client.invoke(tl::make("help.getNearestDc"))).as_object();
        EXPECT_EQ(nearest["this_dc"].as_int(), 2);

        // A server that wants the initialisation again gets it.
        sb.faults().add(fault("help.getNearestDc", "error", "CONNECTION_NOT_INITED"));
        // The error isn't passed on: the client initialises again and repeats the call, which adds
        // two entries to the log, the error and then ok.
        nearest = (co_await client.invoke(tl::make("help.getNearestDc"))).as_object();
        EXPECT_EQ(nearest["this_dc"].as_int(), 2);
        co_await client.stop();
    });
    EXPECT_EQ(calls_of(sb.faults(), "help.getNearestDc"),
              (std::vector<std::string>{"2:ok", "2:CONNECTION_NOT_INITED", "2:ok"}));
}

TEST(ClientFaults, DeadOrLyingConnectionIsReplacedAndTheCallAnswered) {
    struct Case {
        const char* action;
        // Spelled the way calls_of renders it, DC first.
        const char* outcome;
    };
    // silence: the connection stays open and nothing comes back, pongs
    // included. corrupt: the answer fails the msg_key check.
    const Case cases[] = {{"silence", "2:silence"}, {"corrupt", "2:corrupt"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // A new sandbox per case starts with an empty call log and no faults left over.
        RunningSandbox sb(sandbox_test::test_world());
        run_client([&](asio::io_context& io) -> asio::awaitable<void> {
            Client client(io.get_executor(), quick_pings(), std::make_shared<MemorySessionStore>(),
                          sb.endpoints());
            // Connecting first puts the fault on a connection that already works, and keeps the
            // key exchange out of the time measured below.
            co_await client.connect();
            sb.faults().add(fault("help.getNearestDc", c.action));
            auto started = std::chrono::steady_clock::now();
            Object nearest =
                (co_await client.invoke(tl::make("help.getNearestDc"), std::chrono::seconds(5))).as_object();
            EXPECT_EQ(nearest["this_dc"].as_int(), 2);
            // Three seconds is less than the call's own five, so an answer that only just beat the
            // call limit would still fail.
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
            co_await client.stop();
        });
        EXPECT_EQ(calls_of(sb.faults(), "help.getNearestDc"), (std::vector<std::string>{c.outcome, "2:ok"}));
    }
}

TEST(ClientFaults, RestartIsNotBouncedForItsSalt) {
    RunningSandbox sb(sandbox_test::test_world());
    auto dir = fs::temp_directory_path() / ("client_faults_" + std::to_string(base::current_process_id()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto path = session_file_path(dir, "session_account_1");
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(), std::make_shared<SessionFile>(path), sb.endpoints());
        co_await sandbox_test::sign_in_by_code(client);
        (void)co_await get_self(client);
        co_await client.stop();
    });
    StoredSession stored = SessionFile(path).load_session();
    ASSERT_TRUE(stored.server_state.count(2));
    EXPECT_NE(stored.server_state[2].server_salt, 0);
    EXPECT_TRUE(stored.server_state[2].time_offset.has_value());
    EXPECT_FALSE(stored.server_state[2].future_salts.empty()) << "salts for the hours ahead are kept too";

    sb.faults().clear_calls();
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(), std::make_shared<SessionFile>(path), sb.endpoints());
        co_await client.connect();
        Object me = co_await get_self(client);
        EXPECT_EQ(me["id"].as_long(), 5001);
        co_await client.stop();
    });
    const int bounced = sb.faults().salt_bounces();
    EXPECT_EQ(bounced, 0);
    std::cout << "one start of a signed-in client: " << sb.faults().calls().size() << " calls, " << bounced
              << " bounced for the salt\n";
    fs::remove_all(dir);
}
