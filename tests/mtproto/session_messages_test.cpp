/*
 * Checks message encryption, decryption and gzip handling. Known packets come from a JSON vector
 * file: encryption is fed scripted random bytes so that its output can be compared byte for byte,
 * and the same packets are then decrypted. Malformed packets are made either by damaging a known
 * one or by sealing a plaintext by hand with the library's key derivation and AES. Each refusal is
 * matched with its reason text, which shows which check stopped the packet.
 */
#include "mtproto/session/message_crypto.h"

#include <gtest/gtest.h>

#include "mtproto/crypto/aes.h"
#include "mtproto/crypto/kdf.h"
#include "mtproto/errors.h"
#include "mtproto/support/wire_support.h"
#include "mtproto/tl/wire.h"

namespace {

using mtproto::session::PlainMessage;
using wire_test::Bytes;
using wire_test::hex;
using wire_test::unhex;

const base::Json& v() {
    // The static local loads the file on the first call, and the tests then share that one object.
    static const base::Json j = wire_test::load_vector("mtproto2_messages.json");
    return j;
}
std::string str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
std::string field(const base::Json& j, const char* k) {
    return str(unhex(j[k].get<std::string>()));
}
std::int64_t le64(const std::string& s) {
    // Needs at least eight bytes; shorter fields have to be padded by the caller.
    mtproto::tl::Reader r(s);
    return r.i64();
}

TEST(SessionMessages, EncryptsBothDirectionsByteExactly) {
    const std::string key = field(v(), "auth_key");
    const std::int64_t key_id = mtproto::crypto::auth_key_id(key);
    mtproto::tl::Writer id_wire;
    id_wire.i64(key_id);
    // Compares the key id as written on the wire, so a wrong byte order fails here and not later
    // inside a packet.
    EXPECT_EQ(hex(Bytes(id_wire.data().begin(), id_wire.data().end())), v()["auth_key_id_wire"]);
    for (const char* name : {"client_to_server", "server_to_client"}) {
        SCOPED_TRACE(name);
        const auto& d = v()[name];
        const auto dir = d["x"].get<int>() == 0 ? mtproto::crypto::Direction::ClientToServer
                                                : mtproto::crypto::Direction::ServerToClient;
        const auto other = d["x"].get<int>() == 0 ? mtproto::crypto::Direction::ServerToClient
                                                  : mtproto::crypto::Direction::ClientToServer;
        const std::string header = field(d, "plaintext_header_and_body");
        PlainMessage m;
        m.salt = le64(header.substr(0, 8));
        m.session_id = le64(header.substr(8, 8));
        m.msg_id = le64(header.substr(16, 8));
        // seq_no has just four bytes, so four zero bytes are added for the eight-byte reader. The
        // cast back to 32 bits restores the sign: ff ff ff ff reads as 4294967295 and becomes -1.
        m.seq_no = static_cast<std::int32_t>(le64(header.substr(24, 4) + std::string(4, '\0')));
        m.body = field(d, "body");
        EXPECT_EQ(hex(unhex(v()["server_salt_wire"].get<std::string>())),
                  hex(Bytes(header.begin(), header.begin() + 8)));

        // The script is consumed in order, so the pushes must follow the order in which
        // encrypt_message draws: first the byte that sets the extra padding, then the padding
        // itself.
        wire_test::ScriptedBytes random;
        random.push(Bytes{0});  // no extra padding blocks
        random.push(unhex(d["padding"].get<std::string>()));
        const auto out = mtproto::session::encrypt_message(key, dir, m, random);
        EXPECT_EQ(hex(out.packet), d["packet"]);
        if (d.contains("quick_ack_token_uint32")) {
            EXPECT_EQ(out.quick_ack_token, d["quick_ack_token_uint32"].get<std::uint32_t>());
        }

        const Bytes packet = unhex(d["packet"].get<std::string>());
        const auto back = mtproto::session::decrypt_message(key, key_id, dir, packet);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->msg_id, m.msg_id);
        EXPECT_EQ(back->seq_no, m.seq_no);
        EXPECT_EQ(back->body, m.body);
        // The other direction's keys must not open it.
        const char* why = "";
        // Key and packet are right and just the direction differs. As the direction enters the key
        // derivation, the plaintext comes out wrong and its msg_key does not match.
        EXPECT_FALSE(mtproto::session::decrypt_message(key, key_id, other, packet, &why));
        EXPECT_STREQ(why, "msg_key mismatch");
    }
}

TEST(SessionMessages, RefusesMalformedPackets) {
    const std::string key = field(v(), "auth_key");
    const std::int64_t key_id = mtproto::crypto::auth_key_id(key);
    const Bytes good = unhex(v()["client_to_server"]["packet"].get<std::string>());
    // A body length that runs past the plaintext, or leaves too little or too
    // much padding, must be refused even with a valid msg_key.
    auto sealed_with_length = [&](std::uint32_t declared, std::size_t body, std::size_t pad) {
        // The header takes 8 + 8 + 8 + 4 + 4 = 32 bytes. Header, body and pad together must fill
        // whole 16-byte AES blocks, as in 32 + 24 + 8 = 64 or 32 + 4 + 1036 = 1072.
        mtproto::tl::Writer w;
        w.i64(1);
        w.i64(2);
        w.i64(4);
        w.i32(1);
        // The declared length is independent of the real body size, which is how the bad cases are
        // made.
        w.u32(declared);
        w.raw(std::string(body, 'a'));
        w.raw(std::string(pad, 'p'));
        const std::string plain = w.take();
        const auto dir = mtproto::crypto::Direction::ClientToServer;
        // msg_key covers the whole plaintext with its padding, so the packet passes that check and
        // reaches the length checks.
        const auto msg_key = mtproto::crypto::msg_key(key, plain, dir);
        const auto kv = mtproto::crypto::message_key_iv(key, msg_key, dir);
        mtproto::tl::Writer packet;
        packet.i64(key_id);
        packet.int128(msg_key);
        packet.raw(mtproto::crypto::aes_ige_encrypt(plain, kv.key, kv.iv));
        return mtproto::as_packet(packet.data());
    };
    struct Case {
        const char* name;
        Bytes packet;
        const char* why;
    };
    Bytes flipped_key = good;
    // A packet is 8 bytes of key id, 16 of msg_key, then ciphertext from offset 24. Byte 10
    // therefore lies in msg_key, byte 60 in the ciphertext and byte 0 in the key id.
    flipped_key[10] ^= 1;
    Bytes flipped_data = good;
    flipped_data[60] ^= 1;
    Bytes other_key = good;
    other_key[0] ^= 1;
    // Cutting 16 bytes keeps whole blocks, so the size check passes and msg_key fails; cutting 4
    // breaks the block size. Forty bytes leave one 16-byte block, less than the header. Declaring
    // 14 would fit in the 32 bytes after the header, so its refusal is due to the multiple of 4.
    const Case cases[] = {
        {"msg_key changed", flipped_key, "msg_key mismatch"},
        {"ciphertext changed", flipped_data, "msg_key mismatch"},
        {"another auth_key_id", other_key, "auth_key_id mismatch"},
        {"truncated", Bytes(good.begin(), good.end() - 16), "msg_key mismatch"},
        {"not a multiple of 16", Bytes(good.begin(), good.end() - 4), "bad packet size"},
        {"too short", Bytes(good.begin(), good.begin() + 40), "bad packet size"},
        {"length past the end", sealed_with_length(64, 16, 16), "bad message length"},
        {"length not a multiple of 4", sealed_with_length(14, 16, 16), "bad message length"},
        {"padding under 12", sealed_with_length(24, 24, 8), "bad padding length"},
        {"padding over 1024", sealed_with_length(4, 4, 1036), "bad padding length"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts empty so that a refusal without a reason fails the comparison.
        const char* why = "";
        EXPECT_FALSE(mtproto::session::decrypt_message(
            key, key_id, mtproto::crypto::Direction::ClientToServer, c.packet, &why));
        EXPECT_STREQ(why, c.why);
    }
    // The same builder with consistent lengths must open; otherwise the refusals above could come
    // from the builder itself.
    EXPECT_TRUE(mtproto::session::decrypt_message(key, key_id, mtproto::crypto::Direction::ClientToServer,
                                                  sealed_with_length(16, 16, 16)));
}

TEST(SessionMessages, GzipRoundTripAndLimits) {
    const std::string data(100000, 'z');
    EXPECT_EQ(mtproto::session::gunzip(mtproto::session::gzip(data)), data);
    std::string packed = mtproto::session::gzip(data);
    // Half a stream must raise an error and not return the part that could be inflated.
    EXPECT_THROW(mtproto::session::gunzip(packed.substr(0, packed.size() / 2)), mtproto::DecodeError);
    EXPECT_THROW(mtproto::session::gunzip("not gzip at all"), mtproto::DecodeError);
    // A bomb: far more inflated bytes than allowed.
    const std::string bomb =
        mtproto::session::gzip(std::string(mtproto::session::MAX_INFLATED_BYTES + 1, '\0'));
    // The input is one byte above MAX_INFLATED_BYTES. Packing it happens outside the expectation,
    // so the limit is tested on inflating.
    EXPECT_THROW(mtproto::session::gunzip(bomb), mtproto::DecodeError);
}

}  // namespace
