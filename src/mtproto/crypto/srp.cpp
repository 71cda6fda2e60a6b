/*
 * Computes both sides of the SRP password proof. The client turns the password into x, then into
 * the shared number S, its hash K and the proof M1; the server reaches the same S from the stored
 * verifier and its secret b. Both sides use the same helpers for the group, k and M1, so they hash
 * identical bytes. The server must pass srp_server_check the same b and B it used for the
 * challenge.
 */
#include "mtproto/crypto/srp.h"

#include "mtproto/crypto/bigint.h"
#include "mtproto/crypto/dh.h"
#include "mtproto/crypto/hash.h"
#include "mtproto/crypto/random.h"
#include "mtproto/errors.h"

namespace mtproto::crypto {
namespace {

constexpr std::size_t SIZE = 256;

// Fixed width matters for hashing: g = 3 becomes 255 zero bytes followed by 03.
Bytes pad(const BigInt& v) {
    return v.to_bytes(SIZE);
}

Bytes sh(ByteView data, ByteView salt) {
    return sha256({salt, data, salt});
}

Bytes xor_bytes(const Bytes& a, const Bytes& b) {
    Bytes out(a.size(), '\0');
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
    return out;
}

struct Group {
    BigInt p;
    BigInt g;
    Bytes p_bytes;  // as received
    Bytes g_padded;
};

// p is hashed exactly as received, so it must already be in its 256-byte form.
Group group_of(const SrpAlgo& algo) {
    Group grp{BigInt::from_bytes(algo.p), BigInt(static_cast<std::uint64_t>(algo.g)), algo.p, {}};
    grp.g_padded = pad(grp.g);
    return grp;
}

BigInt k_of(const Group& grp) {
    return BigInt::from_bytes(sha256({grp.p_bytes, grp.g_padded}));
}

Bytes m1_of(const Group& grp, const SrpAlgo& algo, const Bytes& A, const Bytes& B, const Bytes& K) {
    return sha256({xor_bytes(sha256(grp.p_bytes), sha256(grp.g_padded)), sha256(algo.salt1),
                   sha256(algo.salt2), A, B, K});
}

}  // namespace

Bytes srp_password_hash(std::string_view password, const SrpAlgo& algo) {
    const Bytes ph1 = sh(sh(password, algo.salt1), algo.salt2);
    return sh(pbkdf2_hmac_sha512(ph1, algo.salt1, SRP_PBKDF2_ITERATIONS, 64), algo.salt2);
}

SrpProof srp_client_proof_with_secret(std::string_view password, const SrpAlgo& algo, ByteView srp_B,
                                      ByteView a) {
    // The group is checked before any secret is used with it.
    if (!check_dh_params(algo.g, algo.p)) throw ProtocolError("2FA parameters fail the DH checks");
    const Group grp = group_of(algo);
    const BigInt B = BigInt::from_bytes(srp_B);
    if (srp_B.size() < 248 || srp_B.size() > SIZE || B.is_zero() || !(B < grp.p)) {
        throw ProtocolError("2FA srp_B out of range");
    }
    const BigInt x = BigInt::from_bytes(srp_password_hash(password, algo));
    const BigInt v = grp.g.mod_exp(x, grp.p);
    const BigInt k = k_of(grp);
    const BigInt a_num = BigInt::from_bytes(a);
    const Bytes A = pad(grp.g.mod_exp(a_num, grp.p));
    const Bytes B_padded = pad(B);
    const BigInt u = BigInt::from_bytes(sha256({A, B_padded}));
    // Removing k*v from B leaves g^b. The subtraction is modular because B may be the smaller:
    // with p = 23, B = 5 and kv = 9 it gives 19.
    const BigInt t = B.mod_sub(k.mod_mul(v, grp.p), grp.p);
    // The exponent a + u*x is used as a plain integer, not reduced mod p-1.
    const BigInt S = t.mod_exp(a_num + u * x, grp.p);
    const Bytes K = sha256(pad(S));
    return {A, m1_of(grp, algo, A, B_padded, K)};
}

SrpProof srp_client_proof(std::string_view password, const SrpAlgo& algo, ByteView srp_B, Random& random) {
    return srp_client_proof_with_secret(password, algo, srp_B, random.bytes(SIZE));
}

Bytes srp_verifier(std::string_view password, const SrpAlgo& algo) {
    const Group grp = group_of(algo);
    return pad(grp.g.mod_exp(BigInt::from_bytes(srp_password_hash(password, algo)), grp.p));
}

Bytes srp_server_B(ByteView verifier, const SrpAlgo& algo, ByteView b) {
    const Group grp = group_of(algo);
    const BigInt kv = k_of(grp).mod_mul(BigInt::from_bytes(verifier), grp.p);
    // Adds g^b to k*v, which the client can cancel only if it derives the same v from the
    // password.
    return pad(kv.mod_add(grp.g.mod_exp(BigInt::from_bytes(b), grp.p), grp.p));
}

bool srp_server_check(ByteView verifier, const SrpAlgo& algo, ByteView b, ByteView B, const SrpProof& proof) {
    const Group grp = group_of(algo);
    const BigInt A = BigInt::from_bytes(proof.A);
    // A = 0 would make S zero whatever the password, so it is refused before any exponentiation.
    if (proof.A.size() > SIZE || A.is_zero() || !(A < grp.p)) return false;
    const Bytes A_padded = pad(A);
    const Bytes B_padded = pad(BigInt::from_bytes(B));
    const BigInt u = BigInt::from_bytes(sha256({A_padded, B_padded}));
    const BigInt v = BigInt::from_bytes(verifier);
    // (A * v^u)^b equals g^(b(a + ux)), the value the client reaches as (g^b)^(a + ux).
    const BigInt S = A.mod_mul(v.mod_exp(u, grp.p), grp.p).mod_exp(BigInt::from_bytes(b), grp.p);
    const Bytes K = sha256(pad(S));
    return equal_ct(m1_of(grp, algo, A_padded, B_padded, K), proof.M1);
}

}  // namespace mtproto::crypto
