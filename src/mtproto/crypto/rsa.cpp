/*
 * Loads and writes RSA keys through OpenSSL, and encrypts or decrypts 256-byte blocks by plain
 * modular exponentiation on BigInt. Keys from PEM, from raw numbers and from the built-in table
 * all pass through from_components, which normalises n and e, enforces the modulus size and
 * derives the fingerprint. rsa_pad_encrypt fixes the padding once and calls rsa_pad_attempt with
 * fresh temp_keys until a block falls below the modulus. rsa_pad_decrypt peels the same layers off
 * in reverse order and accepts the data only if the embedded hash matches.
 */
#include "mtproto/crypto/rsa.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <algorithm>
#include <stdexcept>

#include "mtproto/crypto/aes.h"
#include "mtproto/crypto/bigint.h"
#include "mtproto/crypto/hash.h"
#include "mtproto/crypto/random.h"
#include "mtproto/errors.h"
#include "mtproto/tl/wire.h"

namespace mtproto::crypto {
namespace {

// A block is the 32-byte masked temp_key plus 224 bytes of AES output, which cover PADDED (192)
// and a 32-byte SHA-256.
constexpr std::size_t BLOCK = 256;   // RSA-2048
constexpr std::size_t PADDED = 192;  // data_with_padding
// Leaves at least 192 - 144 = 48 bytes of random padding in each block.
constexpr std::size_t MAX_DATA = 144;

struct PkeyDeleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// `selection` says whether the public part is enough or a key pair is wanted. The "RSA" argument
// restricts decoding to that key type, while the null structure name lets OpenSSL accept different
// PEM layouts. The caller owns the result.
Pkey decode_pem(std::string_view pem, int selection) {
    EVP_PKEY* pkey = nullptr;
    OSSL_DECODER_CTX* ctx =
        OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, "RSA", selection, nullptr, nullptr);
    if (ctx == nullptr) throw std::invalid_argument("cannot read RSA key");
    // The decoder advances this pointer and reduces the length as it reads, so both are local
    // copies.
    const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
    std::size_t len = pem.size();
    const int ok = OSSL_DECODER_from_data(ctx, &data, &len);
    // Released before the result is examined, so success and failure both free it.
    OSSL_DECODER_CTX_free(ctx);
    if (ok != 1 || pkey == nullptr) {
        EVP_PKEY_free(pkey);
        throw std::invalid_argument("not an RSA key in PEM form");
    }
    return Pkey(pkey);
}

// Returns the named number as big-endian bytes without leading zeros. Starting from a null `bn`
// makes OpenSSL allocate the BIGNUM, which this function must then free.
Bytes bn_param(const EVP_PKEY* pkey, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1 || bn == nullptr) {
        throw std::invalid_argument("RSA key lacks a component");
    }
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    // The clearing variant is used because the component may be the private exponent.
    BN_clear_free(bn);
    return out;
}

// Takes ownership of `bio`. The text has to be copied before the free, because `p` points into the
// BIO's own buffer.
std::string bio_text(BIO* bio) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    std::string s(p, static_cast<std::size_t>(n));
    BIO_free(bio);
    return s;
}

// The result has the length of `a`, so `b` must be at least as long; the callers here pass 32
// bytes for each.
Bytes xor_bytes(ByteView a, ByteView b) {
    Bytes out(a.size(), '\0');
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
    return out;
}

// Keeps the last byte even when it is zero, so 00 00 becomes 00, while empty input stays empty.
std::string strip_leading_zeros(ByteView v) {
    std::size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0) ++i;
    return Bytes(v.str().substr(i));
}

}  // namespace

// Stripping comes before the size check, so a modulus with a leading zero byte (257 bytes) is
// accepted and gets the same fingerprint as its 256-byte form. Other lengths and an empty exponent
// throw.
RsaPublicKey RsaPublicKey::from_components(ByteView n, ByteView e) {
    RsaPublicKey k;
    k.n_ = strip_leading_zeros(n);
    k.e_ = strip_leading_zeros(e);
    if (k.n_.size() != BLOCK || k.e_.empty())
        throw std::invalid_argument("RSA key must have a 2048-bit modulus");
    tl::Writer w;
    w.bytes(k.n_);
    w.bytes(k.e_);
    const Bytes h = sha1(w.data());
    // Takes the last 8 of the 20 hash bytes, with h[12] as the lowest: if h[12] is 01, h[13] is 02
    // and the rest are zero, the result is 0x0201 = 513.
    std::uint64_t fp = 0;
    for (int i = 0; i < 8; ++i)
        fp |= static_cast<std::uint64_t>(static_cast<unsigned char>(h[12 + static_cast<std::size_t>(i)]))
              << (8 * i);
    k.fingerprint_ = static_cast<std::int64_t>(fp);
    return k;
}

RsaPublicKey RsaPublicKey::from_pem(std::string_view pem) {
    const Pkey pkey = decode_pem(pem, EVP_PKEY_PUBLIC_KEY);
    return from_components(bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N),
                           bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E));
}

// The block is read as a number, so one shorter than 256 bytes is accepted, but the result is
// padded to 256 bytes. A value of n or more is refused because decryption could only return its
// remainder modulo n.
Bytes RsaPublicKey::encrypt_raw(ByteView block) const {
    const BigInt n = BigInt::from_bytes(n_);
    const BigInt m = BigInt::from_bytes(block);
    if (block.size() > BLOCK || !(m < n)) throw std::invalid_argument("RSA block not below the modulus");
    // The public exponent is not secret; BigInt::mod_exp is constant-time anyway.
    return m.mod_exp(BigInt::from_bytes(e_), n).to_bytes(BLOCK);
}

// Rebuilds an OpenSSL key from the stored bytes and encodes it. The builder refers to `n` and `e`
// without copying them when they are pushed, so both must live until OSSL_PARAM_BLD_to_param has
// run.
std::string RsaPublicKey::public_pem() const {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    BIGNUM* n =
        BN_bin2bn(reinterpret_cast<const unsigned char*>(n_.data()), static_cast<int>(n_.size()), nullptr);
    BIGNUM* e =
        BN_bin2bn(reinterpret_cast<const unsigned char*>(e_.data()), static_cast<int>(e_.size()), nullptr);
    OSSL_PARAM* params = nullptr;
    EVP_PKEY_CTX* ctx = nullptr;
    EVP_PKEY* pkey = nullptr;
    // The chain stops at the first failure. Handles not yet created remain null, which lets the
    // shared cleanup below run whichever step failed.
    bool ok = bld != nullptr && n != nullptr && e != nullptr &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) == 1 &&
              OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) == 1 &&
              (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
              (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) != nullptr &&
              EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1;
    std::string out;
    if (ok) {
        // "type-specific" is PKCS#1 for RSA: the form Telegram publishes its
        // keys in, and the one clients expect to read.
        BIO* bio = BIO_new(BIO_s_mem());
        OSSL_ENCODER_CTX* enc =
            OSSL_ENCODER_CTX_new_for_pkey(pkey, EVP_PKEY_PUBLIC_KEY, "PEM", "type-specific", nullptr);
        // OpenSSL can return an encoder context that holds no usable encoder, so the count is
        // checked as well as the pointer.
        ok = bio != nullptr && enc != nullptr && OSSL_ENCODER_CTX_get_num_encoders(enc) > 0 &&
             OSSL_ENCODER_to_bio(enc, bio) == 1;
        OSSL_ENCODER_CTX_free(enc);
        // bio_text frees the BIO itself; only the failure branch has to do so here.
        if (ok)
            out = bio_text(bio);
        else
            BIO_free(bio);
    }
    // Cleanup precedes the throw, and the OpenSSL free functions used here accept null.
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(n);
    BN_free(e);
    if (!ok) throw std::runtime_error("cannot write RSA public key");
    return out;
}

// Asks for a full key pair, so PEM text with only a public key is rejected. The input text is kept
// unchanged for private_pem to return.
RsaPrivateKey RsaPrivateKey::from_pem(std::string_view pem) {
    const Pkey pkey = decode_pem(pem, EVP_PKEY_KEYPAIR);
    RsaPrivateKey k;
    k.public_ = RsaPublicKey::from_components(bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N),
                                              bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E));
    k.d_ = bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_D);
    k.pem_ = std::string(pem);
    return k;
}

// Other sizes are refused up front, since from_components accepts only a 256-byte modulus.
RsaPrivateKey RsaPrivateKey::generate(int bits) {
    if (bits != 2048) throw std::invalid_argument("the key exchange needs RSA-2048");
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
    if (pkey == nullptr) throw std::runtime_error("RSA key generation failed");
    BIO* bio = BIO_new(BIO_s_mem());
    const bool ok =
        bio != nullptr && PEM_write_bio_PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    EVP_PKEY_free(pkey);
    if (!ok) {
        BIO_free(bio);
        throw std::runtime_error("cannot write RSA private key");
    }
    // Reading the new key back from its PEM text sends it through the same checks and fingerprint
    // code as a loaded key.
    return from_pem(bio_text(bio));
}

// The result keeps its leading zeros, so it is 256 bytes for any valid input; rsa_pad_decrypt
// relies on that for its fixed offsets.
Bytes RsaPrivateKey::decrypt_raw(ByteView block) const {
    const BigInt n = BigInt::from_bytes(public_.n());
    const BigInt c = BigInt::from_bytes(block);
    if (block.size() > BLOCK || !(c < n)) throw std::invalid_argument("RSA block not below the modulus");
    return c.mod_exp(BigInt::from_bytes(d_), n).to_bytes(BLOCK);
}

std::string RsaPrivateKey::private_pem() const {
    return pem_;
}

// The table is built on the first call, with initialisation that C++ makes thread-safe, and the
// returned reference stays valid for later use.
const std::vector<RsaPublicKey>& telegram_rsa_keys() {
    // Moduli of Telegram's production key (d09d1d85de64fd85) and test-DC key
    // (b25898df208d2603); e = 65537.
    static const std::vector<RsaPublicKey> keys = [] {
        auto from_hex = [](std::string_view h) {
            Bytes out;
            // Each pair of hex digits becomes one byte: "010001" gives 01 00 01.
            for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
                out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
            }
            return out;
        };
        const Bytes e = from_hex("010001");
        return std::vector<RsaPublicKey>{
            RsaPublicKey::from_components(from_hex("e8bb3305c0b52c6cf2afdf7637313489e63e05268e5badb601af41778"
                                                   "6472e5f93b85438968e20e6729a301c0afc121b"
                                                   "f7151f834436f7fda680847a66bf64accec78ee21c0b316f0edafe2f4"
                                                   "1908da7bd1f4a5107638eeb67040ace472a14f9"
                                                   "0d9f7c2b7def99688ba3073adb5750bb02964902a359fe745d8170e36"
                                                   "876d4fd8a5d41b2a76cbff9a13267eb9580b2d0"
                                                   "6d10357448d20d9da2191cb5d8c93982961cdfdeda629e37f1fb09a07"
                                                   "22027696032fe61ed663db7a37f6f263d370f69"
                                                   "db53a0dc0a1748bdaaff6209d5645485e6e001d1953255757e4b8e428"
                                                   "13347b11da6ab500fd0ace7e6dfa3736199ccaf"
                                                   "9397ed0745a427dcfa6cd67bcb1acff3"),
                                          e),
            RsaPublicKey::from_components(from_hex("c8c11d635691fac091dd9489aedced2932aa8a0bcefef05fa800892d9"
                                                   "b52ed03200865c9e97211cb2ee6c7ae96d3fb0e"
                                                   "15aeffd66019b44a08a240cfdd2868a85e1f54d6fa5deaa041f6941dd"
                                                   "f302690d61dc476385c2fa655142353cb4e4b59"
                                                   "f6e5b6584db76fe8b1370263246c010c93d011014113ebdf987d093f9"
                                                   "d37c2be48352d69a1683f8f6e6c2167983c761e"
                                                   "3ab169fde5daaa12123fa1beab621e4da5935e9c198f82f35eae583a9"
                                                   "9386d8110ea6bd1abb0f568759f62694419ea5f"
                                                   "69847c43462abef858b4cb5edc84e7b9226cd7bd7e183aa974a712c07"
                                                   "9dde85b9dc063b8a5c08e8f859c0ee5dcd824c7"
                                                   "807f20153361a7f63cfd2a433a1be7f5"),
                                          e),
        };
    }();
    return keys;
}

// RSA_PAD (core.telegram.org/mtproto/auth_key, step 4.1):
//   data_with_hash    = reverse(data_with_padding) || SHA256(temp_key || data_with_padding)
//   aes_encrypted     = AES256_IGE(data_with_hash, temp_key, 32 zero bytes)
//   key_aes_encrypted = (temp_key XOR SHA256(aes_encrypted)) || aes_encrypted
//   encrypted_data    = key_aes_encrypted ^ e mod n   (retry if key_aes_encrypted >= n)
std::optional<Bytes> rsa_pad_attempt(ByteView data_with_padding, ByteView temp_key, const RsaPublicKey& key) {
    if (data_with_padding.size() != PADDED || temp_key.size() != 32) {
        throw std::invalid_argument("RSA_PAD needs 192 bytes of padded data and a 32-byte temp_key");
    }
    // Only this copy is reversed; the hash appended below covers the bytes in their original
    // order, and the decrypting side must follow the same order.
    Bytes with_hash = data_with_padding.bytes();
    std::reverse(with_hash.begin(), with_hash.end());
    with_hash += sha256({temp_key, data_with_padding});
    const Bytes zero_iv(32, '\0');
    // The input is 192 + 32 = 224 bytes, a whole number of 16-byte AES blocks, so no further
    // padding is needed.
    const Bytes aes_encrypted = aes_ige_encrypt(with_hash, temp_key, zero_iv);
    // Masking temp_key with a hash of the ciphertext lets the receiver recover it: hash the last
    // 224 bytes and XOR with the first 32.
    const Bytes key_aes_encrypted = xor_bytes(temp_key, sha256(aes_encrypted)) + aes_encrypted;
    // Block and modulus are both 256 bytes, so the leading bytes usually decide. Running out of
    // range is an expected outcome, reported as nullopt rather than an exception.
    if (!(BigInt::from_bytes(key_aes_encrypted) < BigInt::from_bytes(key.n()))) return std::nullopt;
    return key.encrypt_raw(key_aes_encrypted);
}

// The length check also keeps PADDED - data.size() from wrapping around. For 100 bytes of data, 92
// random bytes follow.
Bytes rsa_pad_encrypt(ByteView data, const RsaPublicKey& key, Random& random) {
    if (data.size() > MAX_DATA) throw std::invalid_argument("RSA_PAD data longer than 144 bytes");
    const Bytes padded = data.bytes() + random.bytes(PADDED - data.size());
    // Each attempt fails with probability about (2^2048 - n) / 2^2048.
    for (int attempt = 0; attempt < 64; ++attempt) {
        // Only temp_key changes between attempts; data and padding stay fixed. With a modulus
        // starting e8bb, about 9% of attempts fail, so a retry is normal but 64 failures in a row
        // are not expected.
        const Bytes temp_key = random.bytes(32);
        if (auto out = rsa_pad_attempt(padded, temp_key, key)) return *out;
    }
    throw std::runtime_error("RSA_PAD found no temp_key below the modulus");
}

Bytes rsa_pad_decrypt(ByteView encrypted, const RsaPrivateKey& key) {
    Bytes m;
    // Bad input from the peer is reported as ProtocolError, so the invalid_argument of decrypt_raw
    // is translated; it also covers a block that is too long.
    try {
        m = key.decrypt_raw(encrypted);
    } catch (const std::invalid_argument&) {
        throw ProtocolError("RSA_PAD block not below the modulus");
    }
    const ByteView mv(m);
    const Bytes aes_encrypted = m.substr(32);
    // temp_key can be unmasked only after the ciphertext is split off, because the mask is the
    // ciphertext's hash.
    const Bytes temp_key = xor_bytes(mv.sub(0, 32), sha256(aes_encrypted));
    const Bytes with_hash = aes_ige_decrypt(aes_encrypted, temp_key, Bytes(32, '\0'));
    Bytes padded = with_hash.substr(0, PADDED);
    // The order must be restored before hashing, since the sender hashed the unreversed bytes.
    std::reverse(padded.begin(), padded.end());
    if (!equal_ct(sha256({temp_key, padded}), ByteView(with_hash).sub(PADDED, 32))) {
        throw ProtocolError("RSA_PAD hash mismatch");
    }
    // The random padding is still attached; the caller must find where the data ends from its
    // contents.
    return padded;
}

}  // namespace mtproto::crypto
