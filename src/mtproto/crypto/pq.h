#pragma once
// Factoring resPQ's pq (a product of two primes below 2^32 in practice, at
// most 2^63) by Pollard's rho with Brent's cycle detection.

#include <cstdint>
#include <utility>

#include "mtproto/crypto/bytes.h"

namespace mtproto::crypto {

// {p, q} with p <= q and p * q == pq; std::invalid_argument if pq < 4 or prime.
std::pair<std::uint64_t, std::uint64_t> factorize_pq(std::uint64_t pq);
// pq as resPQ carries it (big-endian bytes, at most 8).
std::uint64_t pq_from_bytes(ByteView big_endian);
// Minimal big-endian form, as p and q are sent.
Bytes uint_to_bytes(std::uint64_t v);

}  // namespace mtproto::crypto
