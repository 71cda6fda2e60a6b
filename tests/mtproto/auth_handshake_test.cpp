/*
 * Drives both ends of the MTProto key exchange without a network. One test replays the published
 * sample: the client gets the published random bytes in the order it draws them, so what it sends
 * can be compared byte for byte. The others join a client and a server through Exchange, which can
 * change the server's replies on the way. Both sides go step by step: the client's start gives the
 * first packet, and on_packet takes one packet and gives the answer to it, if there is one.
 */
#include "mtproto/auth/handshake.h"

#include <gtest/gtest.h>

#include <functional>

#include "mtproto/crypto/dh.h"
#include "mtproto/errors.h"
#include "mtproto/support/wire_support.h"
#include "mtproto/tl/wire.h"

namespace {

using mtproto::Packet;
using mtproto::auth::ClientHandshake;
using mtproto::auth::ServerHandshake;
using mtproto::session::TimePoint;
using wire_test::Bytes;
using wire_test::hex;
using wire_test::unhex;

std::string str(const Bytes& b) {
    return std::string(b.begin(), b.end());
}
Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
TimePoint at(std::int64_t unix_seconds) {
    return TimePoint(std::chrono::seconds(unix_seconds));
}

const base::Json& samples() {
    static const base::Json v = wire_test::load_vector("samples_auth_key.json");
    return v;
}
const base::Json& rsa_pad() {
    static const base::Json v = wire_test::load_vector("rsa_pad.json");
    return v;
}
Bytes pub(const char* key) {
    return unhex(samples()["published"][key].get<std::string>());
}

// The published server messages carry wrong length fields; rebuild them
// around their bodies.
Packet server_message(const char* key) {
    // An unencrypted packet starts with eight bytes of key id, eight of message id and four of
    // length, so the body begins at 20. The message id is little-endian: the loop starts with byte
    // 15, the most significant, and ends with byte 8.
    const Bytes m = pub(key);
    const std::string body(m.begin() + 20, m.end());
    std::int64_t msg_id = 0;
    for (int i = 7; i >= 0; --i) msg_id = msg_id << 8 | m[8 + static_cast<std::size_t>(i)];
    return bytes(mtproto::auth::unencrypted_message(msg_id, body));
}

// The body of an unencrypted packet, decoded past the constructor id up to
// the last TL bytes field (encrypted_data of req_DH_params and
// set_client_DH_params).
std::string last_bytes_field(const Packet& p, int skip_bytes_fields, std::size_t fixed_before) {
    auto m = mtproto::auth::parse_unencrypted(mtproto::as_view(p));
    mtproto::tl::Reader r(m.body);
    // Skips the constructor id and the fixed fields. For set_client_DH_params the caller passes
    // 32, two nonces of 16 bytes, so encrypted_data starts at offset 36 of the body.
    r.raw(4 + fixed_before);
    for (int i = 0; i < skip_bytes_fields; ++i) r.bytes_view();
    return std::string(r.bytes_view());
}

TEST(AuthHandshake, ReproducesThePublishedSampleExchange) {
    const auto& published = samples()["published"];
    const auto& prod = rsa_pad()["production_key"];
    const mtproto::wire::RsaPublicKey key{str(unhex(prod["n"].get<std::string>())),
                                          str(unhex(prod["e"].get<std::string>()))};
    ASSERT_EQ(hex(pub("chosen_fingerprint_wire_bytes")), "85fd64de851d9dd0");

    // Hands out the pushed values in order, so they must be pushed in the order the client draws
    // them; if the client's order of drawing changes, this script must change with it.
    wire_test::ScriptedBytes random;
    random.push(pub("nonce"));
    random.push(pub("new_nonce"));
    random.push(pub("rsa_pad_random_padding_bytes"));
    // The first temp_key gives a block above the modulus: the client must draw again.
    random.push(unhex(prod["rejected_temp_key"]["temp_key"].get<std::string>()));
    random.push(unhex(prod["accepted_temp_key"]["temp_key"].get<std::string>()));
    random.push(pub("b"));
    random.push(pub("client_DH_inner_data_padding"));

    // Five seconds behind the server's published time, which the client must find out as a
    // time_offset of 5.
    const TimePoint now = at(published["server_time"].get<std::int64_t>() - 5);
    ClientHandshake client({2, {key}}, random);
    const Packet req_pq = client.start(now);
    const Bytes published_req_pq = pub("req_pq_multi_unencrypted_message");
    EXPECT_EQ(hex(std::span(req_pq).subspan(20)), hex(std::span(published_req_pq).subspan(20)));

    const auto req_dh = client.on_packet(server_message("resPQ_unencrypted_message"), now);
    ASSERT_TRUE(req_dh);
    // nonce, server_nonce fixed; p, q; fingerprint; then encrypted_data.
    const auto m = mtproto::auth::parse_unencrypted(mtproto::as_view(*req_dh));
    mtproto::tl::Reader r(m.body);
    EXPECT_EQ(r.u32(), 0xd712e4beu);
    r.raw(32);
    EXPECT_EQ(hex(bytes(r.bytes_view())), "5a300d4b");  // 1513098571
    EXPECT_EQ(hex(bytes(r.bytes_view())), "6a26db65");  // 1780931429
    EXPECT_EQ(hex(bytes(r.raw(8))), "85fd64de851d9dd0");
    EXPECT_EQ(hex(bytes(r.bytes_view())), prod["accepted_temp_key"]["encrypted_data"]);

    // server_DH_params_ok is published as its parts only.
    mtproto::tl::Writer ok;
    // The answer is put together in wire order: constructor id, nonce, server_nonce,
    // encrypted_answer. The nonces have a fixed size and go in raw, while bytes adds the TL length
    // prefix and padding.
    ok.u32(0xd0e8075c);
    ok.raw(str(pub("nonce")));
    ok.raw(str(pub("server_nonce")));
    ok.bytes(str(pub("encrypted_answer")));
    const Bytes ok_id =
        unhex(published["message_ids_as_wire_bytes"]["server_DH_params_ok"].get<std::string>());
    std::int64_t ok_msg_id = 0;
    for (int i = 7; i >= 0; --i) ok_msg_id = ok_msg_id << 8 | ok_id[static_cast<std::size_t>(i)];
    const auto set_dh =
        client.on_packet(bytes(mtproto::auth::unencrypted_message(ok_msg_id, ok.data())), now);
    ASSERT_TRUE(set_dh);
    EXPECT_EQ(hex(bytes(last_bytes_field(*set_dh, 0, 32))), hex(pub("set_client_DH_params_encrypted_data")));

    // The last answer needs no reply, so on_packet gives nothing; done then tells that the key is
    // ready.
    EXPECT_FALSE(client.on_packet(server_message("dh_gen_ok_unencrypted_message"), now));
    ASSERT_TRUE(client.done());
    const auto& res = client.result();
    EXPECT_EQ(hex(bytes(res.auth_key)), hex(pub("auth_key")));
    EXPECT_EQ(hex(bytes(res.auth_key_id)), samples()["recomputed"]["auth_key_id_wire_bytes"]);
    EXPECT_EQ(res.server_salt, samples()["recomputed"]["server_salt_int64"].get<std::int64_t>());
    EXPECT_EQ(res.time_offset, std::chrono::seconds(5));
    // Nothing is left over: the client drew all the scripted values, the second temp_key included.
    EXPECT_EQ(random.left(), 0u);
}

// A client and a server exchanging packets in memory; `tamper` may rewrite
// the server's packet number i (0 = resPQ) before the client sees it.
struct Exchange {
    // Generated once and kept for the whole program: making an RSA key is slow, and server_options
    // holds a pointer to it, so it must outlive the exchanges.
    static const mtproto::wire::RsaPrivateKey& key() {
        static const auto k = mtproto::wire::RsaPrivateKey::generate();
        return k;
    }
    wire_test::SeededBytes client_random{1};
    wire_test::SeededBytes server_random{2};
    mtproto::auth::ServerHandshakeOptions server_options{&key(), 2, false, {}, 3, {}};
    std::int32_t client_dc = 2;
    std::function<void(int, Packet&)> tamper;
    TimePoint client_now = at(1'800'000'000);
    TimePoint server_now = at(1'800'000'100);

    // Runs until the client is done or a side gives up (a transport error is
    // thrown as TransportError).
    void run(ClientHandshake& client, ServerHandshake& server) {
        Packet out = client.start(client_now);
        // A normal exchange takes three server replies and one with a single retry takes four, so
        // the bound of 8 only stops an exchange that would go on without end.
        for (int i = 0; i < 8 && !client.done(); ++i) {
            auto reply = server.on_packet(out, server_now);
            if (reply.transport_error != 0) throw mtproto::TransportError(reply.transport_error);
            Packet in = *reply.packet;
            if (tamper) tamper(i, in);
            auto next = client.on_packet(in, client_now);
            if (!next) break;
            out = *next;
        }
    }
};

TEST(AuthHandshake, ClientAndServerAgreeInMemory) {
    Exchange ex;
    // The callback returns true for the first call, when asked is 0, and false for the second, so
    // asked ends at 2.
    int asked = 0;
    // The first key id "collides": the client must retry with a new b.
    ex.server_options.key_id_taken = [&](const std::string&) { return asked++ == 0; };
    ClientHandshake client({2, {ex.key().public_key()}}, ex.client_random);
    ServerHandshake server(ex.server_options, ex.server_random);
    ex.run(client, server);
    ASSERT_TRUE(client.done());
    ASSERT_TRUE(server.done());
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(client.result().auth_key, server.result().auth_key);
    EXPECT_EQ(client.result().auth_key.size(), 256u);
    EXPECT_EQ(client.result().auth_key_id, server.result().auth_key_id);
    EXPECT_EQ(client.result().server_salt, server.result().server_salt);
    EXPECT_EQ(client.result().time_offset, std::chrono::seconds(100));
}

TEST(AuthHandshake, ClientRejectsBadServerAnswers) {
    // Offsets inside the unencrypted bodies: 20 = constructor id.
    struct Case {
        const char* name;
        int packet;  // 0 resPQ, 1 server_DH_params_ok, 2 dh_gen_*
        std::function<void(Packet&)> tamper;
        std::function<void(Exchange&)> setup;
    };
    auto flip = [](std::size_t at) { return [at](Packet& p) { p[at] ^= 0x01; }; };
    // Offset 8 is the lowest byte of the message id and 16 that of the length; 24 starts the
    // nonce, 40 the server_nonce, and 80 lies inside the encrypted answer. Flipping bit 0 at
    // offset 8 makes the odd id of a server message even. Cases with packet -1 leave the packets
    // alone and give the server bad parameters instead, which setup must do before the server is
    // built.
    const Case cases[] = {
        {"resPQ nonce", 0, flip(24), {}},
        {"resPQ with an even msg_id", 0, flip(8), {}},
        {"resPQ length field", 0, flip(16), {}},
        {"resPQ fingerprint unknown", 0, [](Packet& p) { p[p.size() - 1] ^= 0x40; }, {}},
        {"server_DH_params_ok server_nonce", 1, flip(40), {}},
        {"encrypted answer corrupted", 1, flip(80), {}},
        {"dh_gen_ok hash forged", 2, [](Packet& p) { p[p.size() - 1] ^= 0x01; }, {}},
        {"g that is no quadratic residue", -1, {}, [](Exchange& e) { e.server_options.g = 2; }},
        {"dh_prime that is not prime",
         -1,
         {},
         [](Exchange& e) {
             auto p = mtproto::crypto::telegram_dh_prime();
             // Adding 2 keeps the number odd and 2048 bits long, so neither a parity check nor a
             // length check would reject it.
             p.back() = static_cast<char>(p.back() + 2);
             e.server_options.dh_prime = p;
         }},
        {"dh_prime not 2048 bits",
         -1,
         {},
         [](Exchange& e) { e.server_options.dh_prime = mtproto::crypto::telegram_dh_prime().substr(1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Exchange ex;
        if (c.setup) c.setup(ex);
        if (c.tamper) {
            ex.tamper = [&](int i, Packet& p) {
                if (i == c.packet) c.tamper(p);
            };
        }
        ClientHandshake client({2, {ex.key().public_key()}}, ex.client_random);
        ServerHandshake server(ex.server_options, ex.server_random);
        EXPECT_THROW(ex.run(client, server), mtproto::ProtocolError);
        EXPECT_FALSE(client.done());
        // After a failed exchange the result must stay out of reach: asking for it throws rather
        // than handing out a half-made key.
        EXPECT_THROW((void)client.result(), std::logic_error);
    }
}

TEST(AuthHandshake, ServerAnswersTransportErrors) {
    {
        SCOPED_TRACE("wrong DC id");
        Exchange ex;
        // The client is given DC 5 instead of the 2 used in the other tests, and the server must
        // answer with -444.
        ClientHandshake client({5, {ex.key().public_key()}}, ex.client_random);
        ServerHandshake server(ex.server_options, ex.server_random);
        try {
            ex.run(client, server);
            ADD_FAILURE() << "no transport error";
        } catch (const mtproto::TransportError& e) {
            EXPECT_EQ(e.code(), -444);
        }
    }
    {
        SCOPED_TRACE("a step out of order kills the handshake");
        Exchange ex;
        ClientHandshake client({2, {ex.key().public_key()}}, ex.client_random);
        ServerHandshake server(ex.server_options, ex.server_random);
        const Packet req_pq = client.start(ex.client_now);
        auto res_pq = server.on_packet(req_pq, ex.server_now);
        ASSERT_TRUE(res_pq.packet);
        const Packet req_dh = *client.on_packet(*res_pq.packet, ex.client_now);
        // The intact packet is kept so that it can be sent after the corrupted one. It then gets
        // -404 as well, and so does the first req_pq, which shows that one failure ends this
        // server object for good.
        Packet corrupted = req_dh;
        corrupted[corrupted.size() - 10] ^= 0x01;  // inside encrypted_data
        EXPECT_EQ(server.on_packet(corrupted, ex.server_now).transport_error, -404);
        EXPECT_EQ(server.on_packet(req_dh, ex.server_now).transport_error, -404);
        EXPECT_EQ(server.on_packet(req_pq, ex.server_now).transport_error, -404);
    }
}

}  // namespace
