// Known answers for AES, the MTProto 2.0 key derivation, auth key ids, salts,
// the handshake key/iv and pq factoring, from shared/telegram/vectors.

#include "mtproto/crypto/aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>

#include "mtproto/crypto/hash.h"
#include "mtproto/crypto/kdf.h"
#include "mtproto/crypto/pq.h"
#include "mtproto/crypto/random.h"
#include "mtproto/crypto_test_vectors.h"

namespace mtproto::crypto {
namespace {

using testing::hex;
using testing::hexfield;
using testing::vector_file;

// A wrong length is recorded as a failure but does not stop the test, so the copy is cut to the
// shorter size: a 10-byte string in arr<16> fills 10 bytes and leaves 6 zero, and nothing is read
// past the end.
template <std::size_t N>
std::array<std::uint8_t, N> arr(const std::string& b) {
    std::array<std::uint8_t, N> a{};
    EXPECT_EQ(b.size(), N);
    std::memcpy(a.data(), b.data(), std::min(N, b.size()));
    return a;
}

// The length is passed explicitly because keys and hashes may contain zero bytes, which would end
// a C string early.
template <std::size_t N>
std::string str(const std::array<std::uint8_t, N>& a) {
    return std::string(reinterpret_cast<const char*>(a.data()), N);
}

TEST(CryptoAes, IgeMatchesKnownAnswers) {
    // The file outlives the loop: a member of a temporary in the range would not.
    const auto file = vector_file("aes256_ige.json");
    for (const auto& v : file["vectors"]) {
        SCOPED_TRACE(v["name"].get<std::string>());
        const auto key = hexfield(v, "key");
        const auto iv = hexfield(v, "iv");
        EXPECT_EQ(hex(aes_ige_encrypt(hexfield(v, "plaintext"), key, iv)),
                  v["ciphertext"].get<std::string>());
        EXPECT_EQ(hex(aes_ige_decrypt(hexfield(v, "ciphertext"), key, iv)),
                  v["plaintext"].get<std::string>());
    }
    // IGE adds no padding of its own, so 15 bytes, which is not a whole number of 16-byte blocks,
    // must be refused. The next check passes a 16-byte key where AES-256 needs 32.
    EXPECT_THROW(aes_ige_encrypt(std::string(15, 'x'), std::string(32, 'k'), std::string(32, 'i')),
                 std::invalid_argument);
    EXPECT_THROW(aes_ige_encrypt(std::string(16, 'x'), std::string(16, 'k'), std::string(32, 'i')),
                 std::invalid_argument);
}

// IGE written out from its definition over raw single-block AES, as a second
// implementation on random data.
TEST(CryptoAes, IgeAgreesWithBlockwiseDefinition) {
    // A fixed seed makes a mismatch between the two implementations repeatable.
    SeededRandom rnd(7);
    const Bytes key = rnd.bytes(32);
    const Bytes iv = rnd.bytes(32);
    const Bytes plain = rnd.bytes(16 * 601);  // spans several encryption chunks
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // ECB is the bare block cipher with no chaining, so all the linking of blocks is done by the
    // loop below.
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr,
                                 reinterpret_cast<const unsigned char*>(key.data()), nullptr),
              1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // The 32-byte iv stands for the block before the first: its first half acts as the previous
    // ciphertext, its second half as the previous plaintext. Swapping them would change the first
    // block and, through the chain, those after it.
    std::string c_prev = iv.substr(0, 16);
    std::string p_prev = iv.substr(16);
    std::string expected;
    // Computes c[i] = E(p[i] ^ c[i-1]) ^ p[i-1] for each block.
    for (std::size_t off = 0; off < plain.size(); off += 16) {
        std::string p = plain.substr(off, 16);
        std::string in(16, '\0');
        for (int i = 0; i < 16; ++i)
            in[static_cast<std::size_t>(i)] =
                static_cast<char>(p[static_cast<std::size_t>(i)] ^ c_prev[static_cast<std::size_t>(i)]);
        std::string out(16, '\0');
        int len = 0;
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                          reinterpret_cast<const unsigned char*>(in.data()), 16);
        for (int i = 0; i < 16; ++i)
            out[static_cast<std::size_t>(i)] =
                static_cast<char>(out[static_cast<std::size_t>(i)] ^ p_prev[static_cast<std::size_t>(i)]);
        expected += out;
        // The chain carries the finished ciphertext, after the second XOR, and the original
        // plaintext p, not the masked input that went into the cipher.
        c_prev = out;
        p_prev = p;
    }
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(aes_ige_encrypt(plain, key, iv), expected);
    EXPECT_EQ(aes_ige_decrypt(expected, key, iv), plain);
}

TEST(CryptoAes, CtrStreamsTheObfuscationHeader) {
    const auto v = vector_file("obfuscated2.json")["direct_connection_example"];
    // One object serves both calls because it keeps the position in the keystream. A new one for
    // the frame would start again at the beginning and give other bytes.
    AesCtr enc(hexfield(v, "encrypt_key_client_to_server"), hexfield(v, "encrypt_iv_client_to_server"));
    EXPECT_EQ(hex(enc.apply(hexfield(v, "init_with_tag_and_dc"))), v["encrypted_init_64"].get<std::string>());
    // The stream continues where the header left off.
    EXPECT_EQ(hex(enc.apply(hexfield(v, "first_frame_plain"))), v["first_frame_on_wire"].get<std::string>());
}

TEST(CryptoKdf, MessageKeysBothDirections) {
    const auto v = vector_file("mtproto2_kdf.json");
    const auto auth_key = hexfield(v, "auth_key");
    const auto msg_key = arr<16>(hexfield(v, "msg_key"));
    // The names double as keys into the vector file. In MTProto 2.0 the direction selects an
    // offset into the auth key, 0 from client to server and 8 the other way, so the same message
    // key yields different AES keys.
    const struct {
        const char* name;
        Direction dir;
    } cases[] = {{"x0", Direction::ClientToServer}, {"x8", Direction::ServerToClient}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AesKeyIv k = message_key_iv(auth_key, msg_key, c.dir);
        EXPECT_EQ(hex(str(k.key)), v[c.name]["aes_key"].get<std::string>());
        EXPECT_EQ(hex(str(k.iv)), v[c.name]["aes_iv"].get<std::string>());
    }
    // Dropping one byte leaves 255; the derivation reads fixed offsets, so a short auth key has to
    // be refused.
    EXPECT_THROW(message_key_iv(auth_key.substr(1), msg_key, Direction::ClientToServer),
                 std::invalid_argument);
}

// A whole encrypted packet each way: msg_key over the padded plaintext, the
// derived key, the IGE ciphertext; and the wrong direction's keys fail.
TEST(CryptoKdf, EncryptedPacketsMatchBothDirections) {
    const auto v = vector_file("mtproto2_messages.json");
    const auto auth_key = hexfield(v, "auth_key");
    const struct {
        const char* name;
        Direction dir;
        Direction wrong;
    } cases[] = {{"client_to_server", Direction::ClientToServer, Direction::ServerToClient},
                 {"server_to_client", Direction::ServerToClient, Direction::ClientToServer}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto& m = v[c.name];
        // The padding is part of what msg_key covers, so it must be appended before hashing and
        // not just before encryption.
        const Bytes plain = hexfield(m, "plaintext_header_and_body") + hexfield(m, "padding");
        EXPECT_EQ(hex(msg_key_large(auth_key, plain, c.dir)), m["msg_key_large"].get<std::string>());
        // The middle 16 bytes, 8 to 23, of the 32-byte hash checked above.
        const auto key = msg_key(auth_key, plain, c.dir);
        EXPECT_EQ(hex(str(key)), m["msg_key"].get<std::string>());
        const AesKeyIv kiv = message_key_iv(auth_key, key, c.dir);
        const Bytes enc = aes_ige_encrypt(plain, kiv.key, kiv.iv);
        EXPECT_EQ(hex(enc), m["encrypted_data"].get<std::string>());
        const std::string packet = hexfield(m, "packet");
        // Order on the wire: key id, then msg_key in the clear, then the ciphertext. The receiver
        // needs the first two before it can derive the AES key.
        EXPECT_EQ(packet, hexfield(v, "auth_key_id_wire") + str(key) + enc);

        // The receiver recomputes msg_key from what it decrypted.
        const AesKeyIv wrong = message_key_iv(auth_key, key, c.wrong);
        // IGE decryption with the wrong keys raises no error and simply returns other bytes; the
        // differing msg_key is what reveals it.
        EXPECT_NE(str(msg_key(auth_key, aes_ige_decrypt(enc, wrong.key, wrong.iv), c.dir)), str(key));
        EXPECT_EQ(str(msg_key(auth_key, aes_ige_decrypt(enc, kiv.key, kiv.iv), c.dir)), str(key));
    }
}

TEST(CryptoKdf, AuthKeyIdSaltAndHandshakeKeys) {
    // The file outlives the loop: a member of a temporary in the range would not.
    const auto file = vector_file("auth_key_id_and_salt.json");
    for (const auto& v : file["vectors"]) {
        SCOPED_TRACE(v["name"].get<std::string>());
        const auto auth_key = hexfield(v, "auth_key");
        EXPECT_EQ(hex(sha1(auth_key)), v["sha1"].get<std::string>());
        // The id is the last 8 bytes of the SHA-1 above, while the aux hash further down is its
        // first 8.
        EXPECT_EQ(auth_key_id(auth_key), v["auth_key_id_int64"].get<std::int64_t>());
        const auto new_nonce = arr<32>(hexfield(v, "new_nonce"));
        const auto server_nonce = arr<16>(hexfield(v, "server_nonce"));
        // The first salt is the XOR of the first 8 bytes of the two nonces, so client and server
        // get it without sending it.
        EXPECT_EQ(initial_server_salt(new_nonce, server_nonce), v["server_salt_int64"].get<std::int64_t>());
        // Written out lowest byte first, as integers travel in MTProto: 0x0102 becomes 02 01 and
        // six zero bytes. The unsigned type keeps the shifts free of sign bits.
        std::uint64_t aux = static_cast<std::uint64_t>(auth_key_aux_hash(auth_key));
        std::string aux_wire;
        for (int i = 0; i < 8; ++i) aux_wire.push_back(static_cast<char>(aux >> (8 * i)));
        EXPECT_EQ(hex(aux_wire), v["aux_hash_wire"].get<std::string>());
        // Not all vectors carry the handshake fields, and reading a missing one would fail.
        if (v.contains("new_nonce_hash1")) {
            // The numbers 1, 2 and 3 belong to the server's three closing answers, ok, retry and
            // fail, so that one cannot be passed off as another.
            for (int n = 1; n <= 3; ++n) {
                EXPECT_EQ(hex(str(new_nonce_hash(new_nonce, n, auth_key))),
                          v["new_nonce_hash" + std::to_string(n)].get<std::string>());
            }
            const AesKeyIv tmp = handshake_key_iv(new_nonce, server_nonce);
            EXPECT_EQ(hex(str(tmp.key)), v["tmp_aes_key"].get<std::string>());
            EXPECT_EQ(hex(str(tmp.iv)), v["tmp_aes_iv"].get<std::string>());
        }
    }
    // The same derivation again, this time on the nonces of the published exchange.
    const auto s = vector_file("samples_auth_key.json");
    const AesKeyIv tmp = handshake_key_iv(arr<32>(hexfield(s["published"], "new_nonce")),
                                          arr<16>(hexfield(s["published"], "server_nonce")));
    EXPECT_EQ(hex(str(tmp.key)), s["recomputed"]["tmp_aes_key"].get<std::string>());
    EXPECT_EQ(hex(str(tmp.iv)), s["recomputed"]["tmp_aes_iv"].get<std::string>());
}

TEST(CryptoPq, FactorsKnownAndHardProducts) {
    // The file outlives the loop: a member of a temporary in the range would not.
    const auto file = vector_file("pq_factorization.json");
    for (const auto& v : file["vectors"]) {
        const std::uint64_t pq = pq_from_bytes(hexfield(v, "pq_bytes"));
        EXPECT_EQ(std::to_string(pq), v["pq_decimal"].get<std::string>());
        const auto [p, q] = factorize_pq(pq);
        // The smaller factor must come first, because the handshake sends p and q in that order.
        EXPECT_EQ(uint_to_bytes(p), hexfield(v, "p_bytes"));
        EXPECT_EQ(uint_to_bytes(q), hexfield(v, "q_bytes"));
    }
    // Chosen for the extremes: the smallest product, very uneven factors, two factors just under
    // 2^32 whose product nearly fills 64 bits, and a square, where both factors are equal. All the
    // products fit in 64 bits, so the multiplication below does not wrap.
    const struct {
        std::uint64_t p;
        std::uint64_t q;
    } cases[] = {{2, 3},
                 {2, 4294967291ULL},
                 {65521, 65537},
                 {4294967279ULL, 4294967291ULL},
                 {3, 3074457345618258599ULL},
                 {1000003, 1000003}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.p);
        const auto [p, q] = factorize_pq(c.p * c.q);
        EXPECT_EQ(p, c.p);
        EXPECT_EQ(q, c.q);
    }
    // 0 and 1 have no prime factors and the others are primes, the last one the largest below
    // 2^64. With nothing to find, the function must throw and not search forever.
    for (std::uint64_t bad : {0ULL, 1ULL, 3ULL, 4294967291ULL, 18446744073709551557ULL}) {
        EXPECT_THROW(factorize_pq(bad), std::invalid_argument) << bad;
    }
    // Nine bytes do not fit into 64 bits.
    EXPECT_THROW(pq_from_bytes(std::string(9, '\1')), std::invalid_argument);
}

TEST(CryptoRandom, SeededStreamsRepeatAndDiffer) {
    SeededRandom a(1);
    SeededRandom b(1);
    SeededRandom c(2);
    const Bytes x = a.bytes(100);
    // Drawn in a statement of its own because C++ does not fix which operand of + is evaluated
    // first; two draws in one expression could come out swapped.
    const Bytes first = b.bytes(40);
    // One draw of 100 bytes must equal draws of 40 and 60 joined, so the stream does not depend on
    // how it is split.
    EXPECT_EQ(x, first + b.bytes(60));
    EXPECT_NE(x, c.bytes(100));
    EXPECT_NE(system_random().bytes(32), system_random().bytes(32));
}

}  // namespace
}  // namespace mtproto::crypto
