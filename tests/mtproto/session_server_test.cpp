#include "mtproto/session/server_session.h"

#include <gtest/gtest.h>

#include <set>

#include "mtproto/crypto/kdf.h"
#include "mtproto/session/message_crypto.h"
#include "mtproto/support/wire_support.h"
#include "mtproto/tl/wire.h"

namespace {

using mtproto::session::PlainMessage;
using mtproto::session::ServerQuery;
using mtproto::session::ServerSession;
using mtproto::session::TimePoint;

constexpr std::int64_t SALT = 42;
constexpr std::int64_t SESSION = 0x5e55;

std::string key() {
    // The fixed seed gives the same key on every call, so tests can call this wherever they need
    // it.
    wire_test::SeededBytes r(7);
    std::string k(256, '\0');
    r.fill(std::span(reinterpret_cast<std::uint8_t*>(k.data()), k.size()));
    return k;
}

std::string body(std::uint32_t ctor, std::int64_t arg = 0) {
    // Gives 12 bytes: the constructor, then arg in eight. For a container the low half of arg is
    // read as the message count, so arg 5 announces five messages with four bytes left for them.
    mtproto::tl::Writer w;
    w.u32(ctor);
    w.i64(arg);
    return w.take();
}

// Every message the server sent back, unpacked from its container.
std::vector<std::string> unpack(const std::string& k, const std::vector<std::vector<std::uint8_t>>& packets) {
    std::vector<std::string> out;
    for (const auto& p : packets) {
        auto m = mtproto::session::decrypt_message(k, mtproto::crypto::auth_key_id(k),
                                                   mtproto::crypto::Direction::ServerToClient, p);
        EXPECT_TRUE(m);
        // EXPECT does not stop the function, so an unopened packet is skipped here before m is
        // dereferenced.
        if (!m) continue;
        mtproto::tl::Reader r(m->body);
        // Peeking leaves the reader at the start; a body that is not a container is stored whole.
        if (r.peek_u32() != 0x73f1f8dc) {
            out.push_back(m->body);
            continue;
        }
        r.u32();
        // Every entry is an eight-byte id, a four-byte seq_no, a four-byte length and the body, so
        // a 12-byte message takes 28 bytes.
        for (std::uint32_t n = r.u32(); n > 0; --n) {
            r.i64();
            r.i32();
            out.emplace_back(r.raw(r.u32()));
        }
    }
    return out;
}

TEST(ServerSession, ChecksEveryClientMessageLikeADc) {
    const TimePoint now(std::chrono::seconds(1'800'000'000));
    // Clearing the two lowest bits makes the id divisible by 4, as expected of a client. The
    // second case sets one of them again.
    const std::int64_t id_now = mtproto::session::msg_id_at(now) & ~3LL;
    struct Case {
        const char* name;
        std::int64_t msg_id;
        std::int32_t seq_no;
        std::int64_t salt;
        std::string body;
        std::uint32_t reply_ctor;  // 0: a query comes out and nothing else
        std::int32_t code;
    };
    // The rows with a bad msg_id, an unknown salt or an even query seq_no differ from the first
    // row in that one field, so the reply can be traced to it. The truncated container has an even
    // seq_no so that it gets past the parity check and fails on its content.
    const Case cases[] = {
        {"query", id_now, 1, SALT, body(0x12345678), 0, 0},
        {"msg_id not divisible by 4", id_now | 2, 1, SALT, body(0x12345678), 0xa7eff811, 18},
        {"msg_id 301 s old", mtproto::session::msg_id_at(now - std::chrono::seconds(301)) & ~3LL, 1, SALT,
         body(0x12345678), 0xa7eff811, 16},
        {"msg_id 31 s ahead", mtproto::session::msg_id_at(now + std::chrono::seconds(31)) & ~3LL, 1, SALT,
         body(0x12345678), 0xa7eff811, 17},
        {"unknown salt", id_now, 1, SALT + 1, body(0x12345678), 0xedab447b, 48},
        {"query with even seq_no", id_now, 2, SALT, body(0x12345678), 0xa7eff811, 35},
        {"container with odd seq_no", id_now, 3, SALT, body(0x73f1f8dc), 0xa7eff811, 34},
        {"truncated container", id_now, 2, SALT, body(0x73f1f8dc, 5), 0xa7eff811, 64},
        {"ping", id_now, 1, SALT, body(0x7abe77ec, 99), 0x347773c5, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string k = key();
        wire_test::SeededBytes r(3);
        // A new session for every case keeps ids and salts from carrying over, and makes
        // new_session_created appear each time.
        ServerSession s(k, SALT, r);
        PlainMessage m{c.salt, SESSION, c.msg_id, c.seq_no, c.body};
        std::vector<ServerQuery> queries;
        // True even for the bad rows: a packet that decrypts is accepted, and faults in its
        // message are answered by a reply.
        ASSERT_TRUE(s.on_packet(
            mtproto::session::encrypt_message(k, mtproto::crypto::Direction::ClientToServer, m, r).packet,
            now, queries));
        const auto replies = unpack(k, s.flush(now));
        // new_session_created always comes first on a new session.
        ASSERT_GE(replies.size(), 1u);
        mtproto::tl::Reader first(replies[0]);
        EXPECT_EQ(first.u32(), 0x9ec20908u);
        EXPECT_EQ(first.i64(), c.msg_id);
        if (c.reply_ctor == 0) {
            // A query is passed out with its body unchanged, and the session adds no answer of its
            // own.
            ASSERT_EQ(queries.size(), 1u);
            EXPECT_EQ(queries[0].body, c.body);
            EXPECT_EQ(replies.size(), 1u);
            continue;
        }
        EXPECT_TRUE(queries.empty());
        ASSERT_EQ(replies.size(), 2u);
        mtproto::tl::Reader rr(replies[1]);
        EXPECT_EQ(rr.u32(), c.reply_ctor);
        EXPECT_EQ(rr.i64(), c.msg_id);
        if (c.code != 0) {
            // Steps over the four bytes between the message id and the error code; they are not
            // checked.
            rr.i32();
            EXPECT_EQ(rr.i32(), c.code);
        }
    }
}

TEST(ServerSession, RefusesPacketsOfAnotherKeyAndIgnoresDuplicates) {
    const TimePoint now(std::chrono::seconds(1'800'000'000));
    const std::string k = key();
    wire_test::SeededBytes r(4);
    ServerSession s(k, SALT, r);
    PlainMessage m{SALT, SESSION, mtproto::session::msg_id_at(now) & ~3LL, 1, body(0x12345678)};
    const auto packet =
        mtproto::session::encrypt_message(k, mtproto::crypto::Direction::ClientToServer, m, r).packet;
    std::vector<ServerQuery> queries;
    EXPECT_TRUE(s.on_packet(packet, now, queries));
    // The repeated packet is accepted again but must not yield a second query, or a resend would
    // run the call twice.
    EXPECT_TRUE(s.on_packet(packet, now, queries));
    EXPECT_EQ(queries.size(), 1u);
    std::string other = k;
    // One changed bit is enough to make it a different key.
    other[5] = static_cast<char>(other[5] ^ 1);
    EXPECT_FALSE(s.on_packet(
        mtproto::session::encrypt_message(other, mtproto::crypto::Direction::ClientToServer, m, r).packet,
        now, queries));
    // The message is the one already accepted as a duplicate, so the refusal comes from the
    // direction of the keys and not from the repeated id.
    EXPECT_FALSE(s.on_packet(
        mtproto::session::encrypt_message(k, mtproto::crypto::Direction::ServerToClient, m, r).packet, now,
        queries));
}

TEST(ServerSession, TakesAcksOfEitherParity) {
    // Widely used clients mark msgs_ack content-related; Telegram serves them.
    const TimePoint now(std::chrono::seconds(1'800'000'000));
    const std::string k = key();
    wire_test::SeededBytes r(5);
    ServerSession s(k, SALT, r);
    std::int64_t id = mtproto::session::msg_id_at(now) & ~3LL;
    for (std::int32_t seq : {2, 3}) {
        SCOPED_TRACE(seq);
        // Adding 4 gives each round a new id that is still divisible by 4; a repeated id would be
        // taken for a duplicate.
        id += 4;
        mtproto::tl::Writer w;
        w.u32(0x62d6b459);
        w.u32(0x1cb5c415);
        w.u32(1);
        // The acknowledged id is 1002 in the first round and 1003 in the second, so the check
        // below cannot pass on what the other round left.
        w.i64(1000 + seq);
        PlainMessage m{SALT, SESSION, id, seq, w.take()};
        std::vector<ServerQuery> queries;
        ASSERT_TRUE(s.on_packet(
            mtproto::session::encrypt_message(k, mtproto::crypto::Direction::ClientToServer, m, r).packet,
            now, queries));
        EXPECT_TRUE(s.acked_by_client().count(1000 + seq));
        for (const auto& reply : unpack(k, s.flush(now)))
            EXPECT_NE(mtproto::tl::Reader(reply).peek_u32(), 0xa7eff811u) << "no bad_msg_notification";
    }
}

}  // namespace

namespace {

std::vector<std::uint8_t> seal(const std::string& k, std::int64_t salt, std::int64_t session,
                               std::int64_t msg_id, std::int32_t seq_no, const std::string& body,
                               wire_test::SeededBytes& r) {
    PlainMessage m{salt, session, msg_id, seq_no, body};
    return mtproto::session::encrypt_message(k, mtproto::crypto::Direction::ClientToServer, m, r).packet;
}

std::uint32_t ctor_of(const std::string& message) {
    return mtproto::tl::Reader(message).peek_u32();
}

TEST(ServerSession, KeepsEverySessionOfAKeyApart) {
    const TimePoint now(std::chrono::seconds(1'800'000'000));
    const std::string k = key();
    wire_test::SeededBytes r(8);
    ServerSession s(k, SALT, r);
    const std::int64_t a = 0xaaaa, b = 0xbbbb;
    std::int64_t id = mtproto::session::msg_id_at(now) & ~3LL;
    std::vector<ServerQuery> queries;
    // A query on session a, then one on b before a's is answered.
    ASSERT_TRUE(s.on_packet(seal(k, SALT, a, id += 4, 1, body(0x12345678, 1), r), now, queries));
    ASSERT_TRUE(s.on_packet(seal(k, SALT, b, id += 4, 1, body(0x12345678, 2), r), now, queries));
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].session_id, a);
    EXPECT_EQ(queries[1].session_id, b);
    EXPECT_EQ(s.sessions(), 2u);
    s.reply(queries[0].msg_id, body(0xabcdef01, 1));
    s.push(b, body(0x74ae4240, 9));
    s.push(a, body(0x74ae4240, 9));
    // Each session's messages go out under its own session_id, each with its
    // own new_session_created, the answer only to the session that asked.
    auto session_of = [&](const std::vector<std::vector<std::uint8_t>>& packets) {
        std::set<std::int64_t> ids;
        for (const auto& p : packets) {
            auto m = mtproto::session::decrypt_message(k, mtproto::crypto::auth_key_id(k),
                                                       mtproto::crypto::Direction::ServerToClient, p);
            if (m) ids.insert(m->session_id);
        }
        return ids;
    };
    const auto packets_a = s.flush(now, a);
    const auto packets_b = s.flush(now, b);
    EXPECT_EQ(session_of(packets_a), std::set<std::int64_t>{a});
    EXPECT_EQ(session_of(packets_b), std::set<std::int64_t>{b});
    const auto to_a = unpack(k, packets_a);
    const auto to_b = unpack(k, packets_b);
    auto count = [](const std::vector<std::string>& msgs, std::uint32_t ctor) {
        return std::count_if(msgs.begin(), msgs.end(), [&](const auto& m) { return ctor_of(m) == ctor; });
    };
    EXPECT_EQ(count(to_a, 0x9ec20908), 1);
    EXPECT_EQ(count(to_b, 0x9ec20908), 1);
    EXPECT_EQ(count(to_a, 0xf35c6d01), 1) << "a's answer";
    EXPECT_EQ(count(to_b, 0xf35c6d01), 0);
    EXPECT_EQ(count(to_a, 0x74ae4240), 1);
    EXPECT_EQ(count(to_b, 0x74ae4240), 1);

    // b's answer comes after more traffic on a; a's msg_ids never bother b.
    ASSERT_TRUE(s.on_packet(seal(k, SALT, a, id += 4, 1, body(0x12345678, 3), r), now, queries));
    s.reply(queries[1].msg_id, body(0xabcdef01, 2));
    const auto later_b = unpack(k, s.flush(now, b));
    ASSERT_EQ(later_b.size(), 1u);
    EXPECT_EQ(ctor_of(later_b[0]), 0xf35c6d01u);
    EXPECT_EQ(count(unpack(k, s.flush(now, a)), 0x9ec20908), 0) << "a is not created again";

    // a destroys b: b's next packet starts a new session.
    mtproto::tl::Writer destroy;
    destroy.u32(0xe7512126);
    destroy.i64(b);
    ASSERT_TRUE(s.on_packet(seal(k, SALT, a, id += 4, 1, destroy.take(), r), now, queries));
    const auto destroyed = unpack(k, s.flush(now, a));
    ASSERT_EQ(destroyed.size(), 1u);
    mtproto::tl::Reader result(destroyed[0]);
    result.u32();
    result.i64();
    EXPECT_EQ(result.u32(), 0xe22045fcu) << "destroy_session_ok";
    EXPECT_EQ(s.sessions(), 1u);
    ASSERT_TRUE(s.on_packet(seal(k, SALT, b, id += 4, 1, body(0x12345678, 4), r), now, queries));
    EXPECT_EQ(count(unpack(k, s.flush(now, b)), 0x9ec20908), 1);
}

TEST(ServerSession, AnswersMsgsStateReq) {
    const TimePoint now(std::chrono::seconds(1'800'000'000));
    const std::string k = key();
    wire_test::SeededBytes r(9);
    ServerSession s(k, SALT, r);
    std::int64_t id = mtproto::session::msg_id_at(now) & ~3LL;
    std::vector<ServerQuery> queries;
    const std::int64_t received = id += 4;
    ASSERT_TRUE(s.on_packet(seal(k, SALT, SESSION, received, 1, body(0x12345678), r), now, queries));
    (void)s.flush(now);
    const std::int64_t asked[] = {
        received,
        id + 400,  // in range, never came
        mtproto::session::msg_id_at(now + std::chrono::seconds(60)) & ~3LL,
        mtproto::session::msg_id_at(now - std::chrono::seconds(600)) & ~3LL,
    };
    mtproto::tl::Writer w;
    w.u32(0xda69fb52);
    w.u32(0x1cb5c415);
    w.u32(4);
    for (auto a : asked) w.i64(a);
    const std::int64_t req = id += 8;
    ASSERT_TRUE(s.on_packet(seal(k, SALT, SESSION, req, 2, w.take(), r), now, queries));
    const auto replies = unpack(k, s.flush(now));
    ASSERT_EQ(replies.size(), 1u);
    mtproto::tl::Reader info(replies[0]);
    EXPECT_EQ(info.u32(), 0x04deb57du);
    EXPECT_EQ(info.i64(), req);
    EXPECT_EQ(std::string(info.bytes_view()), std::string("\x04\x02\x03\x01", 4))
        << "received, not received, too high, unknown";
}

TEST(ServerSession, PreviousSaltServesItsGraceAfterTheSaltChanges) {
    enum class Salt { handshake, first_own };
    struct Case {
        const char* name;
        Salt salt;
        std::chrono::seconds later;  // after the first packet
        bool bounced;
    };
    // The first packet brings the server's own salt (new_session_created);
    // it changes again 30 minutes later. A replaced salt stays good for 30
    // minutes after it was replaced.
    const Case cases[] = {
        {"handshake salt after new_session_created", Salt::handshake, std::chrono::seconds(1700), false},
        {"handshake salt, grace over", Salt::handshake, std::chrono::seconds(1801), true},
        {"the server's salt, current", Salt::first_own, std::chrono::seconds(10), false},
        {"the server's salt after the change, within its grace", Salt::first_own,
         std::chrono::seconds(1800 + 1700), false},
        {"the server's salt after the change, grace over", Salt::first_own, std::chrono::seconds(1800 + 1801),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TimePoint t0(std::chrono::seconds(1'800'000'000));
        const std::string k = key();
        wire_test::SeededBytes r(10);
        ServerSession s(k, SALT, r);
        std::vector<ServerQuery> queries;
        ASSERT_TRUE(s.on_packet(
            seal(k, SALT, SESSION, mtproto::session::msg_id_at(t0) & ~3LL, 1, body(0x12345678), r), t0,
            queries));
        EXPECT_EQ(s.salt_bounces(), 0);
        const std::int64_t own = s.salt();
        EXPECT_NE(own, SALT);
        const auto first_replies = unpack(k, s.flush(t0));
        ASSERT_FALSE(first_replies.empty());
        mtproto::tl::Reader created(first_replies[0]);
        EXPECT_EQ(created.u32(), 0x9ec20908u);
        created.i64();
        created.i64();
        EXPECT_EQ(created.i64(), own) << "new_session_created carries the server's salt";

        const TimePoint then = t0 + c.later;
        const std::int64_t salt = c.salt == Salt::handshake ? SALT : own;
        ASSERT_TRUE(s.on_packet(
            seal(k, salt, SESSION, mtproto::session::msg_id_at(then) & ~3LL, 1, body(0x12345678, 1), r), then,
            queries));
        EXPECT_EQ(s.salt_bounces(), c.bounced ? 1 : 0);
        EXPECT_EQ(queries.size(), c.bounced ? 1u : 2u);
    }
}

TEST(ServerSession, ReportsTheDelayOfPingDelayDisconnect) {
    const TimePoint now(std::chrono::seconds(1'800'000'000));
    const std::string k = key();
    wire_test::SeededBytes r(11);
    ServerSession s(k, SALT, r);
    std::vector<ServerQuery> queries;
    mtproto::tl::Writer w;
    w.u32(0xf3427b8c);
    w.i64(7);
    w.i32(75);
    std::int64_t id = mtproto::session::msg_id_at(now) & ~3LL;
    ASSERT_TRUE(s.on_packet(seal(k, SALT, SESSION, id += 4, 2, w.take(), r), now, queries));
    EXPECT_EQ(s.take_disconnect_delay(), std::chrono::seconds(75));
    EXPECT_EQ(s.take_disconnect_delay(), std::nullopt) << "taken once";
    ASSERT_TRUE(s.on_packet(seal(k, SALT, SESSION, id += 4, 1, body(0x7abe77ec, 8), r), now, queries));
    EXPECT_EQ(s.take_disconnect_delay(), std::nullopt) << "a plain ping asks for nothing";
    const auto replies = unpack(k, s.flush(now));
    EXPECT_EQ(
        std::count_if(replies.begin(), replies.end(), [](const auto& m) { return ctor_of(m) == 0x347773c5; }),
        2);
}

}  // namespace
