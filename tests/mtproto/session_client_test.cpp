#include "mtproto/session/client_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "mtproto/crypto/kdf.h"
#include "mtproto/net/ping_plan.h"
#include "mtproto/session/message_crypto.h"
#include "mtproto/session/server_session.h"
#include "mtproto/support/wire_support.h"
#include "mtproto/tl/wire.h"

namespace {

using mtproto::session::ClientSession;
using mtproto::session::RequestId;
using mtproto::session::ServerQuery;
using mtproto::session::ServerSession;
using mtproto::session::SessionEvent;
using mtproto::session::TimePoint;
using Kind = mtproto::session::SessionEvent::Kind;

// Both sides start with this salt, so the first packet is accepted unless a test changes the salt
// or the clock.
constexpr std::int64_t SALT = 0x1122334455667788;

// The smallest useful body: a constructor id and one int. The same shape serves as query, answer
// and update, and the int tells which one came back.
std::string query(std::uint32_t id, std::int32_t arg) {
    mtproto::tl::Writer w;
    w.u32(id);
    w.i32(arg);
    return w.take();
}

// A client and a server session over one key, joined in memory. Each side has
// its own clock: `skew` is how far the server's runs ahead of the client's.
struct Pair {
    // `skew` is the real difference between the clocks and `client_offset` what the client
    // believes it to be. An empty offset means the client knows that it does not know.
    explicit Pair(std::chrono::seconds skew = std::chrono::seconds(0),
                  std::optional<std::chrono::seconds> client_offset = std::chrono::seconds(0))
        : key(make_key()),
          client({key, SALT, client_offset, {}}, client_random),
          server(key, SALT, server_random),
          client_now(TimePoint(std::chrono::seconds(1'800'000'000))),
          server_now(client_now + skew) {}

    // The seed is fixed, so each Pair gets the same 256-byte key and a failure can be repeated.
    static std::string make_key() {
        wire_test::SeededBytes r(99);
        std::string k(256, '\0');
        r.fill(std::span(reinterpret_cast<std::uint8_t*>(k.data()), k.size()));
        return k;
    }

    // Hands over everything the client has to send and returns the queries that got through. A
    // query refused for a stale salt still counts as an accepted packet here; it is just missing
    // from the result.
    std::vector<ServerQuery> to_server() {
        std::vector<ServerQuery> q;
        for (auto& p : client.flush(client_now)) {
            ++client_packets;
            EXPECT_TRUE(server.on_packet(p, server_now, q));
        }
        return q;
    }
    // Unlike the other direction, the client's verdict on a packet is not checked here; tests that
    // care about it call on_packet themselves.
    std::vector<SessionEvent> to_client() {
        std::vector<SessionEvent> e;
        for (auto& p : server.flush(server_now)) {
            last_server_packet = p;
            client.on_packet(p, client_now, e);
        }
        return e;
    }
    // Rounds of traffic until the server has seen `want` queries (answering
    // each with its argument + 1000) and the client has their answers.
    std::vector<SessionEvent> converse(int rounds = 6) {
        std::vector<SessionEvent> all;
        // Runs the given number of rounds with no early stop. A refused query takes one round to
        // be bounced and another to be resent and answered, so six leave room to spare.
        for (int i = 0; i < rounds; ++i) {
            for (auto& q : to_server()) {
                queries.push_back(q);
                mtproto::tl::Reader r(q.body);
                // Skips the constructor id to reach the argument: a query with argument 2 is
                // answered with 1002.
                r.u32();
                server.reply(q.msg_id, query(0xabcdef01, r.i32() + 1000));
            }
            for (auto& e : to_client()) all.push_back(e);
        }
        return all;
    }

    // Order matters from here on: the sessions take the random sources and the key when they are
    // built, and server_now is computed from client_now.
    wire_test::SeededBytes client_random{11};
    wire_test::SeededBytes server_random{12};
    std::string key;
    ClientSession client;
    ServerSession server;
    TimePoint client_now;
    TimePoint server_now;
    std::vector<ServerQuery> queries;
    std::vector<std::uint8_t> last_server_packet;
    int client_packets = 0;
};

// Keeps the original order. Events of other kinds, such as the new-session notice, often arrive in
// the same batch.
std::vector<SessionEvent> of_kind(const std::vector<SessionEvent>& events, Kind k) {
    std::vector<SessionEvent> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out),
                 [&](const auto& e) { return e.kind == k; });
    return out;
}

TEST(ClientSession, QueriesInOneContainerGetTheirOwnResults) {
    Pair s;
    std::vector<RequestId> ids;
    // The position in `ids` equals the query's argument, which is how each answer is checked
    // against its request below.
    for (int i = 0; i < 5; ++i) ids.push_back(s.client.send(query(0x11111111, i)));
    auto packets = s.client.flush(s.client_now);
    ASSERT_EQ(packets.size(), 1u);  // one container
    std::vector<ServerQuery> q;
    ASSERT_TRUE(s.server.on_packet(packets[0], s.server_now, q));
    ASSERT_EQ(q.size(), 5u);
    // Answer out of order, one of them gzip_packed, one an error.
    s.server.reply(q[3].msg_id, query(0xabcdef01, 3), true);
    s.server.reply(q[0].msg_id, query(0xabcdef01, 0));
    s.server.reply_error(q[1].msg_id, 420, "FLOOD_WAIT_7");
    s.server.reply(q[4].msg_id, query(0xabcdef01, 4));
    s.server.reply(q[2].msg_id, query(0xabcdef01, 2));
    const auto events = s.to_client();
    EXPECT_EQ(of_kind(events, Kind::NewSession).size(), 1u);
    const auto results = of_kind(events, Kind::Result);
    ASSERT_EQ(results.size(), 4u);
    for (const auto& r : results) {
        // An id that is not found gives 5, an argument that no answer carries, so a stray result
        // fails the comparison.
        const auto at = std::find(ids.begin(), ids.end(), r.request) - ids.begin();
        EXPECT_EQ(r.body, query(0xabcdef01, static_cast<std::int32_t>(at)));
    }
    const auto errors = of_kind(events, Kind::RpcError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].request, ids[1]);
    EXPECT_EQ(errors[0].code, 420);
    EXPECT_EQ(errors[0].message, "FLOOD_WAIT_7");
    EXPECT_EQ(s.client.unanswered(), 0u);

    // The client acknowledges every content-related server message.
    EXPECT_TRUE(s.client.has_output());
    // Acknowledgements wait for the client's next flush, so one more trip is needed before the
    // server can count them.
    s.to_server();
    // At least six: the five answers and the new-session notice.
    EXPECT_GE(s.server.acked_by_client().size(), 6u);
}

TEST(ClientSession, ResendsAfterBadServerSalt) {
    Pair s;
    s.client.send(query(0x22222222, 1));
    s.converse(1);  // establishes the session
    // Only the server changes its salt, so the client's next query still carries the old one and
    // is bounced.
    s.server.set_salt(0x0102030405060708);
    const RequestId id = s.client.send(query(0x22222222, 2));
    const auto events = s.converse();
    const auto results = of_kind(events, Kind::Result);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].request, id);
    EXPECT_EQ(results[0].body, query(0xabcdef01, 1002));
    // The client took the new salt from the refusal itself; nothing else told it.
    EXPECT_EQ(s.client.server_salt(), 0x0102030405060708);
    // The refused copy never reached the server as a query.
    EXPECT_EQ(s.queries.size(), 2u);
}

TEST(ClientSession, CorrectsItsClockFromTheServer) {
    struct Case {
        const char* name;
        std::chrono::seconds skew;  // server clock minus client clock
    };
    const Case cases[] = {
        {"client behind: msg_id too low (16)", std::chrono::seconds(1000)},
        {"client ahead: msg_id too high (17)", std::chrono::seconds(-1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The client believes its clock is right.
        Pair s(c.skew, std::chrono::seconds(0));
        // The first msg_id is off by 1000 s, well outside the 300 s back and 30 s ahead that
        // MTProto allows. The answer can therefore only belong to a copy resent with a corrected
        // clock.
        const RequestId id = s.client.send(query(0x33333333, 7));
        const auto events = s.converse();
        const auto results = of_kind(events, Kind::Result);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].request, id);
        ASSERT_TRUE(s.client.time_offset());
        // The offset is kept in whole seconds, hence the tolerance of one.
        EXPECT_NEAR(static_cast<double>(s.client.time_offset()->count()), static_cast<double>(c.skew.count()),
                    1.0);
    }
}

TEST(ClientSession, LearnsTheClockOffsetWhenUnknown) {
    Pair s(std::chrono::seconds(5000), std::nullopt);
    // A ping is enough to learn the time, so no real query has to be risked with an unknown clock.
    s.client.ping(77);
    const auto events = s.converse();
    // Whatever the server needed first, a pong arrives and the offset is known.
    const auto pongs = of_kind(events, Kind::Pong);
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0].ping_id, 77);
    ASSERT_TRUE(s.client.time_offset());
    EXPECT_NEAR(static_cast<double>(s.client.time_offset()->count()), 5000.0, 1.0);
}

TEST(ClientSession, RefusedMessageFailsItsRequest) {
    Pair s;
    s.client.send(query(0x44444444, 1));
    // Gets the new-session notice out of the way, so that the refusal is the single event counted
    // at the end.
    s.converse(1);
    const RequestId id = s.client.send(query(0x44444444, 2));
    // The packet is never given to the server; the test answers in its place.
    auto packets = s.client.flush(s.client_now);
    ASSERT_EQ(packets.size(), 1u);
    // What the server decrypts tells us the msg_id; answer it with code 35.
    const auto plain = mtproto::session::decrypt_message(
        s.key, mtproto::crypto::auth_key_id(s.key), mtproto::crypto::Direction::ClientToServer, packets[0]);
    ASSERT_TRUE(plain);
    mtproto::tl::Writer w;
    // The refusal names the message by its msg_id and seq_no and then gives the code. The client
    // finds the request by that msg_id.
    w.u32(0xa7eff811);
    w.i64(plain->msg_id);
    w.i32(plain->seq_no);
    w.i32(35);
    // Setting the low bit makes the msg_id odd, as a server's must be; an even one would be
    // dropped. The even seq_no marks a message that needs no acknowledgement.
    mtproto::session::PlainMessage m{SALT, s.client.session_id(),
                                     mtproto::session::msg_id_at(s.client_now) | 1, 2, w.take()};
    wire_test::SeededBytes r(5);
    const auto sealed =
        mtproto::session::encrypt_message(s.key, mtproto::crypto::Direction::ServerToClient, m, r);
    std::vector<SessionEvent> events;
    s.client.on_packet(sealed.packet, s.client_now, events);
    ASSERT_EQ(events.size(), 1u);
    // A wrong salt or clock is cured by resending, but this code ends the request and is passed on
    // to the caller.
    EXPECT_EQ(events[0].kind, Kind::Failed);
    EXPECT_EQ(events[0].request, id);
    EXPECT_EQ(events[0].code, 35);
    EXPECT_EQ(s.client.unanswered(), 0u);
}

TEST(ClientSession, DropsServerMessagesFailingAnyCheck) {
    Pair s;
    s.client.send(query(0x55555555, 1));
    s.converse(1);
    const RequestId id = s.client.send(query(0x55555555, 2));
    // The server has seen the query but does not answer it, so the request stays open for the
    // packets made below.
    auto q = s.to_server();
    ASSERT_EQ(q.size(), 1u);

    // A valid answer, then variations of it that must each be dropped.
    mtproto::tl::Writer w;
    w.u32(0xf35c6d01);
    // The answer is tied to its request by the msg_id the query was really sent under, which is
    // why it is read from the server side.
    w.i64(q[0].msg_id);
    w.raw(query(0xabcdef01, 1));
    const std::string answer = w.take();
    const std::int64_t now_id = mtproto::session::msg_id_at(s.client_now);
    struct Case {
        const char* name;
        std::int64_t session_id;
        std::int64_t msg_id;
        mtproto::crypto::Direction x;
    };
    const std::int64_t sid = s.client.session_id();
    constexpr auto S2C = mtproto::crypto::Direction::ServerToClient;
    constexpr auto C2S = mtproto::crypto::Direction::ClientToServer;
    // Each row breaks one rule. Clearing the low two bits and adding 8 gives a multiple of 4,
    // which is even yet still fresh; 301 s and 31 s are one second past the limits of 300 s back
    // and 30 s ahead.
    const Case cases[] = {
        {"another session", sid + 1, now_id | 1, S2C},
        {"even msg_id", sid, (now_id & ~3LL) + 8, S2C},
        {"client-to-server keys", sid, now_id | 1, C2S},
        {"301 s old", sid, mtproto::session::msg_id_at(s.client_now - std::chrono::seconds(301)) | 1, S2C},
        {"31 s ahead", sid, mtproto::session::msg_id_at(s.client_now + std::chrono::seconds(31)) | 1, S2C},
    };
    wire_test::SeededBytes r(6);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mtproto::session::PlainMessage m{SALT, c.session_id, c.msg_id, 1, answer};
        std::vector<SessionEvent> events;
        EXPECT_FALSE(s.client.on_packet(mtproto::session::encrypt_message(s.key, c.x, m, r).packet,
                                        s.client_now, events))
            << "the connection is not to be trusted";
        // Nothing may reach the caller, and the request must stay open, or the good answer below
        // would find nothing to match.
        EXPECT_TRUE(events.empty());
    }
    // The genuine answer is taken.
    mtproto::session::PlainMessage good{SALT, sid, now_id | 1, 1, answer};
    // This answer reuses the msg_id of two dropped rows. It is accepted only if a dropped message
    // is not remembered as seen.
    std::vector<SessionEvent> events;
    s.client.on_packet(mtproto::session::encrypt_message(s.key, S2C, good, r).packet, s.client_now, events);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].request, id);
    // An update is taken once; its replay is dropped.
    mtproto::session::PlainMessage update{SALT, sid, (now_id | 3) + 4, 3, query(0x74ae4240, 1)};
    // Its msg_id, (now_id | 3) + 4, stays odd and differs from the answer's, so the first delivery
    // is not mistaken for a replay.
    const auto packet = mtproto::session::encrypt_message(s.key, S2C, update, r).packet;
    s.client.on_packet(packet, s.client_now, events);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, Kind::Update);
    EXPECT_TRUE(s.client.on_packet(packet, s.client_now, events)) << "a replay is ignored, not a fault";
    // The count is unchanged, so the replay produced no second update.
    EXPECT_EQ(events.size(), 2u);
}

TEST(ClientSession, NestedContainerIsRefusedWhole) {
    Pair s;
    s.client.send(query(0x55555555, 1));
    s.converse(1);
    const RequestId id = s.client.send(query(0x55555555, 2));
    auto q = s.to_server();
    ASSERT_EQ(q.size(), 1u);
    // An odd start, and the steps of 4 used below keep every id odd.
    const std::int64_t base = mtproto::session::msg_id_at(s.client_now) | 1;
    // Writes one container entry: msg_id, seq_no, body length in bytes, then the body.
    auto item = [](mtproto::tl::Writer& w, std::int64_t msg_id, const std::string& body) {
        w.i64(msg_id);
        w.i32(1);
        w.u32(static_cast<std::uint32_t>(body.size()));
        w.raw(body);
    };
    mtproto::tl::Writer answer;
    answer.u32(0xf35c6d01);
    answer.i64(q[0].msg_id);
    answer.raw(query(0xabcdef01, 1));
    mtproto::tl::Writer inner;
    inner.u32(0x73f1f8dc);
    inner.u32(1);
    item(inner, base + 4, query(0x74ae4240, 1));
    mtproto::tl::Writer outer;
    // The outer container holds two entries. Its own msg_id, base + 16, is above all those inside,
    // as MTProto requires, so the nesting is the one thing wrong with it.
    outer.u32(0x73f1f8dc);
    outer.u32(2);
    item(outer, base + 8, answer.take());  // a good answer beside the nested container
    item(outer, base + 12, inner.take());
    mtproto::session::PlainMessage m{SALT, s.client.session_id(), base + 16, 2, outer.take()};
    wire_test::SeededBytes r(8);
    std::vector<SessionEvent> events;
    EXPECT_FALSE(s.client.on_packet(
        mtproto::session::encrypt_message(s.key, mtproto::crypto::Direction::ServerToClient, m, r).packet,
        s.client_now, events));
    EXPECT_TRUE(events.empty()) << "nothing of a malformed container is used";
    // The good answer sat in front of the nested container, so this also shows that entries are
    // not applied one by one while the container is being read.
    EXPECT_EQ(s.client.unanswered(), 1u);
    // The request is still waiting and takes its answer when it comes properly.
    s.server.reply(q[0].msg_id, query(0xabcdef01, 1));
    const auto results = of_kind(s.to_client(), Kind::Result);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].request, id);
}

TEST(ClientSession, ResendsUnansweredAfterReconnect) {
    Pair s;
    const RequestId id = s.client.send(query(0x66666666, 4));
    s.client.ping(9);
    // The packets are thrown away, so the server has seen neither the query nor the ping.
    s.client.flush(s.client_now);  // lost with the connection
    s.client.resend_unanswered();
    // The query goes out again; the ping belonged to the lost connection.
    EXPECT_EQ(s.client.unanswered(), 1u);
    // The session and key are the same as before; the query simply travels again and is answered
    // under its first request id.
    const auto events = s.converse();
    const auto results = of_kind(events, Kind::Result);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].request, id);
}

TEST(ClientSession, ForgottenRequestsYieldNoEvent) {
    Pair s;
    const RequestId id = s.client.send(query(0x77777777, 1));
    // The query reaches the server before it is forgotten, so a real answer does come back and has
    // to be swallowed.
    auto q = s.to_server();
    s.client.forget(id);
    s.server.reply(q[0].msg_id, query(0xabcdef01, 1));
    const auto events = s.to_client();
    // Results alone are checked, because this first exchange also brings the new-session notice.
    EXPECT_TRUE(of_kind(events, Kind::Result).empty());
}

TEST(ClientSession, PassesUpdatesAndHandlesServiceMessages) {
    Pair s;
    s.client.send(query(0x88888888, 1));
    s.converse(1);
    s.to_server();  // acknowledgements of what came so far

    // An update, gzip_packed at the top level as big ones come, is handed out
    // raw; the client acknowledges it.
    const std::string update = query(0x74ae4240, 5);
    mtproto::tl::Writer packed;
    // The wrapper is a constructor id followed by the compressed update as a TL byte string. The
    // client must unpack it and hand out the inner body.
    packed.u32(0x3072cfa1);
    packed.bytes(mtproto::session::gzip(update));
    // The same bodies are pushed twice but as separate messages, so both are delivered; replays
    // are judged by msg_id, not by content.
    s.server.push(update);
    s.server.push(packed.take());
    auto events = s.to_client();
    const auto updates = of_kind(events, Kind::Update);
    ASSERT_EQ(updates.size(), 2u);
    EXPECT_EQ(updates[0].body, update);
    EXPECT_EQ(updates[1].body, update);
    const auto acked_before = s.server.acked_by_client().size();
    s.to_server();
    // Exactly two more, one for each update. This holds because earlier acknowledgements were
    // flushed before the updates were pushed.
    EXPECT_EQ(s.server.acked_by_client().size(), acked_before + 2);

    // future_salts: each announced salt takes over once it becomes valid.
    s.client.get_future_salts(3);
    s.converse(1);
    // The request for salts counts as unanswered until its reply comes, so zero shows that it was
    // matched.
    EXPECT_EQ(s.client.unanswered(), 0u);
    const std::int64_t salt_before = s.client.server_salt();
    // Both clocks move together, so the skew stays at zero and the salt alone is put to the test.
    s.client_now += std::chrono::seconds(1801);
    s.server_now += std::chrono::seconds(1801);
    s.client.ping(1);
    // The session has no clock of its own and learns the time from this argument. The ping gives
    // it something to send, and the salt is checked after the flush for that reason.
    s.client.flush(s.client_now);
    EXPECT_NE(s.client.server_salt(), salt_before);
}

TEST(ClientSession, StoredFutureSaltServesANewStartWithoutABounce) {
    Pair s;
    s.client.get_future_salts(4);
    s.converse(1);
    // Kept here because it plays the part of the salts written to storage before the restart.
    const auto announced = s.client.future_salts();
    ASSERT_EQ(announced.size(), 4u);
    // A new start an hour later: the stored current salt has gone stale, but
    // the salt announced for this hour is known.
    const auto later = std::chrono::seconds(3600 + 60);
    // SALT - 1 is a value this server was never given, so a client that used the stored current
    // salt would be bounced.
    mtproto::session::SessionKey stored{s.key, SALT - 1, std::chrono::seconds(0), announced};
    wire_test::SeededBytes rnd(21);
    ClientSession restarted(stored, rnd);
    restarted.send(query(0x12121212, 1));
    std::vector<ServerQuery> q;
    // The hour is added in both calls and the Pair's own clocks stay put, so both sides agree on
    // the time.
    for (auto& p : restarted.flush(s.client_now + later))
        ASSERT_TRUE(s.server.on_packet(p, s.server_now + later, q));
    EXPECT_EQ(q.size(), 1u);
    // No bounce means that the very first packet already carried a valid salt.
    EXPECT_EQ(s.server.salt_bounces(), 0);
    // At 3660 s the third announced salt is the one in force. The two before it are dropped, which
    // leaves 2 of the 4.
    EXPECT_EQ(restarted.server_salt(), announced[2].salt);
    EXPECT_EQ(restarted.future_salts().size(), 2u) << "expired salts are let go";
}

TEST(ClientSession, ResendsWhatANewServerSessionMayHaveLost) {
    Pair s;
    s.client.send(query(0x99999999, 1));
    s.converse(1);
    // Two queries go out, the server forgets the session before answering.
    const RequestId first = s.client.send(query(0x99999999, 2));
    // The returned packets are dropped, so `first` never reaches the server and can be answered
    // only if the client sends it again.
    s.client.flush(s.client_now);
    s.server.forget_session();
    // A second passes on both clocks, so `second` gets a clearly later msg_id than `first`.
    // MTProto's new-session notice names the first msg_id it covers, and older unanswered messages
    // have to be resent.
    s.client_now += std::chrono::seconds(1);
    s.server_now += std::chrono::seconds(1);
    const RequestId second = s.client.send(query(0x99999999, 3));
    const auto events = s.converse();
    EXPECT_EQ(of_kind(events, Kind::NewSession).size(), 1u);
    const auto results = of_kind(events, Kind::Result);
    ASSERT_EQ(results.size(), 2u);
    // A set, because the order of the two answers does not matter. Together with the count of two
    // it shows that each request was answered once.
    std::set<RequestId> answered{results[0].request, results[1].request};
    EXPECT_EQ(answered, (std::set<RequestId>{first, second}));
}

}  // namespace

namespace {

TEST(ClientSession, StoredOffsetIsAGuessTheFirstAnswerCorrects) {
    struct Case {
        const char* name;
        std::chrono::seconds stored;  // the true offset is 0
    };
    const Case cases[] = {
        {"stored offset 120 s behind: the server's answers look early", std::chrono::seconds(-120)},
        {"stored offset 120 s ahead: our msg_ids look late", std::chrono::seconds(120)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair s(std::chrono::seconds(0), c.stored);
        EXPECT_FALSE(s.client.clock_sure());
        const RequestId id = s.client.send(query(0x13131313, 1));
        const auto results = of_kind(s.converse(), Kind::Result);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results[0].request, id);
        EXPECT_TRUE(s.client.clock_sure());
        ASSERT_TRUE(s.client.time_offset());
        EXPECT_NEAR(static_cast<double>(s.client.time_offset()->count()), 0.0, 1.0);
    }
}

TEST(ClientSession, ClockSteppedBackCostsOneConnection) {
    Pair s;
    s.client.send(query(0x14141414, 1));
    s.converse(1);
    ASSERT_TRUE(s.client.clock_sure());
    // The system clock steps back a minute: the server's answers now look a
    // minute early, outside the window of a sure clock.
    s.client_now -= std::chrono::seconds(60);
    const RequestId id = s.client.send(query(0x14141414, 2));
    for (auto& q : s.to_server()) s.server.reply(q.msg_id, query(0xabcdef01, 2));
    std::vector<SessionEvent> events;
    for (auto& p : s.server.flush(s.server_now))
        EXPECT_FALSE(s.client.on_packet(p, s.client_now, events))
            << "the window still holds on this connection";
    EXPECT_TRUE(events.empty());
    // On the next connection the first valid packet teaches the new offset.
    s.client.connection_changed();
    EXPECT_FALSE(s.client.clock_sure());
    const auto results = of_kind(s.converse(), Kind::Result);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].request, id);
    EXPECT_NEAR(static_cast<double>(s.client.time_offset()->count()), 60.0, 1.0);
}

}  // namespace

namespace {

using mtproto::net::PingPlan;
using Steady = std::chrono::steady_clock;

TEST(PingPlan, PingsEveryIntervalFromThePreviousPingAndGivesUpWithoutAPong) {
    PingPlan plan(std::chrono::seconds(60), std::chrono::seconds(15));
    EXPECT_GE(plan.disconnect_delay(), 60 + 10) << "the server's close waits well past the next ping";
    const Steady::time_point t0{};
    plan.connected(t0);
    EXPECT_EQ(plan.next_wake(), t0 + std::chrono::seconds(60));
    EXPECT_EQ(plan.poll(t0 + std::chrono::seconds(59)), PingPlan::Action::none);
    EXPECT_EQ(plan.poll(t0 + std::chrono::seconds(60)), PingPlan::Action::ping);
    EXPECT_EQ(plan.next_wake(), t0 + std::chrono::seconds(75)) << "the pong limit of that ping";
    plan.pong();
    EXPECT_EQ(plan.next_wake(), t0 + std::chrono::seconds(120))
        << "60 s from the previous ping, not the pong";
    EXPECT_EQ(plan.poll(t0 + std::chrono::seconds(120)), PingPlan::Action::ping);
    EXPECT_EQ(plan.poll(t0 + std::chrono::seconds(134)), PingPlan::Action::none);
    EXPECT_EQ(plan.poll(t0 + std::chrono::seconds(135)), PingPlan::Action::dead);
    // A new connection starts over.
    plan.connected(t0 + std::chrono::seconds(140));
    EXPECT_EQ(plan.next_wake(), t0 + std::chrono::seconds(200));
}

// Ten minutes of an idle connection on virtual time: the client pings as its
// plan says (each way takes `latency`), the server closes the connection
// when the delay of the latest ping_delay_disconnect runs out. Answers the
// time of the close, if any, the pings sent and the least time left on the
// server's timer when a ping arrived.
struct Idle {
    std::optional<std::chrono::milliseconds> closed_at;
    int pings = 0;
    std::chrono::milliseconds least_slack = std::chrono::hours(1);
};
Idle idle_for(std::chrono::seconds span, bool client_pings, std::chrono::milliseconds latency) {
    Pair s;
    s.client.send(query(0x15151515, 1));
    s.converse(1);
    PingPlan plan(std::chrono::seconds(60), std::chrono::seconds(15));
    const Steady::time_point t0{};
    Steady::time_point now = t0;
    plan.connected(now);
    std::optional<Steady::time_point> server_closes;
    Idle out;
    auto advance_to = [&](Steady::time_point t) {
        s.client_now += t - now;
        s.server_now += t - now;
        now = t;
    };
    std::int64_t ping_id = 0;
    auto ping = [&] {
        s.client.ping_delay_disconnect(++ping_id, plan.disconnect_delay());
        ++out.pings;
        advance_to(now + latency);
        s.to_server();
        if (server_closes)
            out.least_slack = std::min(
                out.least_slack, std::chrono::duration_cast<std::chrono::milliseconds>(*server_closes - now));
        if (auto d = s.server.take_disconnect_delay()) server_closes = now + *d;
        advance_to(now + latency);
        for (const auto& e : s.to_client())
            if (e.kind == Kind::Pong) plan.pong();
    };
    // One ping at the start even when the client never pings again: that is
    // what arms the server's timer.
    if (!client_pings) ping();
    while (now < t0 + span) {
        const auto wake = client_pings ? std::min(plan.next_wake(), t0 + span) : t0 + span;
        if (server_closes && *server_closes <= wake) {
            out.closed_at = std::chrono::duration_cast<std::chrono::milliseconds>(*server_closes - t0);
            return out;
        }
        advance_to(wake);
        if (!client_pings) continue;
        switch (plan.poll(now)) {
            case PingPlan::Action::ping:
                ping();
                break;
            case PingPlan::Action::dead:
                ADD_FAILURE() << "a pong was missed";
                return out;
            case PingPlan::Action::none:
                break;
        }
    }
    return out;
}

TEST(PingPlan, AnIdleClientNeverMeetsTheServersCloseButASilentOneDoes) {
    const auto ten_minutes = std::chrono::seconds(600);
    for (auto latency : {std::chrono::milliseconds(50), std::chrono::milliseconds(2000)}) {
        SCOPED_TRACE(latency.count());
        const Idle pinging = idle_for(ten_minutes, true, latency);
        EXPECT_FALSE(pinging.closed_at) << "closed at " << pinging.closed_at->count() << " ms";
        EXPECT_GE(pinging.pings, 9);
        EXPECT_GE(pinging.least_slack, std::chrono::seconds(10)) << "no ping arrives on the brink";
        // A client that stops pinging is closed once the delay of its ping,
        // counted from its arrival, runs out.
        const Idle silent = idle_for(ten_minutes, false, latency);
        ASSERT_TRUE(silent.closed_at);
        PingPlan plan(std::chrono::seconds(60), std::chrono::seconds(15));
        EXPECT_EQ(*silent.closed_at, latency + std::chrono::seconds(plan.disconnect_delay()));
    }
}

}  // namespace
