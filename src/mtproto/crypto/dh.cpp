/*
 * Validates Diffie-Hellman groups and public values, and computes key pairs and shared keys with
 * BigInt. A caller first accepts the group with check_dh_params, then makes its pair with
 * dh_generate, checks the peer's value with check_dh_value and passes it to dh_shared_key. The
 * computing functions do not repeat the group check, and dh_shared_key does not check the peer's
 * value, so that order matters. Accepted groups are remembered in a process-wide set guarded by a
 * mutex.
 */
#include "mtproto/crypto/dh.h"

#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "mtproto/crypto/bigint.h"
#include "mtproto/crypto/random.h"

namespace mtproto::crypto {
namespace {

// core.telegram.org/mtproto/samples-auth_key: the prime Telegram's servers send.
constexpr const char* TELEGRAM_DH_PRIME_HEX =
    "c71caeb9c6b1c9048e6c522f70f13f73980d40238e3e21c14934d037563d930f48198a0aa7c14058229493d22530f4db"
    "fa336f6e0ac925139543aed44cce7c3720fd51f69458705ac68cd4fe6b6b13abdc9746512969328454f18faf8c595f64"
    "2477fe96bb2a941d5bcd1d4ac8cc49880708fa9b378e3c4f3a9060bee67cf9a4a4a695811051907e162753b56b0f6b41"
    "0dba74d8a84b2a14b3144e0ef1284754fd17ed950d5965b4b9dd46582db1178d169c6bc465b0d6ff9ca3928fef5b9ae4"
    "e418fc15e83ebea0f87fa9ff5eed70050ded2849f47bf959d956850ce929851f0d8115f635b105ee2e4e15d04b2454bf"
    "6f4fadf034b10403119cd8e3b92fcc5b";

// Turns each pair of digits into one raw byte, so "c7" becomes the byte 199. A trailing unpaired
// digit would be ignored.
Bytes from_hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

constexpr int DH_BITS = 2048;
constexpr int RANGE_MARGIN_BITS = 64;

// The residue rule: g generates the subgroup of order (p-1)/2 exactly when g
// is a quadratic residue mod p, which for these small g depends on p mod m.
bool residue_rule(int g, const BigInt& p) {
    switch (g) {
        case 2:
            return p.mod_word(8) == 7;
        case 3:
            return p.mod_word(3) == 2;
        case 4:
            // 4 is 2 squared, so it is a quadratic residue for any odd prime.
            return true;
        case 5: {
            const auto r = p.mod_word(5);
            return r == 1 || r == 4;
        }
        // 6 is a residue when 2 and 3 both are (p mod 24 = 23) or when neither is (p mod 24 = 19),
        // since two non-residues multiply to a residue.
        case 6: {
            const auto r = p.mod_word(24);
            return r == 19 || r == 23;
        }
        case 7: {
            const auto r = p.mod_word(7);
            return r == 3 || r == 5 || r == 6;
        }
        default:
            return false;
    }
}

std::mutex cache_mutex;
// Hold cache_mutex while using the returned set; only its first construction is thread-safe by
// itself.
std::set<std::pair<int, Bytes>>& checked_primes() {
    static std::set<std::pair<int, Bytes>> cache;
    return cache;
}

}  // namespace

const Bytes& telegram_dh_prime() {
    static const Bytes prime = from_hex(TELEGRAM_DH_PRIME_HEX);
    return prime;
}

bool check_dh_params(int g, ByteView dh_prime) {
    // Cheap tests run first, so primality testing is reached only by a 2048-bit p that fits g.
    if (g < 2 || g > 7) return false;
    const BigInt p = BigInt::from_bytes(dh_prime);
    if (p.bits() != DH_BITS) return false;
    if (!residue_rule(g, p)) return false;
    // Dropping leading zeros gives each prime a single cache key and lets it compare equal to the
    // built-in one.
    const Bytes minimal = p.to_bytes();
    {
        // The lock is released before the slow primality tests. Two threads may then test the same
        // prime at once, which is harmless because inserting a duplicate does nothing. Rejections
        // are not cached.
        std::lock_guard lock(cache_mutex);
        if (checked_primes().count({g, minimal}) != 0) return true;
    }
    if (minimal != telegram_dh_prime()) {
        if (!p.is_probable_prime()) return false;
        if (!(p - BigInt(1)).shifted_right(1).is_probable_prime()) return false;
    }
    std::lock_guard lock(cache_mutex);
    checked_primes().insert({g, minimal});
    return true;
}

bool check_dh_value(ByteView value, ByteView dh_prime) {
    const BigInt p = BigInt::from_bytes(dh_prime);
    const BigInt v = BigInt::from_bytes(value);
    const BigInt one(1);
    // Also ensures that p - one below cannot throw for a tiny or zero p.
    if (p.bits() < RANGE_MARGIN_BITS + 2) return false;
    if (!(one < v) || !(v < p - one)) return false;
    const BigInt margin = BigInt::power_of_two(DH_BITS - RANGE_MARGIN_BITS);
    if (v < margin) return false;
    // The first comparison guards the subtraction, which throws on a negative result. With the
    // line above it, v = 2^1984 is accepted and 2^1984 - 1 is not.
    if (p < margin || v > p - margin) return false;
    return true;
}

DhKeyPair dh_from_secret(int g, ByteView dh_prime, ByteView secret) {
    const BigInt p = BigInt::from_bytes(dh_prime);
    const BigInt value = BigInt(static_cast<std::uint64_t>(g)).mod_exp(BigInt::from_bytes(secret), p);
    DhKeyPair kp{secret.bytes(), value.to_bytes(DH_BITS / 8)};
    if (!check_dh_value(kp.value, dh_prime))
        throw std::invalid_argument("g^secret outside the allowed range");
    return kp;
}

DhKeyPair dh_generate(int g, ByteView dh_prime, Random& random) {
    // A value outside the range has probability about 2^-63; redraw rather than
    // send it.
    for (int attempt = 0; attempt < 16; ++attempt) {
        // Only invalid_argument, the range failure, leads to a new draw. Other errors, such as a
        // zero modulus or a result too long for 256 bytes, pass straight to the caller.
        const Bytes secret = random.bytes(DH_BITS / 8);
        try {
            return dh_from_secret(g, dh_prime, secret);
        } catch (const std::invalid_argument&) {
        }
    }
    throw std::runtime_error("could not draw a DH secret in range");
}

// Both sides reach the same number: with g = 2, p = 23 and secrets 3 and 4, the public values are
// 8 and 16, and 16^3 and 8^4 are both 2 mod 23. Leading zeros are kept because the key derivation
// reads the key at fixed offsets.
Bytes dh_shared_key(ByteView peer_value, ByteView secret, ByteView dh_prime) {
    const BigInt p = BigInt::from_bytes(dh_prime);
    return BigInt::from_bytes(peer_value).mod_exp(BigInt::from_bytes(secret), p).to_bytes(DH_BITS / 8);
}

}  // namespace mtproto::crypto
