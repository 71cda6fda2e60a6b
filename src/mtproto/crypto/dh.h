#pragma once
// Diffie-Hellman of the auth-key exchange with the checks the protocol's
// security guidelines require of the peer's values.
//
// check_dh_params: dh_prime is a 2048-bit safe prime (p and (p-1)/2 prime) and
// g in 2..7 generates the subgroup of quadratic residues (the per-g residue
// rule). A positive result is cached per (g, dh_prime); Telegram's known prime
// skips the primality tests.
// check_dh_value: 1 < v < p-1 and 2^(2048-64) <= v <= p - 2^(2048-64), for
// g_a (client), g_b (server) and the values we generate ourselves.

#include <cstdint>

#include "mtproto/crypto/bytes.h"

namespace mtproto::crypto {

class Random;

bool check_dh_params(int g, ByteView dh_prime);
bool check_dh_value(ByteView value, ByteView dh_prime);

// The 2048-bit prime Telegram's servers use (g = 3).
const Bytes& telegram_dh_prime();

struct DhKeyPair {
    Bytes secret;  // 256 random bytes (a or b)
    Bytes value;   // g^secret mod p, 256 bytes, passing check_dh_value
};
DhKeyPair dh_generate(int g, ByteView dh_prime, Random& random);
// With a given secret (tests); std::invalid_argument if g^secret fails the range check.
DhKeyPair dh_from_secret(int g, ByteView dh_prime, ByteView secret);
// peer^secret mod p as exactly 256 bytes: the auth key.
Bytes dh_shared_key(ByteView peer_value, ByteView secret, ByteView dh_prime);

}  // namespace mtproto::crypto
