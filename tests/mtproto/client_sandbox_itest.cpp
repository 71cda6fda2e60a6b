// Our client against the loopback sandbox over real sockets: every transport,
// code sign-in with a DC move, errors with Telegram's names, flood waits,
// time limits, cancellation, dropped connections, the older reply layout and
// the user recorded after a QR sign-in.
#include <gtest/gtest.h>
#include "base/process.h"
#include "control.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <filesystem>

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
namespace tr = mtproto::transport;
namespace fs = std::filesystem;

namespace {

// A client that starts on DC 1 has to be moved for this number: the restart test sees
// auth.sendCode refused there with PHONE_MIGRATE_2 and answered on DC 2.
constexpr const char* PHONE = "+79990000001";  // home DC 2, code 24680
constexpr const char* CODE = "24680";

// The api id and hash are repeated by hand in sign_in_by_code and export_login_token_request, so
// change them together. The ten-second limits apply to calls that pass no limit of their own; the
// unanswered-call test passes 300 ms instead.
ClientOptions options(int default_dc = 2) {
    ClientOptions o;
    o.api_id = 12345;
    o.api_hash = "0123456789abcdef0123456789abcdef";
    o.device_model = "itest";
    o.default_dc = default_dc;
    o.call_limit = std::chrono::seconds(10);
    o.connect_limit = std::chrono::seconds(10);
    return o;
}

fs::path temp_dir() {
    return sandbox_test::fresh_test_dir("client_itest");
}

// Code sign-in through the client's own invoke, as the account code does.

// NB: built outside the coroutine; GCC 12 miscompiles braced lists inside one.
Object login_token_update() {
    // One constructor sits inside another, so the update handler in the push test reports this as
    // updateShort/updateLoginToken.
    return tl::make("updateShort", {{"update", tl::make("updateLoginToken")}, {"date", 1765000000}});
}

// The QR test sends this same request twice: before the scan it yields a token, after the scan the
// finished sign-in.
Object export_login_token_request() {
    return tl::make("auth.exportLoginToken", {{"api_id", 12345},
                                              {"api_hash", "0123456789abcdef0123456789abcdef"},
                                              {"except_ids", tl::Value::Vector{}}});
}

// Turns the server's call log into strings such as "1:PHONE_MIGRATE_2" or "2:ok", the DC followed
// by the outcome. Tests compare the whole vector, so an extra resend, a missing call or a changed
// order fails just as a wrong outcome does.
std::vector<std::string> calls_of(sandbox::FaultBoard& faults, const std::string& method) {
    std::vector<std::string> out;
    for (const auto& c : faults.calls()) {
        if (c.method == method) out.push_back(std::to_string(c.dc) + ":" + c.outcome);
    }
    return out;
}

}  // namespace

TEST(ClientSandbox, HandshakeAndFirstCallOnEveryTransport) {
    RunningSandbox sb(sandbox_test::test_world());
    struct Case {
        const char* name;
        tr::Kind kind;
        bool obfuscated;
    };
    const Case cases[] = {
        {"abridged", tr::Kind::Abridged, false},
        {"intermediate", tr::Kind::Intermediate, false},
        {"padded intermediate", tr::Kind::PaddedIntermediate, false},
        {"obfuscated abridged", tr::Kind::Abridged, true},
        {"obfuscated intermediate", tr::Kind::Intermediate, true},
        {"obfuscated padded intermediate", tr::Kind::PaddedIntermediate, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh store per row forces a new key exchange over that row's transport. With a shared
        // store the later rows could reuse the key made by the first.
        auto store = std::make_shared<MemorySessionStore>();
        run_client([&](asio::io_context& io) -> asio::awaitable<void> {
            auto o = options();
            o.transport = {c.kind, c.obfuscated, nullptr};
            Client client(io.get_executor(), o, store, sb.endpoints());
            co_await client.connect();
            Object nearest = (co_await client.invoke(tl::make("help.getNearestDc"))).as_object();
            EXPECT_EQ(nearest["this_dc"].as_int(), 2);
            co_await client.stop();
        });
        // The checks below read what the coroutine left in the store, so they rely on run_client
        // returning only after the coroutine has ended.
        auto s = store->load_session();
        // This has to come before the indexing below, because operator[] on a missing DC would
        // quietly insert an empty key.
        ASSERT_TRUE(s.auth_keys.count(2));
        EXPECT_EQ(s.auth_keys[2].size(), 256u);
        // A key exchange and an anonymous call must not count as a sign-in.
        EXPECT_FALSE(s.signed_in());
        EXPECT_EQ(store->load_dc_addresses().size(), 2u) << "help.getConfig's DC options are kept";
    }
}

TEST(ClientSandbox, CodeSignInFollowsThePhoneMigrationAndSurvivesARestart) {
    RunningSandbox sb(sandbox_test::test_world());
    auto dir = temp_dir();
    auto path = session_file_path(dir, "session_account_1");
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(/*default_dc=*/1), std::make_shared<SessionFile>(path),
                      sb.endpoints());
        co_await sandbox_test::sign_in_by_code(client);
        EXPECT_TRUE(client.signed_in());
        EXPECT_EQ(client.home_dc(), 2);
        co_await client.stop();
    });
    EXPECT_EQ(calls_of(sb.faults(), "auth.sendCode"),
              (std::vector<std::string>{"1:PHONE_MIGRATE_2", "2:ok"}));
    StoredSession stored = SessionFile(path).load_session();
    EXPECT_EQ(stored.user_id, 5001);
    EXPECT_EQ(stored.home_dc, 2);

    // A new process: the stored key and user work without signing in again.
    sb.faults().clear_calls();
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(1), std::make_shared<SessionFile>(path), sb.endpoints());
        Object me = co_await get_self(client);
        EXPECT_EQ(me["id"].as_long(), 5001);
        co_await client.stop();
    });
    EXPECT_EQ(calls_of(sb.faults(), "users.getUsers"), (std::vector<std::string>{"2:ok"}));
    fs::remove_all(dir);
}

// No sign-in helper is called here. The client has to notice auth.loginTokenSuccess in the reply
// to an ordinary invoke and record its user from it, in memory and in the file.
TEST(ClientSandbox, QrSignInRecordsTheUserLikeACodeSignIn) {
    RunningSandbox sb(sandbox_test::test_world());
    auto dir = temp_dir();
    auto path = session_file_path(dir, "session_account_1");
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(2), std::make_shared<SessionFile>(path), sb.endpoints());
        Object token = (co_await client.invoke(export_login_token_request())).as_object();
        EXPECT_EQ(token.name(), "auth.loginToken");
        // Plays the part of another device that accepts the token for user 5001. It must come
        // between the two exports, since the scan is what turns the second reply into a success.
        EXPECT_EQ(sb.server().scan_login_token(token["token"].as_string(), 5001), 1u);
        Object done = (co_await client.invoke(export_login_token_request())).as_object();
        EXPECT_EQ(done.name(), "auth.loginTokenSuccess");
        EXPECT_TRUE(client.signed_in());
        co_await client.stop();
    });
    // A new SessionFile is opened so that the id is read from disk and not from the client's
    // memory.
    EXPECT_EQ(SessionFile(path).load_session().user_id, 5001);
    fs::remove_all(dir);
}

TEST(ClientSandbox, ErrorsCarryTelegramNamesAndFloodWaitIsNotSleptOn) {
    RunningSandbox sb(sandbox_test::test_world());
    sb.faults().add(
        sandbox::fault_from_json({{"method", "contacts.search"}, {"after", 1}, {"error", "FLOOD_WAIT_7"}}));
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(), std::make_shared<MemorySessionStore>(), sb.endpoints());
        co_await sandbox_test::sign_in_by_code(client);
        Object found = sandbox_test::tree_of(co_await search_contacts(client, "психолог", 10));
        EXPECT_EQ(found["chats"].as_vector().size(), 2u);
        auto started = std::chrono::steady_clock::now();
        try {
            (void)co_await search_contacts(client, "психолог", 10);
            ADD_FAILURE() << "the second search must meet the flood wait";
        } catch (const RpcError& e) {
            EXPECT_EQ(e.name(), "FLOOD_WAIT_7");
            EXPECT_EQ(e.code(), 420);
            EXPECT_EQ(e.wait_seconds(), 7);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5))
            << "callers decide on waits";

        std::string private_error;
        try {
            (void)co_await lookup_chat(client, "@closed_club");
        } catch (const RpcError& e) {
            private_error = e.name();
        }
        EXPECT_EQ(private_error, "CHANNEL_PRIVATE");

        ChatInfo info = co_await lookup_chat(client, "@psy_online");
        EXPECT_EQ(info.pinned_text, "Закреплённый пост: расписание консультаций");
        // Peers of every reply land in the store with their access hashes.
        auto coach = client.peers().find_peer(PeerKind::channel, 1003);
        EXPECT_TRUE(coach);
        if (coach) {
            EXPECT_NE(coach->access_hash, 0);
        }
        co_await client.stop();
    });
}

TEST(ClientSandbox, UnansweredCallEndsAtItsLimitAndCancellationEndsAWait) {
    RunningSandbox sb(sandbox_test::test_world());
    sb.faults().add(
        sandbox::fault_from_json({{"method", "help.getNearestDc"}, {"action", "no_answer"}, {"times", 0}}));
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(), std::make_shared<MemorySessionStore>(), sb.endpoints());
        co_await client.connect();
        auto started = std::chrono::steady_clock::now();
        bool timed_out = false;
        try {
            (void)co_await client.invoke(tl::make("help.getNearestDc"), std::chrono::milliseconds(300));
        } catch (const TimeoutError&) {
            timed_out = true;
        }
        EXPECT_TRUE(timed_out);
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_GE(took, std::chrono::milliseconds(250));
        EXPECT_LT(took, std::chrono::seconds(3));

        // A stop request cancels the task awaiting the call.
        asio::cancellation_signal stop;
        bool cancelled = false;
        bool finished = false;
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                try {
                    (void)co_await client.invoke(tl::make("help.getNearestDc"));
                } catch (const CancelledError&) {
                    cancelled = true;
                }
                finished = true;
            },
            asio::bind_cancellation_slot(stop.slot(), asio::detached));
        asio::steady_timer t(io, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::use_awaitable);
        stop.emit(asio::cancellation_type::terminal);
        t.expires_after(std::chrono::milliseconds(100));
        co_await t.async_wait(asio::use_awaitable);
        EXPECT_TRUE(finished);
        EXPECT_TRUE(cancelled);
        // The connection is still good for the next call.
        sb.faults().clear();
        Object nearest = (co_await client.invoke(tl::make("help.getNearestDc"))).as_object();
        EXPECT_EQ(nearest["this_dc"].as_int(), 2);
        co_await client.stop();
    });
}

TEST(ClientSandbox, CallDuringADroppedConnectionIsResentAndAnswered) {
    RunningSandbox sb(sandbox_test::test_world());
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(), std::make_shared<MemorySessionStore>(), sb.endpoints());
        co_await sandbox_test::sign_in_by_code(client);
        sb.faults().add(sandbox::fault_from_json({{"method", "contacts.search"}, {"action", "drop"}}));
        Object found = sandbox_test::tree_of(co_await search_contacts(client, "юрист", 5));
        EXPECT_EQ(found["chats"].as_vector().size(), 1u);
        co_await client.stop();
    });
    EXPECT_EQ(calls_of(sb.faults(), "contacts.search"), (std::vector<std::string>{"2:drop", "2:ok"}));
}

TEST(ClientSandbox, SignedInAccountMovesWithItsAuthorization) {
    RunningSandbox sb(sandbox_test::test_world());
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        auto store = std::make_shared<MemorySessionStore>();
        Client client(io.get_executor(), options(), store, sb.endpoints());
        co_await sandbox_test::sign_in_by_code(client);
        sb.faults().add(sandbox::fault_from_json(
            {{"method", "updates.getState"}, {"dc", 2}, {"error", "USER_MIGRATE_1"}}));
        Object state = (co_await client.invoke(tl::make("updates.getState"))).as_object();
        EXPECT_EQ(state.name(), "updates.state");
        EXPECT_EQ(client.home_dc(), 1);
        auto s = store->load_session();
        EXPECT_EQ(s.home_dc, 1);
        EXPECT_EQ(s.user_id, 5001);
        EXPECT_TRUE(s.auth_keys.count(1) && s.auth_keys.count(2));
        co_await client.stop();
    });
    EXPECT_EQ(calls_of(sb.faults(), "auth.exportAuthorization"), (std::vector<std::string>{"2:ok"}));
    EXPECT_EQ(calls_of(sb.faults(), "auth.importAuthorization"), (std::vector<std::string>{"1:ok"}));
    EXPECT_EQ(calls_of(sb.faults(), "updates.getState"),
              (std::vector<std::string>{"2:USER_MIGRATE_1", "1:ok"}));
}

TEST(ClientSandbox, HashtagSearchInTheOlderLayoutDecodes) {
    sandbox::World world = sandbox_test::test_world();
    world.older_layout_search = true;
    RunningSandbox sb(std::move(world));
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(), std::make_shared<MemorySessionStore>(), sb.endpoints());
        co_await sandbox_test::sign_in_by_code(client);
        Object r =
            sandbox_test::tree_of(co_await search_posts_by_hashtag(client, "психология", 0, Object(), 0, 10));
        EXPECT_EQ(r.id(), 0x762b263du);
        EXPECT_EQ(r["messages"].as_vector().size(), 3u);
        if (r["messages"].as_vector().size() != 3u) co_return;
        const Object& m = r["messages"].as_vector()[0].as_object();
        EXPECT_EQ(m.id(), 0x9815cec8u);
        EXPECT_EQ(m["message"].as_string(), "Новый эфир #психология");
        EXPECT_EQ(m["replies"].as_object()["channel_id"].as_long(), 1002);
        const Object& ch = r["chats"].as_vector()[0].as_object();
        EXPECT_EQ(ch.id(), 0xfe685355u);
        EXPECT_EQ(ch["access_hash"].as_long(), 7700000001);
        co_await client.stop();
    });
}

TEST(ClientSandbox, ServerPushedUpdatesReachTheRawUpdateHandler) {
    RunningSandbox sb(sandbox_test::test_world());
    // Declared outside run_client because the handler writes to it by reference for as long as the
    // client lives, and it is checked afterwards.
    std::vector<std::string> seen;
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(), std::make_shared<MemorySessionStore>(), sb.endpoints());
        // Registered before connect(), so that no update can arrive while there is no handler.
        client.on_update([&](const Object& u) {
            std::string name = u.name();
            if (name == "updateShort") name += "/" + u["update"].as_object().name();
            seen.push_back(name);
        });
        co_await client.connect();
        // The return value counts the connections reached: 1 on DC 2, where this client is
        // connected.
        EXPECT_EQ(sb.server().push_update(2, tl::make("updatesTooLong")), 1u);
        EXPECT_EQ(sb.server().push_update(1, tl::make("updatesTooLong")), 0u)
            << "nobody is connected to DC 1";
        EXPECT_EQ(sb.server().push_update(2, login_token_update()), 1u);
        asio::steady_timer t(io);
        // push_update can return before the client has read the update, so this polls for up to
        // 100 x 20 ms, about 2 seconds. If an update never comes, the loop ends and the comparison
        // below fails instead of hanging.
        for (int i = 0; i < 100 && seen.size() < 2; ++i) {
            t.expires_after(std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
        }
        co_await client.stop();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"updatesTooLong", "updateShort/updateLoginToken"}));
}

TEST(ClientSandbox, KeyUnknownToTheServerIsReplacedAndTheAccountSignedOut) {
    auto store = std::make_shared<MemorySessionStore>();
    {
        RunningSandbox first(sandbox_test::test_world());
        run_client([&](asio::io_context& io) -> asio::awaitable<void> {
            Client client(io.get_executor(), options(), store, first.endpoints());
            co_await sandbox_test::sign_in_by_code(client);
            co_await client.stop();
        });
    }
    auto old_key = store->load_session().auth_keys.at(2);
    ASSERT_TRUE(store->load_session().signed_in());
    // Another server: it has never seen our key and answers -404.
    RunningSandbox second(sandbox_test::test_world());
    std::optional<std::int32_t> transport_code;
    std::string then;
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(), store, second.endpoints());
        try {
            (void)co_await get_self(client);
        } catch (const TransportError& e) {
            transport_code = e.code();
        }
        EXPECT_FALSE(client.signed_in());
        try {
            (void)co_await get_self(client);
        } catch (const RpcError& e) {
            then = e.name();
        }
        co_await client.stop();
    });
    EXPECT_EQ(transport_code, -404);
    EXPECT_EQ(then, "AUTH_KEY_UNREGISTERED") << "a new key works but is not signed in";
    auto s = store->load_session();
    EXPECT_FALSE(s.signed_in());
    ASSERT_TRUE(s.auth_keys.count(2));
    EXPECT_NE(s.auth_keys.at(2), old_key);
}
