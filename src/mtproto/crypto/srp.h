#pragma once
// Two-factor sign-in: the SRP proof for
// passwordKdfAlgoSHA256SHA256PBKDF2HMACSHA512iter100000SHA256ModPow
// (core.telegram.org/api/srp), client and server side.
//
//   H(x) = SHA256(x), SH(d, s) = H(s | d | s)
//   x  = SH(PBKDF2-HMAC-SHA512(SH(SH(pw, salt1), salt2), salt1, 100000, 64), salt2)
//   v  = g^x mod p,  k = H(p | pad(g)),  A = g^a mod p,  u = H(pad(A) | pad(B))
//   S  = (B - k v)^(a + u x) mod p,  K = H(pad(S))
//   M1 = H((H(p) xor H(pad(g))) | H(salt1) | H(salt2) | pad(A) | pad(B) | K)
// Every number that is hashed is its 256-byte big-endian form.

#include <string_view>

#include "mtproto/crypto/bytes.h"

namespace mtproto::crypto {

class Random;

struct SrpAlgo {
    Bytes salt1;
    Bytes salt2;
    int g = 0;
    Bytes p;  // 256 bytes
};

struct SrpProof {
    Bytes A;   // 256 bytes
    Bytes M1;  // 32 bytes
};

inline constexpr int SRP_PBKDF2_ITERATIONS = 100000;

// x as 32 bytes.
Bytes srp_password_hash(std::string_view password, const SrpAlgo& algo);

// Checks p and g (check_dh_params) and srp_B (0 < B < p, 248..256 bytes) and
// throws mtproto::ProtocolError when they fail.
SrpProof srp_client_proof(std::string_view password, const SrpAlgo& algo, ByteView srp_B, Random& random);
// With a given secret `a` (tests).
SrpProof srp_client_proof_with_secret(std::string_view password, const SrpAlgo& algo, ByteView srp_B,
                                      ByteView a);

// Server side.
Bytes srp_verifier(std::string_view password, const SrpAlgo& algo);  // v, 256 bytes
Bytes srp_server_B(ByteView verifier, const SrpAlgo& algo, ByteView b);
// Whether (A, M1) proves knowledge of the password behind `verifier`; false
// also for A outside 0 < A < p.
bool srp_server_check(ByteView verifier, const SrpAlgo& algo, ByteView b, ByteView B, const SrpProof& proof);

}  // namespace mtproto::crypto
