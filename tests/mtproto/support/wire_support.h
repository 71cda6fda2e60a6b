#pragma once
// Helpers shared by the transport, handshake and session tests: hex, the
// known-answer vector files, and a seeded random source.

#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mtproto/crypto/random.h"

namespace wire_test {

using Bytes = std::vector<std::uint8_t>;

Bytes unhex(std::string_view hex);
std::string hex(std::span<const std::uint8_t> bytes);

// tests/mtproto/vectors/<name>, parsed; fails the test if unreadable.
base::Json load_vector(const std::string& name);

// Deterministic byte source for sans-IO code under test.
class SeededBytes final : public mtproto::crypto::Random {
  public:
    explicit SeededBytes(std::uint64_t seed) : engine_(seed) {}
    void fill(std::span<std::uint8_t> out) override {
        for (auto& b : out) b = static_cast<std::uint8_t>(engine_());
    }
    std::function<void(std::span<std::uint8_t>)> as_fill() {
        return [this](std::span<std::uint8_t> out) { fill(out); };
    }
    std::mt19937_64& engine() { return engine_; }

  private:
    std::mt19937_64 engine_;
};

// Hands out preset bytes in order (vectors fix the "random" values); running
// dry fails the test and yields zeros.
class ScriptedBytes final : public mtproto::crypto::Random {
  public:
    void push(std::span<const std::uint8_t> bytes) {
        queue_.insert(queue_.end(), bytes.begin(), bytes.end());
    }
    void fill(std::span<std::uint8_t> out) override;
    std::function<void(std::span<std::uint8_t>)> as_fill() {
        return [this](std::span<std::uint8_t> out) { fill(out); };
    }
    std::size_t left() const { return queue_.size() - pos_; }

  private:
    Bytes queue_;
    std::size_t pos_ = 0;
};

}  // namespace wire_test
