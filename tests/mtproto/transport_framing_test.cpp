/*
 * Checks how MTProto packets are framed on a byte stream, in the abridged, intermediate and padded
 * intermediate forms. Known-answer vectors fix the exact bytes, FrameDecoder is tried on single
 * frames, and a ClientTransport and ServerTransport pair is run against each other for whole
 * conversations. The server learns the framing from the client's first bytes, so where both ends
 * meet the client sends before the server answers. Decoded results arrive as Inbound entries
 * appended to a vector, and refused input throws ProtocolError.
 */
#include "mtproto/transport/framing.h"

#include <gtest/gtest.h>

#include "mtproto/errors.h"
#include "mtproto/support/wire_support.h"
#include "mtproto/transport/transport.h"

namespace {

using mtproto::transport::ClientOptions;
using mtproto::transport::ClientTransport;
using mtproto::transport::FrameDecoder;
using mtproto::transport::Inbound;
using mtproto::transport::Kind;
using mtproto::transport::ServerOptions;
using mtproto::transport::ServerTransport;
using mtproto::transport::Side;
using wire_test::Bytes;
using wire_test::hex;
using wire_test::unhex;

// Loaded once, on first use inside a running test, so that a missing file is reported as a failure
// of that test.
const base::Json& framing() {
    static const base::Json v = wire_test::load_vector("transport_framing.json");
    return v;
}

Bytes vec(const char* a, const char* b) {
    return unhex(framing()[a][b].get<std::string>());
}

TEST(TransportFraming, ClientFramesMatchKnownAnswers) {
    const Bytes payload = unhex(framing()["payload"].get<std::string>());
    struct Case {
        const char* name;
        Kind kind;
        bool quick_ack;
        Bytes expected_prefix;
        Bytes expected_frame;
    };
    const Case cases[] = {
        {"abridged", Kind::Abridged, false, vec("abridged", "connection_prefix_once"),
         vec("abridged", "frame")},
        {"abridged quick ack", Kind::Abridged, true, vec("abridged", "connection_prefix_once"),
         vec("abridged", "frame_with_quick_ack_request")},
        {"intermediate", Kind::Intermediate, false, vec("intermediate", "connection_prefix_once"),
         vec("intermediate", "frame")},
        {"intermediate quick ack", Kind::Intermediate, true, vec("intermediate", "connection_prefix_once"),
         vec("intermediate", "frame_with_quick_ack_request")},
        {"padded", Kind::PaddedIntermediate, false, vec("padded_intermediate", "connection_prefix_once"),
         vec("padded_intermediate", "frame")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Offers first the length byte and then the padding itself, the order in which the padded
        // transport has to draw them for its frame to match.
        wire_test::ScriptedBytes random;
        const Bytes pad = vec("padded_intermediate", "padding");
        const std::uint8_t pad_len = static_cast<std::uint8_t>(pad.size());
        random.push(std::span(&pad_len, 1));
        random.push(pad);
        ClientTransport t({c.kind, false, 0, {}}, random.as_fill());
        Bytes wire;
        t.send(payload, wire, c.quick_ack);
        Bytes expected = c.expected_prefix;
        expected.insert(expected.end(), c.expected_frame.begin(), c.expected_frame.end());
        EXPECT_EQ(hex(wire), hex(expected));

        // The server end sees the same packet, the quick-ack request and, for the
        // padded transport, no padding.
        ServerTransport s({}, random.as_fill());
        // No kind is given to the server; it has to work it out from the prefix.
        std::vector<Inbound> in;
        s.receive(wire, in);
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(s.kind(), c.kind);
        EXPECT_EQ(in[0].type, Inbound::Type::Packet);
        EXPECT_EQ(in[0].payload, payload);
        EXPECT_EQ(in[0].quick_ack_requested, c.quick_ack);
    }
}

TEST(TransportFraming, LongAbridgedHeader) {
    // 1024 bytes are 256 four-byte words. That exceeds the 126 the one-byte abridged header can
    // hold, so the header is 0x7f and a 3-byte little-endian count: 7f 00 01 00.
    Bytes payload(1024, 0x5a);
    Bytes wire;
    mtproto::transport::encode_frame(Kind::Abridged, Side::Client, payload, false, {}, wire);
    EXPECT_EQ(hex(std::span(wire).first(4)), framing()["abridged"]["big_frame_header_for_1024_byte_payload"]);
    FrameDecoder d(Kind::Abridged, Side::Server);
    std::vector<Inbound> in;
    d.feed(wire, in);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].payload, payload);
}

TEST(TransportFraming, ClientSurfacesServerControlFrames) {
    const auto& qa = framing()["quick_ack_from_server"];
    const auto token = qa["token_uint32"].get<std::uint32_t>();
    struct Case {
        const char* name;
        Kind kind;
        Bytes wire;
        Inbound::Type type;
        std::uint32_t token;
        std::int32_t code;
    };
    // Fields that don't apply are expected to be 0, so a token leaking into an error, or a code
    // into a quick ack, is caught. The code -404 travels as the four bytes 6c fe ff ff.
    const Case cases[] = {
        {"intermediate -404", Kind::Intermediate, vec("transport_error_minus_404", "intermediate_frame"),
         Inbound::Type::Error, 0, -404},
        {"abridged -404", Kind::Abridged, vec("transport_error_minus_404", "abridged_frame"),
         Inbound::Type::Error, 0, -404},
        {"intermediate quick ack", Kind::Intermediate,
         unhex(qa["intermediate_raw_4_bytes"].get<std::string>()), Inbound::Type::QuickAck, token, 0},
        {"abridged quick ack", Kind::Abridged,
         unhex(qa["abridged_raw_4_bytes_byteswapped"].get<std::string>()), Inbound::Type::QuickAck, token, 0},
        {"padded quick ack", Kind::PaddedIntermediate,
         unhex(qa["padded_intermediate_frame_example_no_padding"].get<std::string>()),
         Inbound::Type::QuickAck, token, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder d(c.kind, Side::Client);
        std::vector<Inbound> in;
        d.feed(c.wire, in);
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].type, c.type);
        EXPECT_EQ(in[0].quick_ack_token, c.token);
        EXPECT_EQ(in[0].error_code, c.code);

        // And the server side encodes exactly these bytes.
        Bytes encoded;
        if (c.type == Inbound::Type::Error) {
            mtproto::transport::encode_transport_error(c.kind, c.code, encoded);
        } else {
            wire_test::ScriptedBytes none;
            // A zero length byte makes the padded quick ack come out without padding, as in the
            // vector.
            const std::uint8_t zero = 0;
            none.push(std::span(&zero, 1));
            mtproto::transport::encode_quick_ack(c.kind, c.token, none.as_fill(), encoded);
        }
        EXPECT_EQ(hex(encoded), hex(c.wire));
    }
}

TEST(TransportFraming, PaddedStripsByMtprotoStructure) {
    // The unencrypted req_pq_multi frame is exact; an encrypted packet keeps 24
    // + a multiple of 16 bytes.
    Bytes plain = unhex(framing()["unencrypted_req_pq_multi_intermediate_frame"].get<std::string>());
    // Drops the 4-byte intermediate length, leaving the bare message. Its own body length at
    // offset 16 tells where it ends, so the 7 bytes added below can be removed exactly.
    plain.erase(plain.begin(), plain.begin() + 4);
    Bytes padded = plain;
    padded.insert(padded.end(), {1, 2, 3, 4, 5, 6, 7});
    mtproto::transport::strip_mtproto_padding(padded);
    EXPECT_EQ(padded, plain);

    // A non-zero key id marks the packet as encrypted. Of its 81 bytes, 57 follow the 24-byte
    // head; 57 % 16 = 9 are padding, which leaves 72.
    Bytes encrypted(24 + 48 + 9, 0xab);
    mtproto::transport::strip_mtproto_padding(encrypted);
    EXPECT_EQ(encrypted.size(), 24u + 48u);
}

TEST(TransportFraming, RejectsHostileFrames) {
    struct Case {
        const char* name;
        Kind kind;
        Side receiver;
        Bytes wire;
    };
    // Lengths are little-endian: f0 ff ff 7f announces 2147483632 bytes, and the long abridged
    // form ff ff ff announces 16777215 words, or 67108860 bytes. Only the last case carries a
    // body, so the others must be refused on the header alone. That last body is a 4-byte code of
    // 1, while transport errors are negative.
    const Case cases[] = {
        {"intermediate huge length", Kind::Intermediate, Side::Server, {0xf0, 0xff, 0xff, 0x7f}},
        {"intermediate zero length", Kind::Intermediate, Side::Server, {0, 0, 0, 0}},
        {"intermediate odd length", Kind::Intermediate, Side::Server, {6, 0, 0, 0}},
        {"padded huge length", Kind::PaddedIntermediate, Side::Client, {0x00, 0x00, 0x00, 0x10}},
        {"padded top bit from server", Kind::PaddedIntermediate, Side::Client, {0x10, 0, 0, 0x80}},
        {"abridged zero length", Kind::Abridged, Side::Server, {0x00}},
        {"abridged huge long form", Kind::Abridged, Side::Server, {0x7f, 0xff, 0xff, 0xff}},
        {"positive short code", Kind::Intermediate, Side::Client, {4, 0, 0, 0, 1, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FrameDecoder d(c.kind, c.receiver);
        std::vector<Inbound> in;
        EXPECT_THROW(d.feed(c.wire, in), mtproto::ProtocolError);
        // Nothing was allocated for the announced body.
        EXPECT_LE(d.buffered(), c.wire.size());
    }
}

TEST(TransportFraming, ServerRefusesForeignConnectionStarts) {
    struct Case {
        const char* name;
        ServerOptions options;
        Bytes wire;
    };
    const Bytes http = {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T'};
    const Bytes post = {'P', 'O', 'S', 'T', ' ', '/', 'a', 'b'};
    const Bytes tls = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x02, 0x03};
    const Bytes full = {0x94, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    Bytes bad_tag(64, 0x42);  // decrypts to a random, unknown tag
    const Case cases[] = {
        {"http GET", {}, http},
        {"http POST", {}, post},
        {"tls", {}, tls},
        {"full transport", {}, full},
        {"unknown obfuscated tag", {}, bad_tag},
        {"plain marker when obfuscation is required", {true, {}}, {0xee, 0xee, 0xee, 0xee, 4, 0, 0, 0}},
        {"abridged marker when obfuscation is required",
         {true, {}},
         {0xef, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServerTransport s(c.options, {});
        std::vector<Inbound> in;
        EXPECT_THROW(s.receive(c.wire, in), mtproto::ProtocolError);
    }
}

// Frames of many sizes (both abridged header forms, quick-ack requests) must
// come out identical however the byte stream is cut, plain and obfuscated,
// in both directions.
TEST(TransportFraming, ChunkingInvariance) {
    // One fixed seed drives sizes, contents, transport randomness and cut points, so a failure
    // repeats exactly. An extra draw anywhere shifts the later ones.
    wire_test::SeededBytes rng(20261218);
    for (Kind kind : {Kind::Abridged, Kind::Intermediate, Kind::PaddedIntermediate}) {
        for (bool obfuscated : {false, true}) {
            for (bool one_by_one : {true, false}) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << " obfuscated "
                                                << obfuscated << " one byte at a time " << one_by_one);
                ClientTransport client({kind, obfuscated, 3, {}}, rng.as_fill());
                ServerTransport server({}, rng.as_fill());
                // Cuts the stream into single bytes or pieces of 1 to 700 bytes, the last one
                // clamped to what is left. Each step moves at least one byte, so the loop ends.
                auto feed_split = [&](auto&& feed, const Bytes& wire) {
                    std::size_t at = 0;
                    while (at < wire.size()) {
                        std::size_t n = one_by_one ? 1 : 1 + rng.engine()() % 700;
                        n = std::min(n, wire.size() - at);
                        feed(std::span(wire).subspan(at, n));
                        at += n;
                    }
                };

                std::vector<Bytes> sent;
                std::vector<bool> acks;
                Bytes c2s;
                // Lengths run from 40 to 1304 bytes. 24 + 16 * 30 = 504 bytes is 126 words and
                // takes the short header; 24 + 16 * 31 = 520 is 130 words and takes the long one.
                for (int i = 0; i < 30; ++i) {
                    // Sizes across the abridged 1-byte/4-byte boundary (127 words);
                    // encrypted-looking, so the padded transport strips to 24 + 16k.
                    Bytes p(24 + 16 * (1 + rng.engine()() % 80), 0);
                    rng.fill(p);
                    // Keeps the leading key id from being zero, which would mark the packet as
                    // unencrypted and change how padding is stripped.
                    p[0] |= 1;
                    sent.push_back(p);
                    acks.push_back(i % 3 == 0);
                    client.send(p, c2s, acks.back());
                }
                std::vector<Inbound> at_server;
                feed_split([&](std::span<const std::uint8_t> b) { server.receive(b, at_server); }, c2s);
                ASSERT_EQ(at_server.size(), sent.size());
                EXPECT_EQ(server.kind(), kind);
                EXPECT_EQ(server.obfuscated(), obfuscated);
                EXPECT_EQ(server.dc_id(), obfuscated ? 3 : 0);

                Bytes s2c;
                for (std::size_t i = 0; i < sent.size(); ++i) {
                    EXPECT_EQ(at_server[i].payload, sent[i]);
                    EXPECT_EQ(at_server[i].quick_ack_requested, acks[i]);
                    server.send(sent[i], s2c);
                    // The plain index is passed in, and the client sees it with the top bit set: 3
                    // becomes 0x80000003.
                    if (acks[i]) server.send_quick_ack(static_cast<std::uint32_t>(i), s2c);
                }
                server.send_error(-429, s2c);

                std::vector<Inbound> at_client;
                feed_split([&](std::span<const std::uint8_t> b) { client.receive(b, at_client); }, s2c);
                // k walks the client's entries while i walks the packets, because every third
                // packet is followed by its quick ack. The 30 packets and 10 acks are followed by
                // one error, 41 entries in all.
                std::size_t k = 0;
                for (std::size_t i = 0; i < sent.size(); ++i) {
                    ASSERT_LT(k, at_client.size());
                    EXPECT_EQ(at_client[k].type, Inbound::Type::Packet);
                    EXPECT_EQ(at_client[k++].payload, sent[i]);
                    if (acks[i]) {
                        ASSERT_LT(k, at_client.size());
                        EXPECT_EQ(at_client[k].type, Inbound::Type::QuickAck);
                        EXPECT_EQ(at_client[k++].quick_ack_token, 0x80000000u | i);
                    }
                }
                ASSERT_EQ(k + 1, at_client.size());
                EXPECT_EQ(at_client[k].type, Inbound::Type::Error);
                EXPECT_EQ(at_client[k].error_code, -429);
            }
        }
    }
}

}  // namespace
