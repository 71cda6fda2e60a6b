/*
 * Splits a 64-bit number into two ordered factors and converts such numbers to and from big-endian
 * bytes. factorize_pq first screens its input with Miller-Rabin and peels off an even factor, then
 * runs the rho search with one constant after another until a proper divisor turns up. The
 * primality test and the search both rest on mul_mod, and no state is kept between calls.
 */
#include "mtproto/crypto/pq.h"

#include <numeric>
#include <stdexcept>

namespace mtproto::crypto {
namespace {

__extension__ using u128 = unsigned __int128;

// The product of two 64-bit values can need 128 bits, so it is widened before the reduction.
std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
    return static_cast<std::uint64_t>(static_cast<u128>(a) * b % m);
}

std::uint64_t pow_mod(std::uint64_t b, std::uint64_t e, std::uint64_t m) {
    std::uint64_t r = 1 % m;
    b %= m;
    while (e != 0) {
        if ((e & 1) != 0) r = mul_mod(r, b, m);
        b = mul_mod(b, b, m);
        e >>= 1;
    }
    return r;
}

// Deterministic Miller-Rabin for 64-bit n (these bases suffice below 2^64).
bool is_prime(std::uint64_t n) {
    if (n < 2) return false;
    for (std::uint64_t p : {2ULL, 3ULL, 5ULL, 7ULL, 11ULL, 13ULL, 17ULL, 19ULL, 23ULL, 29ULL, 31ULL, 37ULL}) {
        if (n % p == 0) return n == p;
    }
    // Writes n - 1 as d * 2^s with d odd; for n = 41, 40 = 5 * 2^3 gives d = 5 and s = 3.
    std::uint64_t d = n - 1;
    int s = 0;
    while ((d & 1) == 0) {
        d >>= 1;
        ++s;
    }
    for (std::uint64_t a : {2ULL, 3ULL, 5ULL, 7ULL, 11ULL, 13ULL, 17ULL, 19ULL, 23ULL, 29ULL, 31ULL, 37ULL}) {
        std::uint64_t x = pow_mod(a, d, n);
        if (x == 1 || x == n - 1) continue;
        bool composite = true;
        for (int r = 1; r < s; ++r) {
            x = mul_mod(x, x, n);
            if (x == n - 1) {
                composite = false;
                break;
            }
        }
        if (composite) return false;
    }
    return true;
}

// Brent's variant of Pollard's rho: f(y) = y^2 + c, gcds batched m at a time.
std::uint64_t brent(std::uint64_t n, std::uint64_t c) {
    constexpr std::uint64_t M = 128;
    std::uint64_t y = 2;
    std::uint64_t g = 1;
    std::uint64_t q = 1;
    std::uint64_t x = 0;
    std::uint64_t ys = 0;
    for (std::uint64_t r = 1; g == 1; r <<= 1) {
        x = y;
        for (std::uint64_t i = 0; i < r; ++i) y = (mul_mod(y, y, n) + c) % n;
        for (std::uint64_t k = 0; k < r && g == 1; k += M) {
            // Remembers where the batch starts, so it can be replayed if the batched gcd
            // overshoots.
            ys = y;
            for (std::uint64_t i = 0; i < std::min(M, r - k); ++i) {
                y = (mul_mod(y, y, n) + c) % n;
                // A factor shared by n and any one difference survives in the product, so one gcd
                // serves up to 128 steps.
                q = mul_mod(q, x > y ? x - y : y - x, n);
            }
            g = std::gcd(q, n);
        }
        if (r > (1ULL << 40)) return n;
    }
    // The batch caught both factors at once; replaying it with a gcd per step may separate them.
    // If g is n again, the caller moves on to the next c.
    if (g == n) {
        do {
            ys = (mul_mod(ys, ys, n) + c) % n;
            g = std::gcd(x > ys ? x - ys : ys - x, n);
        } while (g == 1);
    }
    return g;
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> factorize_pq(std::uint64_t pq) {
    if (pq < 4 || is_prime(pq)) throw std::invalid_argument("pq is not a product of two primes");
    std::uint64_t p = 0;
    if (pq % 2 == 0) {
        p = 2;
    } else {
        // A result equal to pq means that c failed. For pq = 15 and c = 1, x = 2 and y = 11 differ
        // by 9, and gcd(9, 15) = 3 yields {3, 5}.
        for (std::uint64_t c = 1; c < 64 && (p == 0 || p == pq); ++c) p = brent(pq, c);
        if (p == 0 || p == pq) throw std::invalid_argument("pq could not be factored");
    }
    std::uint64_t q = pq / p;
    if (p > q) std::swap(p, q);
    return {p, q};
}

std::uint64_t pq_from_bytes(ByteView be) {
    if (be.empty() || be.size() > 8) throw std::invalid_argument("pq must be 1..8 bytes");
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < be.size(); ++i) v = (v << 8) | be[i];
    return v;
}

// Leading zero bytes are skipped, so 258 becomes 01 02; zero still yields one zero byte.
Bytes uint_to_bytes(std::uint64_t v) {
    Bytes out;
    for (int shift = 56; shift >= 0; shift -= 8) {
        const auto b = static_cast<char>((v >> shift) & 0xff);
        if (!out.empty() || b != 0) out.push_back(b);
    }
    if (out.empty()) out.push_back('\0');
    return out;
}

}  // namespace mtproto::crypto
