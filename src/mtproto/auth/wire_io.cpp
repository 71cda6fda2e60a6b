/*
 * Writes and reads TL primitives as little-endian words and length-prefixed strings padded to 4
 * bytes. The reader checks the remaining length before it touches data and throws DecodeError when
 * input runs short.
 */
#include "mtproto/auth/wire_io.h"

#include "mtproto/errors.h"

namespace mtproto::wire {

void TlWriter::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void TlWriter::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Five bytes take 1 + 5 = 6 and get 2 zeros to reach 8. 300 bytes get the header fe 2c 01 00, and
// 304 needs no padding.
void TlWriter::bytes(std::string_view v) {
  std::size_t header = 1;
  if (v.size() <= 253) {
    out_.push_back(static_cast<char>(v.size()));
  } else {
    header = 4;
    out_.push_back(static_cast<char>(0xfe));
    for (int i = 0; i < 3; ++i) out_.push_back(static_cast<char>((v.size() >> (8 * i)) & 0xff));
  }
  out_.append(v);
  for (std::size_t n = header + v.size(); n % 4 != 0; ++n) out_.push_back('\0');
}

void TlReader::need(std::size_t n) const {
  if (n > remaining()) throw DecodeError("TL: truncated input");
}

std::uint32_t TlReader::u32() {
  need(4);
  std::uint32_t v = 0;
  // Starts at the highest byte, so the first byte ends up lowest.
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(data_[pos_ + static_cast<std::size_t>(i)]);
  pos_ += 4;
  return v;
}

std::uint64_t TlReader::u64() {
  const std::uint64_t lo = u32();
  const std::uint64_t hi = u32();
  return hi << 32 | lo;
}

std::uint32_t TlReader::peek_u32() const {
  // Reading from a copy leaves this reader's position alone.
  TlReader copy = *this;
  return copy.u32();
}

std::string_view TlReader::raw(std::size_t n) {
  need(n);
  auto v = data_.substr(pos_, n);
  pos_ += n;
  return v;
}

// The result is a view into the input, not a copy.
std::string_view TlReader::bytes() {
  need(1);
  std::size_t len = static_cast<std::uint8_t>(data_[pos_]);
  std::size_t header = 1;
  if (len == 254) {
    need(4);
    len = static_cast<std::uint8_t>(data_[pos_ + 1]) | static_cast<std::size_t>(static_cast<std::uint8_t>(data_[pos_ + 2])) << 8 |
          static_cast<std::size_t>(static_cast<std::uint8_t>(data_[pos_ + 3])) << 16;
    header = 4;
  } else if (len == 255) {
    throw DecodeError("TL: bad bytes length prefix");
  }
  // Rounds up to include the padding: (1 + 5 + 3) / 4 * 4 = 8. Missing padding therefore counts as
  // truncation.
  const std::size_t total = (header + len + 3) / 4 * 4;
  need(total);
  auto v = data_.substr(pos_ + header, len);
  pos_ += total;
  return v;
}

void TlReader::expect_end() const {
  if (remaining() != 0) throw DecodeError("TL: trailing bytes");
}

}  // namespace mtproto::wire
