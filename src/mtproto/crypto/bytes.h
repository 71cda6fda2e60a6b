#pragma once
// Byte buffers at the crypto API: outputs are Bytes (std::string of raw
// octets, the same type TL `bytes` fields hold); inputs are a ByteView that
// accepts strings, vectors and arrays of bytes alike.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mtproto::crypto {

using Bytes = std::string;

class ByteView {
  public:
    ByteView() = default;
    ByteView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    ByteView(std::string_view s) : data_(reinterpret_cast<const std::uint8_t*>(s.data())), size_(s.size()) {}
    ByteView(const std::string& s) : ByteView(std::string_view(s)) {}
    ByteView(const char* s) : ByteView(std::string_view(s)) {}
    ByteView(std::span<const std::uint8_t> s) : data_(s.data()), size_(s.size()) {}
    ByteView(const std::vector<std::uint8_t>& v) : data_(v.data()), size_(v.size()) {}
    template <std::size_t N>
    ByteView(const std::array<std::uint8_t, N>& a) : data_(a.data()), size_(N) {}

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }
    ByteView sub(std::size_t off, std::size_t len) const { return {data_ + off, len}; }
    std::string_view str() const { return {reinterpret_cast<const char*>(data_), size_}; }
    Bytes bytes() const { return Bytes(str()); }

  private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Constant-time comparison for MACs and hashes.
bool equal_ct(ByteView a, ByteView b) noexcept;

}  // namespace mtproto::crypto
