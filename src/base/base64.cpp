/*
 * Converts bytes to base64 text and back. Encoding turns three bytes into four characters of the
 * chosen alphabet; decoding uses one table, built at compile time from both alphabets, so it needs
 * no alphabet argument.
 */
#include "base/base64.h"

#include <array>

namespace base {
namespace {

constexpr std::string_view STANDARD = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<signed char, 256> decoding_table() {
    std::array<signed char, 256> t{};
    // Zero cannot mark an invalid character, because it is the value of 'A'.
    for (auto& v : t) v = -1;
    for (std::size_t i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(STANDARD[i])] = static_cast<signed char>(i);
        t[static_cast<unsigned char>(URL_SAFE[i])] = static_cast<signed char>(i);
    }
    return t;
}
constexpr auto DECODE = decoding_table();

}  // namespace

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
    const std::string_view table = alphabet == Base64Alphabet::Standard ? STANDARD : URL_SAFE;
    const bool pad = alphabet == Base64Alphabet::Standard;
    std::string out;
    // Four characters per started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 2 < bytes.size(); i += 3) {
        // "Man" packs into 0x4D616E, which splits into 19, 22, 5, 46 and gives "TWFu".
        const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int s = 18; s >= 0; s -= 6) out += table[(v >> s) & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One left-over byte gives two characters, two give three; padding fills the group to four, so
    // "M" becomes "TQ==".
    if (rest > 0) {
        unsigned v = at(i) << 16;
        if (rest == 2) v |= at(i + 1) << 8;
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        if (rest == 2) out += table[(v >> 6) & 63];
        if (pad) out.append(3 - rest, '=');
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // One character beyond full groups carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = DECODE[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // At most 12 bits are pending at a time; older ones shift out of the top and the mask
        // below ignores them.
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace base
