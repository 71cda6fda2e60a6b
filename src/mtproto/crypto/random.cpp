// The system's randomness through OpenSSL, and the seeded stand-in built on
// SHA-256.

#include "mtproto/crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "mtproto/crypto/hash.h"

namespace mtproto::crypto {

Bytes Random::bytes(std::size_t n) {
    Bytes out(n, '\0');
    fill({reinterpret_cast<std::uint8_t*>(out.data()), n});
    return out;
}

std::uint64_t Random::u64() {
    const auto a = array<8>();
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(a[static_cast<std::size_t>(i)]) << (8 * i);
    return v;
}

namespace {

class SystemRandom final : public Random {
  public:
    void fill(std::span<std::uint8_t> out) override {
        constexpr std::size_t SLICE = 1 << 20;
        for (std::size_t off = 0; off < out.size(); off += SLICE) {
            const std::size_t n = std::min(SLICE, out.size() - off);
            if (RAND_bytes(out.data() + off, static_cast<int>(n)) != 1)
                throw std::runtime_error("RAND_bytes failed");
        }
    }
};

}  // namespace

Random& system_random() {
    static SystemRandom r;
    return r;
}

void SeededRandom::fill(std::span<std::uint8_t> out) {
    for (auto& b : out) {
        if (used_ == block_.size()) {
            std::uint8_t input[16];
            for (int i = 0; i < 8; ++i) {
                input[i] = static_cast<std::uint8_t>(seed_ >> (8 * i));
                input[8 + i] = static_cast<std::uint8_t>(counter_ >> (8 * i));
            }
            ++counter_;
            const Bytes h = sha256(ByteView(input, sizeof input));
            std::memcpy(block_.data(), h.data(), block_.size());
            used_ = 0;
        }
        b = block_[used_++];
    }
}

}  // namespace mtproto::crypto
