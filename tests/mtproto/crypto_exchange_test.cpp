// RSA_PAD, key fingerprints, the DH checks and the SRP proof against the
// published key exchange and the vectors in shared/telegram/vectors.

#include "mtproto/crypto/rsa.h"

#include <gtest/gtest.h>

#include <deque>

#include "mtproto/crypto/bigint.h"
#include "mtproto/crypto/dh.h"
#include "mtproto/crypto/random.h"
#include "mtproto/crypto/srp.h"
#include "mtproto/crypto_test_vectors.h"
#include "mtproto/errors.h"

namespace mtproto::crypto {
namespace {

using testing::hex;
using testing::hexfield;
using testing::vector_file;

// Hands out prepared byte strings in order, one per draw.
class ScriptedRandom final : public Random {
  public:
    // The script fixes more than the values: order and size of the draws must match too, so code
    // that asks for randomness differently fails the test.
    explicit ScriptedRandom(std::deque<Bytes> draws) : draws_(std::move(draws)) {}
    void fill(std::span<std::uint8_t> out) override {
        // A failed ASSERT returns from fill() and leaves the output untouched. The caller carries
        // on, so later mismatches in the same test may only be a result of this one.
        ASSERT_FALSE(draws_.empty());
        ASSERT_EQ(draws_.front().size(), out.size());
        std::memcpy(out.data(), draws_.front().data(), out.size());
        draws_.pop_front();
    }

  private:
    std::deque<Bytes> draws_;
};

// Walks from the top four bits (i = 15, a shift of 60) down to the lowest, so the result has 16
// digits with leading zeros kept: 1 gives fifteen zeros and a 1, and -1 gives sixteen f. The cast
// makes the shift work on plain bits instead of a signed number.
std::string fingerprint_hex(std::int64_t fp) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int i = 15; i >= 0; --i) s += digits[(static_cast<std::uint64_t>(fp) >> (4 * i)) & 15];
    return s;
}

TEST(CryptoRsa, FingerprintsOfTelegramKeys) {
    // The file outlives the loop: a member of a temporary in the range would not.
    const auto file = vector_file("rsa_fingerprints.json");
    for (const auto& k : file["keys"]) {
        const auto key = RsaPublicKey::from_components(hexfield(k, "n"), hexfield(k, "e"));
        EXPECT_EQ(fingerprint_hex(key.fingerprint()), k["fingerprint_hex_int64"].get<std::string>());
    }
    const auto& builtin = telegram_rsa_keys();
    // Guards the two index reads below, which also pin the order of the built-in keys.
    ASSERT_EQ(builtin.size(), 2u);
    EXPECT_EQ(fingerprint_hex(builtin[0].fingerprint()), "d09d1d85de64fd85");
    EXPECT_EQ(fingerprint_hex(builtin[1].fingerprint()), "b25898df208d2603");
}

TEST(CryptoRsa, PadRetriesATempKeyAboveTheModulus) {
    const auto v = vector_file("rsa_pad.json");
    const auto& prod = v["production_key"];
    const auto key = RsaPublicKey::from_components(hexfield(prod, "n"), hexfield(prod, "e"));
    const auto& ok = prod["accepted_temp_key"];
    // A temp_key that pushes the padded number past the modulus is reported as an empty result,
    // not an exception, since drawing another key is the normal remedy.
    EXPECT_FALSE(rsa_pad_attempt(hexfield(ok, "data_with_padding"),
                                 hexfield(prod["rejected_temp_key"], "temp_key"), key));
    // The script follows the draws of one encryption with a retry: padding, a temp_key that is
    // refused, then one that is accepted. The padding is drawn once and kept across the retry.
    // Nothing is left afterwards, so the oversized input at the end of the test has to be refused
    // before any randomness is asked for.
    ScriptedRandom rnd({hexfield(v, "random_padding"), hexfield(prod["rejected_temp_key"], "temp_key"),
                        hexfield(ok, "temp_key")});
    EXPECT_EQ(hex(rsa_pad_encrypt(hexfield(v, "data"), key, rnd)), ok["encrypted_data"].get<std::string>());
    // The published exchange's encrypted_data came from a temp_key we do not know;
    // the vector above pins the procedure instead.
    EXPECT_THROW(rsa_pad_encrypt(std::string(145, 'x'), key, rnd), std::invalid_argument);
}

TEST(CryptoRsa, TestKeyRoundTripThroughTheServerSide) {
    const auto t = vector_file("rsa_pad.json")["test_key_roundtrip"];
    const auto pub = RsaPublicKey::from_pem(t["public_key_pem_pkcs1"].get<std::string>());
    EXPECT_EQ(fingerprint_hex(pub.fingerprint()), t["fingerprint_int64_hex"].get<std::string>());
    const auto priv = RsaPrivateKey::from_pem(t["private_key_pem"].get<std::string>());
    // Confirms that the two PEM texts are halves of one key; otherwise the decryption below could
    // not work.
    EXPECT_EQ(priv.public_key().n(), pub.n());
    const auto enc = rsa_pad_attempt(hexfield(t, "data_with_padding"), hexfield(t, "temp_key"), pub);
    // Stops the test before an empty result is dereferenced.
    ASSERT_TRUE(enc);
    EXPECT_EQ(hex(*enc), t["encrypted_data"].get<std::string>());
    EXPECT_EQ(rsa_pad_decrypt(*enc, priv), hexfield(t, "data_with_padding"));

    // One flipped bit makes RSA yield an unrelated block, which the integrity check inside the
    // padding must catch.
    Bytes tampered = *enc;
    tampered[100] = static_cast<char>(tampered[100] ^ 1);
    EXPECT_THROW(rsa_pad_decrypt(tampered, priv), ProtocolError);
    // 256 bytes of 0xff form the largest 2048-bit number, so it cannot lie below the modulus and
    // is no valid ciphertext.
    EXPECT_THROW(rsa_pad_decrypt(Bytes(256, '\xff'), priv), ProtocolError);

    // A key written out (in the PKCS#1 form Telegram publishes) and read back
    // is the same key.
    EXPECT_EQ(pub.public_pem().rfind("-----BEGIN RSA PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(RsaPublicKey::from_pem(pub.public_pem()).fingerprint(), pub.fingerprint());
    EXPECT_EQ(RsaPrivateKey::from_pem(priv.private_pem()).public_key().fingerprint(), pub.fingerprint());
    // Key text that does not parse gives invalid_argument, while bad encrypted data above gives
    // ProtocolError; callers can tell the two apart by type.
    EXPECT_THROW(RsaPublicKey::from_pem("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"),
                 std::invalid_argument);
}

TEST(CryptoRsa, GeneratedKeyServesRsaPad) {
    // The key is new on every run, although the data and padding come from a seeded stream and
    // repeat.
    const auto priv = RsaPrivateKey::generate();
    SeededRandom rnd(3);
    const Bytes data = rnd.bytes(100);
    const Bytes enc = rsa_pad_encrypt(data, priv.public_key(), rnd);
    // Decryption returns the data with its padding still attached, so the first 100 bytes are
    // compared.
    EXPECT_EQ(rsa_pad_decrypt(enc, priv).substr(0, 100), data);
}

TEST(CryptoDh, PublishedExchangeReproduces) {
    const auto s = vector_file("samples_auth_key.json");
    const auto& pub = s["published"];
    const Bytes prime = hexfield(pub, "dh_prime");
    // Ties the built-in prime to the published one; the other DH tests start from the built-in
    // copy.
    EXPECT_EQ(prime, telegram_dh_prime());
    EXPECT_TRUE(check_dh_params(3, prime));
    const Bytes g_a = hexfield(s["recomputed"], "g_a");
    EXPECT_TRUE(check_dh_value(g_a, prime));
    // With the published secret b in place of a random one, g_b and the final key can be compared
    // with fixed answers.
    const DhKeyPair b = dh_from_secret(3, prime, hexfield(pub, "b"));
    EXPECT_EQ(b.value, hexfield(pub, "g_b"));
    EXPECT_EQ(hex(dh_shared_key(g_a, b.secret, prime)), hex(hexfield(pub, "auth_key")));

    SeededRandom rnd(11);
    const DhKeyPair x = dh_generate(3, prime, rnd);
    const DhKeyPair y = dh_generate(3, prime, rnd);
    // Either side combines its own secret with the other's public value, and both must arrive at
    // g^(xy) mod p.
    EXPECT_EQ(dh_shared_key(x.value, y.secret, prime), dh_shared_key(y.value, x.secret, prime));
}

// Serves two tests: one proves what kind of number it is, the other,
// RejectsBadParametersAndValues, expects it to be refused.
Bytes unsafe_prime() {
    return testing::unhex(
        "fa904508b27aac914a4b8d17142fd03323f9c29465a58354a5bb8b86b8bb5fddd654f3ab429aaee3913098d04c96a1f5"
        "120d988b90e5984e533b2f3e7c4a0411237539664af280566f60fe26dbd56de5ab903d84ac3821d06a5fc906e90ae701"
        "c8614c4a0f82e7aa616cbbe67c5fd6358878c0b5e046c33f56af9445f357117fce3088a7eff10466d3686061a357aebe"
        "bd18efdb4a188efb6a06e1c87d778f9a3748b770ee85f6bb93bb02bc600b1cdba8a15e74c88fde69b198b292f57242b6"
        "7050dae9319aaf545ada4c9d4e4189ffc2f814c743dc023bfca92067b71e7d3e5ab4d67a63421e70cf418ad65bf670b2"
        "867095367aebdfde16c73c445f37ea3f");
}

// Checks the fixture alone: right length, prime, and 2 mod 3. The refusal is asserted in the next
// test, and these facts rule out the other reasons for it.
TEST(CryptoDh, UnsafePrimeIsPrimeButRefused) {
    const BigInt p = BigInt::from_bytes(unsafe_prime());
    ASSERT_EQ(p.bits(), 2048);
    ASSERT_TRUE(p.is_probable_prime()) << "the fixture must fail only the safe-prime half";
    // g = 3 requires p mod 3 = 2. With another remainder the residue rule would refuse the number
    // first and the safe-prime check would go untested.
    EXPECT_EQ(p.mod_word(3), 2u);
}

TEST(CryptoDh, RejectsBadParametersAndValues) {
    const Bytes p = telegram_dh_prime();
    const BigInt pn = BigInt::from_bytes(p);
    // Pads to 256 bytes, so that small values such as 1 are refused for their size as numbers and
    // not for a short encoding.
    const auto big = [](const BigInt& v) { return v.to_bytes(256); };
    // The rows try to break one rule at a time. Adding 3 to p, for instance, makes it even but
    // leaves p mod 3 unchanged, so g = 3 still passes the residue rule and only the primality
    // check can object.
    const struct {
        const char* name;
        int g;
        Bytes prime;
    } params[] = {
        {"g too small", 1, p},
        {"g too large", 8, p},
        {"g fails the residue rule", 2, p},  // p mod 8 == 3
        {"g fails the residue rule (5)", 5, p},
        {"prime too short", 3, p.substr(1)},
        {"prime too long", 3, std::string(1, '\x01') + p},
        {"composite", 3, big(pn + BigInt(3))},  // p + 3 is even
        // A 2048-bit prime (p mod 3 = 2, so g = 3 passes the residue rule)
        // whose (p-1)/2 is divisible by 7: prime, but not a safe prime.
        {"(p-1)/2 composite", 3, unsafe_prime()},
    };
    for (const auto& c : params) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(check_dh_params(c.g, c.prime));
    }
    // The accepted range runs from 2^1984 to p - 2^1984 with both ends included. The table tests
    // either end and its neighbour one step outside, so an off-by-one in either comparison is
    // caught.
    const BigInt margin = BigInt::power_of_two(2048 - 64);
    const struct {
        const char* name;
        Bytes value;
        bool ok;
    } values[] = {
        {"one", big(BigInt(1)), false},
        {"p - 1", big(pn - BigInt(1)), false},
        {"p", big(pn), false},
        {"below 2^1984", big(margin - BigInt(1)), false},
        {"at 2^1984", big(margin), true},
        {"above p - 2^1984", big(pn - margin + BigInt(1)), false},
        {"at p - 2^1984", big(pn - margin), true},
    };
    for (const auto& c : values) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(check_dh_value(c.value, p), c.ok);
    }
}

// The salts and p are hex strings in the vectors, while g is a plain JSON number.
SrpAlgo algo_of(const nlohmann::json& in) {
    return SrpAlgo{hexfield(in, "salt1"), hexfield(in, "salt2"), in["g"].get<int>(), hexfield(in, "p")};
}

TEST(CryptoSrp, FullExchangeBothSides) {
    const auto v = vector_file("srp.json");
    const auto& ex = v["own_full_exchange"];
    const auto& in = ex["inputs"];
    const SrpAlgo algo = algo_of(in);
    const std::string password = in["password_utf8"].get<std::string>();
    // The steps are checked in the order they build on each other: password hash x, verifier v,
    // then the server's B. The first failure therefore points to the step that broke.
    EXPECT_EQ(hex(srp_password_hash(password, algo)), ex["intermediate"]["x_PH2"].get<std::string>());
    const Bytes verifier = srp_verifier(password, algo);
    EXPECT_EQ(hex(verifier), ex["intermediate"]["v"].get<std::string>());
    const Bytes B = srp_server_B(verifier, algo, hexfield(in, "server_b"));
    EXPECT_EQ(hex(B), ex["server_srp_B"].get<std::string>());

    // A fixed client secret replaces the random one, since A and M1 could not be compared with
    // stored answers otherwise.
    const SrpProof proof = srp_client_proof_with_secret(password, algo, B, hexfield(in, "client_a"));
    EXPECT_EQ(hex(proof.A), ex["expected"]["A"].get<std::string>());
    EXPECT_EQ(hex(proof.M1), ex["expected"]["M1"].get<std::string>());
    EXPECT_TRUE(srp_server_check(verifier, algo, hexfield(in, "server_b"), B, proof));

    // The wrong password still gives a well-formed proof with a known M1, so the refusal below
    // comes from the password and not from a malformed message.
    const auto& wrong = v["negative_wrong_password"];
    const SrpProof bad = srp_client_proof_with_secret(wrong["password_utf8"].get<std::string>(), algo, B,
                                                      hexfield(in, "client_a"));
    EXPECT_EQ(hex(bad.M1), wrong["M1"].get<std::string>());
    EXPECT_FALSE(srp_server_check(verifier, algo, hexfield(in, "server_b"), B, bad));
    // A = p is 0 modulo p, which would make the server's shared value 0 for any password, so it
    // must be refused even beside a correct M1.
    EXPECT_FALSE(srp_server_check(verifier, algo, hexfield(in, "server_b"), B, SrpProof{algo.p, proof.M1}));
}

TEST(CryptoSrp, PublishedThirdPartyVectorAndBadServerValues) {
    const auto g = vector_file("srp.json")["third_party_crosscheck_gotd"];
    const SrpAlgo algo = algo_of(g);
    const SrpProof proof = srp_client_proof_with_secret(g["password_utf8"].get<std::string>(), algo,
                                                        hexfield(g, "srp_B"), hexfield(g, "client_a"));
    EXPECT_EQ(hex(proof.M1), g["expected"]["M1"].get<std::string>());
    EXPECT_EQ(hex(proof.A), g["expected"]["A"].get<std::string>());

    SeededRandom rnd(5);
    // B = 0 and B = p are both 0 modulo p, and 200 bytes is not the full length of p. They count
    // as a fault in what the server sent, hence ProtocolError.
    EXPECT_THROW(srp_client_proof("x", algo, Bytes(256, '\0'), rnd), ProtocolError);
    EXPECT_THROW(srp_client_proof("x", algo, algo.p, rnd), ProtocolError);
    EXPECT_THROW(srp_client_proof("x", algo, Bytes(200, '\x05'), rnd), ProtocolError);
    // A copy with g alone changed, so that the good B cannot be the cause of the refusal.
    SrpAlgo bad_g = algo;
    bad_g.g = 2;
    EXPECT_THROW(srp_client_proof("x", bad_g, hexfield(g, "srp_B"), rnd), ProtocolError);
}

}  // namespace
}  // namespace mtproto::crypto
