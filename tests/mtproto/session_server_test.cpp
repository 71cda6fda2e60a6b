/*
 * Drives a ServerSession with packets built as a client would send them, at a fixed time and with
 * seeded random bytes. on_packet takes an encrypted packet and hands queries out through a vector;
 * replies wait until flush returns them as packets, which unpack decrypts and splits. The tests
 * separate messages that get an error reply from packets that are refused outright.
 */
#include "mtproto/session/server_session.h"

#include <gtest/gtest.h>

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
