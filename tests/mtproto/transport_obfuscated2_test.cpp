#include "mtproto/transport/obfuscated2.h"

#include <gtest/gtest.h>

#include "mtproto/support/wire_support.h"
#include "mtproto/transport/transport.h"

namespace {

using mtproto::transport::ClientTransport;
using mtproto::transport::CtrStream;
using mtproto::transport::Inbound;
using mtproto::transport::Kind;
using mtproto::transport::ObfuscationHeader;
using mtproto::transport::ServerTransport;
using mtproto::transport::Side;
using wire_test::Bytes;
using wire_test::hex;
using wire_test::unhex;

const base::Json& obf() {
    static const base::Json v = wire_test::load_vector("obfuscated2.json");
    return v;
}

Bytes field(const base::Json& j, const char* key) {
    return unhex(j[key].get<std::string>());
}

// The intermediate frame's body, as a payload to hand to a transport.
Bytes body_of_intermediate(const Bytes& frame) {
    return Bytes(frame.begin() + 4, frame.end());
}

TEST(Obfuscated2, DirectConnectionBothEndsMatchKnownAnswers) {
    const auto& v = obf()["direct_connection_example"];
    const auto& sv = v["server_view"];
    wire_test::ScriptedBytes random;
    random.push(field(v, "init_with_tag_and_dc"));
    ClientTransport client({Kind::Intermediate, true, 2, {}}, random.as_fill());

    Bytes wire;
    client.send(body_of_intermediate(field(v, "first_frame_plain")), wire);
    Bytes expected = field(v, "header_sent_on_wire_64");
    const Bytes frame = field(v, "first_frame_on_wire");
    expected.insert(expected.end(), frame.begin(), frame.end());
    EXPECT_EQ(hex(wire), hex(expected));

    // Keys of both ends agree with the published ones.
    ObfuscationHeader init{};
    const Bytes init_bytes = field(v, "init_with_tag_and_dc");
    std::copy(init_bytes.begin(), init_bytes.end(), init.begin());
    const auto ck = mtproto::transport::derive_keys(init, Side::Client);
    EXPECT_EQ(hex(ck.encrypt_key), v["encrypt_key_client_to_server"]);
    EXPECT_EQ(hex(ck.encrypt_iv), v["encrypt_iv_client_to_server"]);
    EXPECT_EQ(hex(ck.decrypt_key), v["decrypt_key_server_to_client"]);
    EXPECT_EQ(hex(ck.decrypt_iv), v["decrypt_iv_server_to_client"]);
    ObfuscationHeader sent{};
    std::copy(wire.begin(), wire.begin() + 64, sent.begin());
    const auto sk = mtproto::transport::derive_keys(sent, Side::Server);
    EXPECT_EQ(hex(sk.decrypt_key), sv["decrypt_key"]);
    EXPECT_EQ(hex(sk.encrypt_key), sv["server_encrypt_key"]);
    EXPECT_EQ(hex(sk.encrypt_iv), sv["server_encrypt_iv"]);

    ServerTransport server({}, {});
    std::vector<Inbound> in;
    server.receive(wire, in);
    EXPECT_EQ(server.kind(), Kind::Intermediate);
    EXPECT_TRUE(server.obfuscated());
    EXPECT_EQ(server.dc_id(), 2);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].payload, body_of_intermediate(field(v, "first_frame_plain")));

    Bytes answer;
    server.send(body_of_intermediate(field(sv, "first_server_frame_plain")), answer);
    EXPECT_EQ(hex(answer), sv["first_server_frame_on_wire"]);

    std::vector<Inbound> back;
    client.receive(answer, back);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].payload, body_of_intermediate(field(sv, "first_server_frame_plain")));
}

TEST(Obfuscated2, ProxySecretKeys) {
    const auto& v = obf()["mtproxy_secret_example"];
    wire_test::ScriptedBytes random;
    random.push(field(v, "init_with_tag_and_dc"));
    const Bytes secret = field(v, "secret_16");
    ClientTransport client({Kind::Intermediate, true, 2, secret}, random.as_fill());
    Bytes wire;
    client.send(Bytes(24, 0), wire);
    EXPECT_EQ(hex(std::span(wire).first(64)), v["header_sent_on_wire_64"]);

    ObfuscationHeader init{};
    const Bytes init_bytes = field(v, "init_with_tag_and_dc");
    std::copy(init_bytes.begin(), init_bytes.end(), init.begin());
    const auto k = mtproto::transport::derive_keys(init, Side::Client, secret);
    EXPECT_EQ(hex(k.encrypt_key), v["encrypt_key"]);
    EXPECT_EQ(hex(k.decrypt_key), v["decrypt_key"]);
    EXPECT_EQ(hex(k.encrypt_iv), v["encrypt_iv"]);
    EXPECT_EQ(hex(k.decrypt_iv), v["decrypt_iv"]);

    // A server holding the secret reads the connection; one without it cannot.
    mtproto::transport::ServerOptions with_secret;
    with_secret.secret = secret;
    ServerTransport good(with_secret, {});
    std::vector<Inbound> in;
    good.receive(wire, in);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].payload, Bytes(24, 0));
    ServerTransport bad({}, {});
    EXPECT_ANY_THROW(bad.receive(wire, in));
}

TEST(Obfuscated2, ThirdPartyHeaderVector) {
    const auto& v = obf()["third_party_crosscheck_gotd"];
    wire_test::ScriptedBytes random;
    random.push(field(v, "random_64"));
    ClientTransport client({Kind::PaddedIntermediate, true, 2, field(v, "secret")}, random.as_fill());
    Bytes wire;
    random.push(Bytes{0});  // no padding on the probe frame
    client.send(Bytes{'a', 'b', 'c', 'd'}, wire);
    EXPECT_EQ(hex(std::span(wire).first(64)), v["expected_header"]);
    // The probe frame is a 4-byte length then "abcd"; the vector encrypts
    // "abcd" right after the header.
    ObfuscationHeader init{};
    const Bytes r = field(v, "random_64");
    std::copy(r.begin(), r.end(), init.begin());
    auto tag = mtproto::transport::protocol_tag(Kind::PaddedIntermediate);
    std::copy(tag.begin(), tag.end(), init.begin() + 56);
    init[60] = 2;
    init[61] = 0;
    const auto keys = mtproto::transport::derive_keys(init, Side::Client, field(v, "secret"));
    CtrStream enc(keys.encrypt_key, keys.encrypt_iv);
    ObfuscationHeader sealed = mtproto::transport::seal_header(init, enc);
    EXPECT_EQ(hex(sealed), v["expected_header"]);
    Bytes abcd{'a', 'b', 'c', 'd'};
    enc.apply(std::span<std::uint8_t>(abcd));
    EXPECT_EQ(hex(abcd), v["encrypt_abcd_after_header"]);
    CtrStream dec(keys.decrypt_key, keys.decrypt_iv);
    Bytes abcd2{'a', 'b', 'c', 'd'};
    dec.apply(std::span<std::uint8_t>(abcd2));
    EXPECT_EQ(hex(abcd2), v["decrypt_stream_xor_abcd_from_start"]);
}

TEST(Obfuscated2, RandomHeadersAvoidForbiddenStarts) {
    // A source that first offers every forbidden start must be asked again.
    const Bytes forbidden[] = {
        {0xef, 1, 2, 3, 4, 5, 6, 7},
        {'H', 'E', 'A', 'D', 1, 2, 3, 4},
        {'P', 'O', 'S', 'T', 1, 2, 3, 4},
        {'G', 'E', 'T', ' ', 1, 2, 3, 4},
        {'O', 'P', 'T', 'I', 1, 2, 3, 4},
        {0x16, 0x03, 0x01, 0x02, 1, 2, 3, 4},
        {0xdd, 0xdd, 0xdd, 0xdd, 1, 2, 3, 4},
        {0xee, 0xee, 0xee, 0xee, 1, 2, 3, 4},
        {9, 9, 9, 9, 0, 0, 0, 0},
    };
    wire_test::ScriptedBytes random;
    for (const auto& f : forbidden) {
        Bytes block(64, 0x11);
        std::copy(f.begin(), f.end(), block.begin());
        ObfuscationHeader h{};
        std::copy(block.begin(), block.end(), h.begin());
        EXPECT_TRUE(mtproto::transport::is_forbidden_init(h)) << hex(f);
        random.push(block);
    }
    Bytes ok(64, 0x22);
    random.push(ok);
    const auto init = mtproto::transport::make_init(Kind::Abridged, -4, random.as_fill());
    EXPECT_EQ(random.left(), 0u);
    EXPECT_EQ(init[0], 0x22);
    EXPECT_EQ(hex(std::span(init).subspan(56, 6)), "efefefeffcff");
}

}  // namespace
