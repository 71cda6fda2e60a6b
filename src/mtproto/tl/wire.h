#pragma once
// TL wire primitives (little-endian ints, TL strings, int128/256), for code
// that frames its own messages (message headers, containers, handshake).
//
//   Writer w;  w.u32(0x62d6b459);  w.bytes(payload);  std::string out = w.take();
//   Reader r(data);  auto id = r.u32();  Bytes b = r.bytes();  r.expect_end();
//
// A Reader never reads past its input: a short or malformed read throws
// mtproto::DecodeError (errors.h).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mtproto/tl/tl_fwd.h"

namespace mtproto::tl {

inline constexpr std::uint32_t ID_VECTOR = 0x1cb5c415;
inline constexpr std::uint32_t ID_BOOL_TRUE = 0x997275b5;
inline constexpr std::uint32_t ID_BOOL_FALSE = 0xbc799737;
inline constexpr std::uint32_t ID_GZIP_PACKED = 0x3072cfa1;

class Writer {
  public:
    void u32(std::uint32_t v);
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void u64(std::uint64_t v);
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void f64(double v);
    void int128(const Int128& v) { raw(v.data(), v.size()); }
    void int256(const Int256& v) { raw(v.data(), v.size()); }
    void bytes(std::string_view v);  // TL string/bytes with length prefix and padding
    void raw(std::string_view v) { out_.append(v); }
    void raw(const std::uint8_t* p, std::size_t n);

    const std::string& data() const noexcept { return out_; }
    std::string take() noexcept { return std::move(out_); }
    std::size_t size() const noexcept { return out_.size(); }

  private:
    std::string out_;
};

class Reader {
  public:
    explicit Reader(std::string_view data) : data_(data) {}

    std::uint32_t u32();
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64();
    std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
    double f64();
    Int128 int128();
    Int256 int256();
    Bytes bytes();
    std::string_view bytes_view();  // view into the input
    std::string_view raw(std::size_t n);
    std::uint32_t peek_u32() const;

    std::size_t remaining() const noexcept { return data_.size() - pos_; }
    std::size_t position() const noexcept { return pos_; }
    bool at_end() const noexcept { return pos_ == data_.size(); }
    void expect_end() const;  // DecodeError if bytes remain

  private:
    void need(std::size_t n) const;
    std::string_view data_;
    std::size_t pos_ = 0;
};

}  // namespace mtproto::tl
