#pragma once
// Little-endian TL primitives for the fixed layouts the handshake and the
// session layer frame themselves (message headers, containers, service
// messages). A reader never reads past its input: a short read throws
// mtproto::DecodeError.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mtproto::wire {

class TlWriter {
 public:
  void u32(std::uint32_t v);
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void u64(std::uint64_t v);
  void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
  void raw(std::string_view v) { out_.append(v); }
  void bytes(std::string_view v);  // TL bytes: length prefix, data, zero padding to 4
  const std::string& data() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class TlReader {
 public:
  explicit TlReader(std::string_view data) : data_(data) {}
  std::uint32_t u32();
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::uint64_t u64();
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  std::string_view raw(std::size_t n);
  std::string_view bytes();
  std::uint32_t peek_u32() const;
  std::size_t remaining() const { return data_.size() - pos_; }
  std::size_t position() const { return pos_; }
  std::string_view rest() const { return data_.substr(pos_); }
  void expect_end() const;

 private:
  void need(std::size_t n) const;
  std::string_view data_;
  std::size_t pos_ = 0;
};

inline std::string_view as_view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::vector<std::uint8_t> as_packet(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()),
          reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size()};
}

}  // namespace mtproto::wire
