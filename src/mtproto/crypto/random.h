#pragma once
// The source of randomness the protocol code draws from. Production code
// uses system_random() (OpenSSL's RAND_bytes); tests inject SeededRandom so a
// whole handshake replays byte for byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "mtproto/crypto/bytes.h"

namespace mtproto::crypto {

class Random {
  public:
    virtual ~Random() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;

    Bytes bytes(std::size_t n);
    std::uint64_t u64();
    template <std::size_t N>
    std::array<std::uint8_t, N> array() {
        std::array<std::uint8_t, N> a{};
        fill(a);
        return a;
    }
};

// Thread-safe; throws std::runtime_error if the system source fails.
Random& system_random();

// Deterministic stream: SHA-256(seed || counter) blocks. Not for secrets.
class SeededRandom final : public Random {
  public:
    explicit SeededRandom(std::uint64_t seed) : seed_(seed) {}
    void fill(std::span<std::uint8_t> out) override;

  private:
    std::uint64_t seed_;
    std::uint64_t counter_ = 0;
    std::array<std::uint8_t, 32> block_{};
    std::size_t used_ = 32;
};

}  // namespace mtproto::crypto
