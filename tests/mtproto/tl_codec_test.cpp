/*
 * Checks the TL codec from both sides: values that encode must decode to the same value and bytes,
 * and damaged input must throw DecodeError. Filler invents a value for a constructor from the
 * schema, encode and decode carry it to wire form and back, and the expect_same pair walks the two
 * trees in step. Hand-written byte strings and recorded vectors cover what a round trip can't
 * show, namely a mistake that both directions share. The gzip helpers build packed bodies for the
 * unpacking and malformed-input tests.
 */
#include "mtproto/tl/codec.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "mtproto/crypto_test_vectors.h"
#include "mtproto/errors.h"
#include "mtproto/tl/wire.h"

namespace mtproto::tl {
namespace {

using mtproto::testing::unhex;
using mtproto::testing::vector_file;

// Builds a value for every parameter of a constructor. The constructor under
// test gets every optional field; nested objects take the cheapest constructor
// of their type so that recursive types terminate.
class Filler {
  public:
    // Indexes constructors by the type they produce, leaving out methods. The index holds pointers
    // and schema_ is a reference, so the schema must outlive the Filler.
    explicit Filler(const Schema& s) : schema_(s) {
        for (const Constructor* c : s.all()) {
            if (!c->is_method) by_type_[c->type].push_back(c);
        }
    }

    // depth is 0 for the constructor under test and grows by one for each object nested inside it.
    // The limit of 40 turns a type that can't terminate into an exception naming the constructor.
    Object object(const Constructor& c, int depth) {
        if (depth > 40) throw std::runtime_error("filler recursion at " + c.name);
        Object obj(c);
        for (std::size_t i = 0; i < c.params.size(); ++i) {
            const Param& p = c.params[i];
            if (p.type.kind == TypeKind::Flags) continue;
            if (p.flag_param >= 0 && depth > 0) continue;
            obj.fields()[i] = value(p.type, depth + 1);
        }
        return obj;
    }

    Value value(const Type& t, int depth) {
        // The counter runs on across calls and objects, so neighbouring numbers and strings differ
        // and a swapped pair shows up in the comparison.
        ++n_;
        switch (t.kind) {
            case TypeKind::Int:
                // Covers both signs: n_ = 12 gives -4972 and n_ = 13 gives 2947.
                return static_cast<std::int32_t>(n_ * 7919 - 100000);
            case TypeKind::Long:
                // Multiplying by 2^32 + 1 puts n_ in both halves before the subtraction, so a
                // swapped or dropped half is noticed. Values are negative up to n_ = 255 and reach
                // 256 at n_ = 256.
                return static_cast<std::int64_t>(n_) * 0x100000001LL - (1LL << 40);
            case TypeKind::Double:
                return 0.5 + n_;
            case TypeKind::I128: {
                Int128 v{};
                v.fill(static_cast<std::uint8_t>(n_));
                v[0] = 1;
                return v;
            }
            case TypeKind::I256: {
                Int256 v{};
                v.fill(static_cast<std::uint8_t>(n_));
                v[31] = 2;
                return v;
            }
            case TypeKind::String:
                // A counter divisible by 7 gives 300 bytes, which needs the long length form that
                // TL uses from 254 bytes up; the short strings vary in length and so in padding.
                return n_ % 7 == 0 ? std::string(300, static_cast<char>('a' + n_ % 26))
                                   : "s" + std::to_string(n_);
            case TypeKind::Bool:
                return n_ % 2 == 0;
            case TypeKind::True:
                return true;
            case TypeKind::Flags:
                return Value();
            case TypeKind::Boxed:
                return object(cheapest(t.name), depth);
            case TypeKind::Bare:
                return object(*schema_.find(t.name), depth);
            case TypeKind::Vector:
            case TypeKind::BareVector: {
                Value::Vector v;
                // Vectors in the object under test and in the objects directly inside it get two
                // elements, deeper ones none. An empty vector ends recursion through element types
                // that cost() doesn't count.
                const int count = depth <= 2 ? 2 : 0;
                for (int i = 0; i < count; ++i) v.push_back(value(*t.elem, depth));
                return v;
            }
            case TypeKind::Query:
            case TypeKind::Any:
                return Object(*schema_.find("help.getConfig"));
        }
        return Value();
    }

  private:
    // Counts the required fields that would nest another object. Optional fields are left empty
    // below the top and vectors become empty deeper down, so neither counts.
    static int cost(const Constructor& c) {
        int n = 0;
        for (const auto& p : c.params) {
            if (p.flag_param < 0 && (p.type.kind == TypeKind::Boxed || p.type.kind == TypeKind::Bare)) ++n;
        }
        return n;
    }
    // On equal cost the first one in schema order wins. A type that no constructor produces
    // throws.
    const Constructor& cheapest(const std::string& type) {
        const auto it = by_type_.find(type);
        if (it == by_type_.end()) throw std::runtime_error("no constructor of type " + type);
        const Constructor* best = it->second.front();
        for (const Constructor* c : it->second) {
            if (cost(*c) < cost(*best)) best = c;
        }
        return *best;
    }

    const Schema& schema_;
    std::map<std::string, std::vector<const Constructor*>> by_type_;
    int n_ = 0;
};

// Equal up to flag words, which the encoder computes.
void expect_same(const Value& built, const Value& got, const std::string& where);

// ASSERT macros return only from the function they stand in, so a mismatch ends this branch while
// the caller goes on with its next field. The id check comes first because the loop indexes both
// field lists by the parameters of built.
void expect_same_object(const Object& built, const Object& got, const std::string& where) {
    ASSERT_FALSE(got.is_null()) << where;
    ASSERT_EQ(built.id(), got.id()) << where;
    const auto& params = built.constructor().params;
    for (std::size_t i = 0; i < params.size(); ++i) {
        // A flag word left absent by the builder is compared with nothing, since the decoded one
        // holds the computed bits.
        if (params[i].type.kind == TypeKind::Flags && !built.fields()[i].present()) continue;
        expect_same(built.fields()[i], got.fields()[i], where + "." + params[i].name);
    }
}

void expect_same(const Value& built, const Value& got, const std::string& where) {
    if (built.is_object()) {
        ASSERT_TRUE(got.is_object()) << where;
        expect_same_object(built.as_object(), got.as_object(), where);
    } else if (built.is_vector()) {
        ASSERT_TRUE(got.is_vector()) << where;
        ASSERT_EQ(built.as_vector().size(), got.as_vector().size()) << where;
        for (std::size_t i = 0; i < built.as_vector().size(); ++i) {
            expect_same(built.as_vector()[i], got.as_vector()[i], where + "[" + std::to_string(i) + "]");
        }
    } else {
        EXPECT_TRUE(built == got) << where;
    }
}

// Runs over methods as well as constructors, with every optional field set. Encoding the decoded
// value again catches fields that compare equal yet are written differently.
TEST(TlCodec, EveryConstructorRoundTrips) {
    const Schema& schema = default_schema();
    Filler filler(schema);
    std::size_t count = 0;
    for (const Constructor* c : schema.all()) {
        SCOPED_TRACE(c->name);
        const Object built = filler.object(*c, 0);
        const std::string wire = encode(built);
        const Object got = decode(wire);
        expect_same_object(built, got, c->name);
        EXPECT_EQ(encode(got), wire);
        // A truncated encoding can never decode: the parse needs every byte.
        EXPECT_THROW(decode(std::string_view(wire).substr(0, wire.size() - 1)), DecodeError);
        ++count;
    }
    // Guards against a schema table that is empty or cut short, for which the loop would pass
    // without testing much.
    EXPECT_GT(count, 2000u);
    EXPECT_EQ(schema.layer(), 223);
}

// Cuts at each length from 0 to one byte short. Of the ids, 0x3ae56482 is the current message
// layout and 0x9815cec8 an older one.
TEST(TlCodec, EveryPrefixOfNestedObjectsIsRejected) {
    Filler filler(default_schema());
    for (std::uint32_t id : {0x3ae56482u, 0x1c32b11cu, 0x31774388u, 0x9815cec8u}) {
        const Object built = filler.object(*default_schema().find(id), 0);
        const std::string wire = encode(built);
        SCOPED_TRACE(built.name());
        for (std::size_t n = 0; n < wire.size(); ++n) {
            EXPECT_THROW(decode(std::string_view(wire).substr(0, n)), DecodeError) << n;
        }
    }
}

TEST(TlCodec, EncodesKnownRequestsByteExact) {
    const auto msgs = vector_file("mtproto2_messages.json");
    const Object query =
        make("invokeWithLayer", {{"layer", 223},
                                 {"query", make("initConnection", {{"api_id", 12345},
                                                                   {"device_model", "KitTest"},
                                                                   {"system_version", "Linux 6.1"},
                                                                   {"app_version", "0.1.0"},
                                                                   {"system_lang_code", "en"},
                                                                   {"lang_pack", ""},
                                                                   {"lang_code", "en"},
                                                                   {"query", make("help.getConfig")}})}});
    EXPECT_EQ(encode(query), unhex(msgs["client_to_server"]["body"].get<std::string>()));

    const auto sample = vector_file("samples_auth_key.json")["published"];
    std::string header = unhex(sample["req_pq_multi_unencrypted_message"].get<std::string>());
    Int128 nonce{};
    const std::string n = unhex(sample["nonce"].get<std::string>());
    std::copy(n.begin(), n.end(), nonce.begin());
    // The first 20 bytes of an unencrypted message are its envelope: 8 of zero key id, 8 of
    // message id and 4 of body length. The TL body starts after them.
    EXPECT_EQ(encode(make("req_pq_multi", {{"nonce", nonce}})), header.substr(20));
    EXPECT_EQ(unhex(sample["p_q_inner_data_dc_serialized"].get<std::string>()).substr(0, 4),
              std::string("\x95\x5f\xf5\xa9", 4));
}

TEST(TlCodec, DecodesPublishedHandshakeReplies) {
    const auto sample = vector_file("samples_auth_key.json");
    const std::string respq = unhex(sample["published"]["resPQ_unencrypted_message"].get<std::string>());
    const Object res = decode(std::string_view(respq).substr(20));
    EXPECT_EQ(res.name(), "resPQ");
    EXPECT_EQ(res["pq"].as_bytes(), unhex(sample["published"]["pq_bytes"].get<std::string>()));
    const auto& fps = res["server_public_key_fingerprints"].as_vector();
    ASSERT_EQ(fps.size(), 3u);
    EXPECT_EQ(static_cast<std::uint64_t>(fps[2].as_long()), 0xd09d1d85de64fd85ULL);

    // server_DH_inner_data after its SHA-1, followed by padding the caller skips.
    const std::string answer = unhex(sample["recomputed"]["answer_with_hash_decrypted"].get<std::string>());
    std::size_t used = 0;
    // Passing &used lets decode stop at the end of the object and report its length; without it,
    // the leftover padding makes the same bytes an error, as the last check shows.
    const Object inner = decode(std::string_view(answer).substr(20), &used);
    EXPECT_EQ(inner.name(), "server_DH_inner_data");
    EXPECT_EQ(inner["g"].as_int(), 3);
    EXPECT_EQ(inner["server_time"].as_int(), 1707425105);
    EXPECT_EQ(inner["dh_prime"].as_bytes(), unhex(sample["published"]["dh_prime"].get<std::string>()));
    EXPECT_EQ(answer.size() - 20 - used, sample["recomputed"]["answer_padding_length"].get<std::size_t>());
    EXPECT_THROW(decode(std::string_view(answer).substr(20)), DecodeError);
}

TEST(TlCodec, FlagsFollowPresentFields) {
    Object req = make("channels.searchPosts", {{"hashtag", "психология"},
                                               {"offset_rate", 0},
                                               {"offset_peer", make("inputPeerEmpty")},
                                               {"offset_id", 0},
                                               {"limit", 50}});
    const std::string wire = encode(req);
    // Reads the raw words in wire order: constructor id, then the flag word. Only bit 0 is set,
    // for hashtag, although the caller never named a flag word.
    Reader r(wire);
    EXPECT_EQ(r.u32(), 0xf2c4f24du);
    EXPECT_EQ(r.u32(), 1u);
    EXPECT_EQ(r.bytes(), "психология");
    const Object back = decode(wire);
    EXPECT_TRUE(back.has("hashtag"));
    EXPECT_FALSE(back.has("query"));
    EXPECT_FALSE(back["query"].present());
    EXPECT_FALSE(back["no_such_field"].present());

    // A `true` flag reads as a bool either way, and has() only when set.
    Object user = make("user", {{"id", std::int64_t{5}}, {"deleted", true}});
    const Object u = decode(encode(user));
    EXPECT_TRUE(u["deleted"].as_bool());
    EXPECT_TRUE(u.has("deleted"));
    EXPECT_FALSE(u["self"].as_bool());
    EXPECT_FALSE(u.has("self"));
}

TEST(TlCodec, RejectsBadValuesOnEncoding) {
    struct Case {
        const char* name;
        Object obj;
    };
    // make() accepts all of these, so the fault has to be found by encode(). A wrong field or
    // constructor name is refused earlier, by make() itself.
    const Case cases[] = {
        {"missing required", make("inputPeerUser", {{"user_id", std::int64_t{1}}})},
        {"wrong kind", make("inputPeerUser", {{"user_id", "x"}, {"access_hash", std::int64_t{1}}})},
        {"wrong type of object", make("messages.getHistory", {{"peer", make("inputUserSelf")}})},
        {"constructor as query", make("invokeWithLayer", {{"layer", 1}, {"query", make("inputPeerEmpty")}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(encode(c.obj), EncodeError);
    }
    EXPECT_THROW(make("noSuchConstructor"), TypeError);
    EXPECT_THROW(make("inputPeerEmpty", {{"x", 1}}), TypeError);
}

// Compresses in a single call: deflate with Z_FINISH completes only if the output has room for
// everything, hence deflateBound plus 32 spare bytes. deflateBound is asked after deflateInit2
// because its answer depends on the chosen settings.
std::string gzip(const std::string& data) {
    z_stream zs{};
    // Adding 16 to the window size of 15 asks zlib for a gzip header and trailer in place of the
    // zlib ones.
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// The result starts with an id like a boxed object, so it can be packed again or put wherever such
// an object may stand.
std::string gzip_packed(const std::string& body) {
    Writer w;
    w.u32(ID_GZIP_PACKED);
    w.bytes(gzip(body));
    return w.take();
}

// A vector on the wire carries no element type, so decode_result takes that from the request,
// looking through invokeWithLayer to the inner query. Plain and packed bodies must give the same
// result.
TEST(TlCodec, UnpacksGzipPackedWhereverABoxedValueIsExpected) {
    const Object users_req = make("users.getUsers", {{"id", Value::Vector{make("inputUserSelf")}}});
    EXPECT_EQ(to_string(result_type(users_req)), "Vector<User>");
    const Object wrapped = make("invokeWithLayer", {{"layer", 223}, {"query", users_req}});
    EXPECT_EQ(to_string(result_type(wrapped)), "Vector<User>");

    Writer w;
    w.u32(ID_VECTOR);
    w.u32(2);
    encode(w, make("userEmpty", {{"id", std::int64_t{1}}}));
    encode(w, make("user", {{"id", std::int64_t{2}}, {"first_name", "Анна"}}));
    const std::string plain = w.take();
    for (const std::string& body : {plain, gzip_packed(plain)}) {
        const Value v = decode_result(body, wrapped);
        ASSERT_EQ(v.as_vector().size(), 2u);
        EXPECT_EQ(v.as_vector()[1].as_object()["first_name"].as_string(), "Анна");
    }
    // Nested inside a field, and packed twice.
    const std::string peer = encode(make("peerChannel", {{"channel_id", std::int64_t{77}}}));
    const Object packed = decode(gzip_packed(gzip_packed(
        encode(make("dialogPeer", {{"peer", make("peerUser", {{"user_id", std::int64_t{3}}})}})))));
    EXPECT_EQ(packed["peer"].as_object()["user_id"].as_long(), 3);
    EXPECT_EQ(decode(gzip_packed(peer))["channel_id"].as_long(), 77);
}

TEST(TlCodec, RejectsMalformedInput) {
    const std::string peer = encode(make("peerChannel", {{"channel_id", std::int64_t{77}}}));
    Writer deep;
    for (int i = 0; i < 200; ++i) deep.u32(0x6724abc4);  // textBold text:RichText
    deep.u32(0xdc3d824f);                                // textEmpty
    Writer huge_vec;
    huge_vec.u32(0x62d6b459);  // msgs_ack msg_ids:Vector<long>
    huge_vec.u32(ID_VECTOR);
    // Announces 268435456 longs, 2 GiB of data, and supplies one.
    huge_vec.u32(0x10000000);
    huge_vec.u64(1);
    Writer neg_vec;
    neg_vec.u32(0x62d6b459);
    neg_vec.u32(ID_VECTOR);
    neg_vec.i32(-1);
    Writer long_string;
    long_string.u32(0x2144ca19);  // rpc_error error_code:int error_message:string
    long_string.u32(420);
    // 0xfe announces a 3-byte little-endian length, here 65535, followed by only 4 bytes. The
    // literal is split so that abcd isn't read as part of the hex escape, and the explicit size
    // keeps the embedded zero.
    long_string.raw(
        std::string("\xfe\xff\xff\x00"
                    "abcd",
                    8));
    Writer bad_bool;
    bad_bool.u32(0xc7345e6a);  // jsonBool value:Bool
    bad_bool.u32(0x12345678);
    Writer bad_gzip;
    bad_gzip.u32(ID_GZIP_PACKED);
    bad_gzip.bytes("not gzip at all");
    std::string truncated_gzip = gzip_packed(peer);
    {
        Reader r(truncated_gzip);
        r.u32();
        std::string z = r.bytes();
        // Halves the compressed data and wraps it again with a correct string length, so only the
        // gzip stream is incomplete.
        z.resize(z.size() / 2);
        Writer w;
        w.u32(ID_GZIP_PACKED);
        w.bytes(z);
        truncated_gzip = w.take();
    }
    Writer wrong_type;
    wrong_type.u32(0xe56dbf05);  // dialogPeer peer:Peer
    wrong_type.u32(0x27bcbbfc);  // an inputPeerChannel: an InputPeer, not a Peer
    wrong_type.u64(1);
    wrong_type.u64(2);

    struct Case {
        const char* name;
        std::string data;
    };
    // A top-level vector gives decode no element type to go by, unlike decode_result.
    const Case cases[] = {
        {"empty", ""},
        {"short id", "\x01\x02"},
        {"unknown constructor", std::string("\x01\x02\x03\x04", 4)},
        {"nesting too deep", deep.take()},
        {"vector longer than input", huge_vec.take()},
        {"negative vector length", neg_vec.take()},
        {"string past the end", long_string.take()},
        {"bare vector id at top", std::string("\x15\xc4\xb5\x1c\x00\x00\x00\x00", 8)},
        {"not a Bool", bad_bool.take()},
        {"corrupt gzip", bad_gzip.take()},
        {"truncated gzip", truncated_gzip},
        {"object of the wrong type", wrong_type.take()},
        {"trailing bytes", peer + std::string(4, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(decode(c.data), DecodeError);
    }
}

}  // namespace
}  // namespace mtproto::tl
