// Reads one member of a ZIP archive (stored or deflated), enough to look inside
// the XLSX files the export writes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace zk_test {

// Reads n bytes, at most four, with the lowest first. Going from the last byte down, 50 4B 05 06
// becomes 0x06054b50. The cast to unsigned char stops bytes above 0x7F from being sign-extended.
// All n bytes must lie within b.
inline std::uint32_t le(const std::string& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

// Looks the name up in the central directory and returns the first match unpacked. A missing file,
// an absent name and a mismatch all give nullopt.
inline std::optional<std::string> zip_member(const std::filesystem::path& file, const std::string& name) {
    std::ifstream in(file, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 22) return std::nullopt;
    // The end record is 22 bytes long but may be followed by a comment, so the search runs
    // backwards from the last place it fits.
    std::size_t eocd = b.size() - 22;
    while (eocd > 0 && le(b, eocd, 4) != 0x06054b50) --eocd;
    if (le(b, eocd, 4) != 0x06054b50) return std::nullopt;
    const std::size_t entries = le(b, eocd + 10, 2);
    std::size_t p = le(b, eocd + 16, 4);
    for (std::size_t i = 0; i < entries; ++i) {
        if (le(b, p, 4) != 0x02014b50) return std::nullopt;
        const auto method = le(b, p + 10, 2);
        const auto csize = le(b, p + 20, 4);
        const auto usize = le(b, p + 24, 4);
        const auto nlen = le(b, p + 28, 2), xlen = le(b, p + 30, 2), clen = le(b, p + 32, 2);
        const auto local = le(b, p + 42, 4);
        if (b.compare(p + 46, nlen, name) == 0 && nlen == name.size()) {
            // Strict readers compare the local header with the directory and
            // check the data against its checksum; so does this one.
            const auto crc = le(b, p + 16, 4);
            if (le(b, local, 4) != 0x04034b50 || le(b, local + 14, 4) != crc ||
                le(b, local + 18, 4) != csize || le(b, local + 22, 4) != usize)
                return std::nullopt;
            // The local header has its own name and extra lengths, and the extra one may differ
            // from the directory's.
            const std::size_t data = local + 30 + le(b, local + 26, 2) + le(b, local + 28, 2);
            if (method == 0) return b.substr(data, csize);
            std::string out(usize, '\0');
            z_stream zs{};
            // Negative window bits select raw deflate, as ZIP members carry no zlib header.
            inflateInit2(&zs, -MAX_WBITS);
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(b.data() + data));
            zs.avail_in = csize;
            zs.next_out = reinterpret_cast<Bytef*>(out.data());
            zs.avail_out = usize;
            // All input and the full output size are supplied, so one call must reach the end of
            // the stream.
            const int rc = inflate(&zs, Z_FINISH);
            inflateEnd(&zs);
            if (rc != Z_STREAM_END || zs.total_out != usize) return std::nullopt;
            if (crc32(0L, reinterpret_cast<const Bytef*>(out.data()), static_cast<uInt>(out.size())) != crc)
                return std::nullopt;
            return out;
        }
        p += 46 + nlen + xlen + clen;
    }
    return std::nullopt;
}

}  // namespace zk_test
