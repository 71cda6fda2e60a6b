#include "telegram/password_proof.h"

// The client side of Telegram's two-step verification check (SRP over the
// KDF passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow),
// after core.telegram.org/api/srp:
//   x = PH2(password, salt1, salt2), v = g^x, k = H(p | pad(g)),
//   A = g^a, u = H(pad(A) | pad(B)), S = (B - k v)^(a + u x) mod p,
//   K = H(pad(S)), M1 = H(H(p) xor H(pad(g)) | H(salt1) | H(salt2) | pad(A) | pad(B) | K)

#include "mtproto/tl/value.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

namespace telegram {

namespace {

constexpr std::size_t NUM_BYTES = 256;

struct BnFree {
    void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;

Bn bn() {
    Bn b(BN_new());
    if (!b) throw std::bad_alloc();
    return b;
}

Bn bn_from(std::string_view bytes) {
    Bn b(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
    if (!b) throw std::bad_alloc();
    return b;
}

std::string pad(const BIGNUM* b) {
    std::string out(NUM_BYTES, '\0');
    if (BN_bn2binpad(b, reinterpret_cast<unsigned char*>(out.data()), NUM_BYTES) < 0) {
        throw std::runtime_error("SRP: number too large");
    }
    return out;
}

std::string sha256(std::string_view data) {
    std::string out(SHA256_DIGEST_LENGTH, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
           reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string salted(std::string_view data, std::string_view salt) {
    std::string buf;
    buf.append(salt).append(data).append(salt);
    return sha256(buf);
}

std::string password_hash(std::string_view password, std::string_view salt1, std::string_view salt2) {
    std::string ph1 = salted(salted(password, salt1), salt2);
    std::string kdf(64, '\0');
    if (PKCS5_PBKDF2_HMAC(ph1.data(), static_cast<int>(ph1.size()),
                          reinterpret_cast<const unsigned char*>(salt1.data()), static_cast<int>(salt1.size()),
                          100000, EVP_sha512(), 64, reinterpret_cast<unsigned char*>(kdf.data())) != 1) {
        throw std::runtime_error("SRP: PBKDF2 failed");
    }
    return salted(kdf, salt2);
}

// p must be a 2048-bit safe prime and g one of the generators the protocol
// allows for it; checked once per p, since primality tests are slow.
void check_group(const BIGNUM* p, int g, BN_CTX* ctx) {
    static std::mutex mutex;
    static std::set<std::pair<std::string, int>> good;
    std::string key = pad(p);
    {
        std::lock_guard lock(mutex);
        if (good.count({key, g})) return;
    }
    if (BN_num_bits(p) != 2048 || g < 2 || g > 7) throw std::runtime_error("SRP: unacceptable group");
    Bn q = bn();
    BN_rshift1(q.get(), p);
    if (BN_check_prime(p, ctx, nullptr) != 1 || BN_check_prime(q.get(), ctx, nullptr) != 1) {
        throw std::runtime_error("SRP: p is not a safe prime");
    }
    // g generates the subgroup of order q only for these residues of p.
    auto mod = [&](BN_ULONG m) { return BN_mod_word(p, m); };
    bool ok = (g == 2 && mod(8) == 7) || (g == 3 && mod(3) == 2) || g == 4 ||
              (g == 5 && (mod(5) == 1 || mod(5) == 4)) ||
              (g == 6 && (mod(24) == 19 || mod(24) == 23)) ||
              (g == 7 && (mod(7) == 3 || mod(7) == 5 || mod(7) == 6));
    if (!ok) throw std::runtime_error("SRP: bad generator for p");
    std::lock_guard lock(mutex);
    good.insert({key, g});
}

}  // namespace

SrpAnswer srp_answer(std::string_view password, std::string_view salt1, std::string_view salt2, int g,
                     std::string_view p_bytes, std::string_view srp_B, std::string_view a_bytes) {
    Ctx ctx(BN_CTX_new());
    if (!ctx) throw std::bad_alloc();
    Bn p = bn_from(p_bytes);
    Bn gb = bn();
    BN_set_word(gb.get(), static_cast<BN_ULONG>(g));
    check_group(p.get(), g, ctx.get());
    if (srp_B.size() < 248 || srp_B.size() > NUM_BYTES) throw std::runtime_error("SRP: bad srp_B length");
    Bn B = bn_from(srp_B);
    if (BN_is_zero(B.get()) || BN_cmp(B.get(), p.get()) >= 0) throw std::runtime_error("SRP: srp_B out of range");

    Bn x = bn_from(password_hash(password, salt1, salt2));
    Bn a = bn_from(a_bytes);
    Bn A = bn();
    Bn v = bn();
    BN_mod_exp(A.get(), gb.get(), a.get(), p.get(), ctx.get());
    BN_mod_exp(v.get(), gb.get(), x.get(), p.get(), ctx.get());

    std::string p_pad = pad(p.get()), g_pad = pad(gb.get()), A_pad = pad(A.get()), B_pad = pad(B.get());
    Bn k = bn_from(sha256(p_pad + g_pad));
    Bn u = bn_from(sha256(A_pad + B_pad));

    Bn kv = bn();
    BN_mod_mul(kv.get(), k.get(), v.get(), p.get(), ctx.get());
    Bn t = bn();
    BN_mod_sub(t.get(), B.get(), kv.get(), p.get(), ctx.get());
    Bn exp = bn();
    BN_mul(exp.get(), u.get(), x.get(), ctx.get());
    BN_add(exp.get(), exp.get(), a.get());
    Bn S = bn();
    BN_mod_exp(S.get(), t.get(), exp.get(), p.get(), ctx.get());
    std::string K = sha256(pad(S.get()));

    std::string hp = sha256(p_pad), hg = sha256(g_pad);
    std::string mix(hp.size(), '\0');
    for (std::size_t i = 0; i < hp.size(); ++i) mix[i] = static_cast<char>(hp[i] ^ hg[i]);
    std::string m1 = sha256(mix + sha256(salt1) + sha256(salt2) + A_pad + B_pad + K);
    return SrpAnswer{A_pad, m1};
}

mtproto::tl::Object password_check_srp(const mtproto::tl::Object& account_password, std::string_view password) {
    if (account_password.is_null() || account_password.name() != "account.password" ||
        !account_password.has("current_algo") || !account_password.has("srp_B") || !account_password.has("srp_id")) {
        throw std::runtime_error("Telegram не прислал параметры пароля двухэтапной защиты.");
    }
    const auto& algo = account_password["current_algo"].as_object();
    if (algo.name() != "passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow") {
        throw std::runtime_error("Этот способ двухэтапной защиты Telegram не поддерживается.");
    }
    std::string a(NUM_BYTES, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(a.data()), static_cast<int>(a.size())) != 1) {
        throw std::runtime_error("SRP: no random bytes");
    }
    SrpAnswer answer = srp_answer(password, algo["salt1"].as_bytes(), algo["salt2"].as_bytes(), algo["g"].as_int(),
                                  algo["p"].as_bytes(), account_password["srp_B"].as_bytes(), a);
    OPENSSL_cleanse(a.data(), a.size());
    return mtproto::tl::make("inputCheckPasswordSRP", {{"srp_id", account_password["srp_id"].as_long()},
                                                        {"A", answer.A},
                                                        {"M1", answer.M1}});
}

}  // namespace telegram
