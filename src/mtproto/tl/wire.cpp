/*
 * Converts TL primitives to and from little-endian bytes. The writer appends to one string. The
 * reader moves an offset through a view of input it does not own, and checks the remaining length
 * before touching the data, so short input ends in DecodeError. Wider values are built from u32
 * and raw, and strings keep the stream on 4-byte boundaries.
 */
#include "mtproto/tl/wire.h"

#include <cstring>

#include "mtproto/errors.h"

namespace mtproto::tl {

void Writer::u32(std::uint32_t v) {
    char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    out_.append(b, 4);
}

void Writer::u64(std::uint64_t v) {
    char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    out_.append(b, 8);
}

void Writer::f64(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
}

void Writer::raw(const std::uint8_t* p, std::size_t n) {
    out_.append(reinterpret_cast<const char*>(p), n);
}

// TL string: a length byte (or 0xFE + 3-byte length for 254 and more), the
// data, zero padding to a multiple of 4 counting the prefix.
void Writer::bytes(std::string_view v) {
    std::size_t prefix = 1;
    if (v.size() <= 253) {
        out_.push_back(static_cast<char>(v.size()));
    } else {
        // Three length bytes hold at most 2^24 - 1. The check precedes the first append, so a
        // refused string leaves the output unchanged.
        if (v.size() >= (std::size_t{1} << 24)) throw std::length_error("TL string longer than 16 MiB");
        out_.push_back(static_cast<char>(0xfe));
        for (int i = 0; i < 3; ++i) out_.push_back(static_cast<char>((v.size() >> (8 * i)) & 0xff));
        prefix = 4;
    }
    out_.append(v);
    const std::size_t total = prefix + v.size();
    // A 5-byte string gives a total of 6 and gets 2 zeros; a total of 8 gets none.
    out_.append((4 - total % 4) % 4, '\0');
}

void Reader::need(std::size_t n) const {
    // Comparing with what remains, instead of adding n to pos_, cannot overflow for a huge n.
    if (n > remaining()) throw DecodeError("TL input truncated");
}

std::uint32_t Reader::u32() {
    need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(data_[pos_ + static_cast<std::size_t>(i)]))
             << (8 * i);
    }
    pos_ += 4;
    return v;
}

std::uint32_t Reader::peek_u32() const {
    // Reading through a copy leaves this reader's own offset where it was.
    Reader copy = *this;
    return copy.u32();
}

std::uint64_t Reader::u64() {
    // The low word comes first. With 4 to 7 bytes left, it is already consumed when the second
    // read throws.
    const std::uint64_t lo = u32();
    const std::uint64_t hi = u32();
    return lo | (hi << 32);
}

double Reader::f64() {
    const std::uint64_t bits = u64();
    double v = 0;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

Int128 Reader::int128() {
    Int128 v{};
    const auto s = raw(v.size());
    std::memcpy(v.data(), s.data(), v.size());
    return v;
}

Int256 Reader::int256() {
    Int256 v{};
    const auto s = raw(v.size());
    std::memcpy(v.data(), s.data(), v.size());
    return v;
}

std::string_view Reader::raw(std::size_t n) {
    need(n);
    const auto s = data_.substr(pos_, n);
    pos_ += n;
    return s;
}

std::string_view Reader::bytes_view() {
    need(1);
    std::size_t len = static_cast<unsigned char>(data_[pos_]);
    std::size_t prefix = 1;
    if (len == 254) {
        need(4);
        len = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            len |= static_cast<std::size_t>(static_cast<unsigned char>(data_[pos_ + 1 + i])) << (8 * i);
        }
        prefix = 4;
    } else if (len == 255) {
        throw DecodeError("TL string with invalid length prefix 0xFF");
    }
    // Rounds up to whole words, so 5 bytes with a 1-byte prefix occupy 8. Missing padding
    // therefore counts as truncation too, while the padding's content is not checked.
    const std::size_t padded = (prefix + len + 3) / 4 * 4;
    need(padded);
    const auto s = data_.substr(pos_ + prefix, len);
    pos_ += padded;
    return s;
}

Bytes Reader::bytes() {
    return Bytes(bytes_view());
}

void Reader::expect_end() const {
    if (!at_end()) throw DecodeError("trailing bytes after TL object");
}

}  // namespace mtproto::tl
