#include "mtproto/transport/obfuscated2.h"

#include <algorithm>
#include <stdexcept>

#include "mtproto/crypto/hash.h"
#include "mtproto/errors.h"

namespace mtproto::transport {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Without a secret the header bytes are the key itself. The key must be 32 bytes, as the copy
// fills a 32-byte array.
std::array<std::uint8_t, 32> keyed(std::span<const std::uint8_t> key, std::span<const std::uint8_t> secret) {
    std::array<std::uint8_t, 32> out{};
    if (secret.empty()) {
        std::copy(key.begin(), key.end(), out.begin());
        return out;
    }
    const crypto::Bytes h = crypto::sha256({crypto::ByteView(key), crypto::ByteView(secret)});
    std::copy_n(h.begin(), 32, out.begin());
    return out;
}

}  // namespace

std::array<std::uint8_t, 4> protocol_tag(Kind kind) {
    switch (kind) {
        case Kind::Abridged:
            return {0xef, 0xef, 0xef, 0xef};
        case Kind::Intermediate:
            return {0xee, 0xee, 0xee, 0xee};
        case Kind::PaddedIntermediate:
            return {0xdd, 0xdd, 0xdd, 0xdd};
    }
    return {};
}

std::optional<Kind> kind_from_tag(std::span<const std::uint8_t, 4> tag) {
    for (Kind k : {Kind::Abridged, Kind::Intermediate, Kind::PaddedIntermediate}) {
        auto t = protocol_tag(k);
        if (std::equal(t.begin(), t.end(), tag.begin())) return k;
    }
    return std::nullopt;
}

bool is_forbidden_init(std::span<const std::uint8_t, 64> init) {
    if (init[0] == 0xef) return true;
    // Words are read little-endian, so the text "HEAD" (48 45 41 44) appears as 0x44414548.
    switch (le32(init.data())) {
        case 0x44414548u:  // "HEAD"
        case 0x54534f50u:  // "POST"
        case 0x20544547u:  // "GET "
        case 0x4954504fu:  // "OPTI"
        case 0x02010316u:  // TLS record 16 03 01 02
        case 0xddddddddu:
        case 0xeeeeeeeeu:
            return true;
        default:
            break;
    }
    return le32(init.data() + 4) == 0;
}

ObfuscationHeader make_init(Kind kind, std::int16_t dc_id, const RandomFill& random) {
    if (!random) throw std::invalid_argument("obfuscated2: a random source is required");
    ObfuscationHeader init{};
    do {
        random(init);
    } while (is_forbidden_init(init));
    auto tag = protocol_tag(kind);
    // The tag and DC id go in after the loop. They lie at offsets 56 to 61, outside the first 8
    // bytes that the check examines, so an accepted header stays accepted. A dc_id of -2 is stored
    // as fe ff.
    std::copy(tag.begin(), tag.end(), init.begin() + 56);
    const auto dc = static_cast<std::uint16_t>(dc_id);
    init[60] = static_cast<std::uint8_t>(dc & 0xff);
    init[61] = static_cast<std::uint8_t>(dc >> 8);
    return init;
}

ObfuscationKeys derive_keys(std::span<const std::uint8_t, 64> header, Side side,
                            std::span<const std::uint8_t> secret) {
    if (secret.size() == 17) secret = secret.subspan(1);
    if (!secret.empty() && secret.size() != 16)
        throw std::invalid_argument("obfuscated2: secret must be 16 bytes");
    ObfuscationHeader rev{};
    std::reverse_copy(header.begin(), header.end(), rev.begin());
    const std::span<const std::uint8_t, 64> fwd_view(header);
    const std::span<const std::uint8_t, 64> rev_view(rev);

    ObfuscationKeys c2s_s2c{};
    auto c2s_key = keyed(fwd_view.subspan(8, 32), secret);
    // Bytes 8 to 39 of the reversed header are bytes 55 down to 24 of the original.
    auto s2c_key = keyed(rev_view.subspan(8, 32), secret);
    std::array<std::uint8_t, 16> c2s_iv{};
    std::array<std::uint8_t, 16> s2c_iv{};
    std::copy_n(header.begin() + 40, 16, c2s_iv.begin());
    std::copy_n(rev.begin() + 40, 16, s2c_iv.begin());
    if (side == Side::Client) {
        c2s_s2c = {c2s_key, c2s_iv, s2c_key, s2c_iv};
    } else {
        // The server's encrypting direction is the client's decrypting one, hence the swapped
        // pairs.
        c2s_s2c = {s2c_key, s2c_iv, c2s_key, c2s_iv};
    }
    return c2s_s2c;
}

ObfuscationHeader seal_header(const ObfuscationHeader& init, CtrStream& encrypt) {
    ObfuscationHeader enc = init;
    // The whole header is encrypted although only its last 8 bytes are used, because the peer
    // decrypts all 64 and both streams must stand at byte 64 when the first frame begins.
    encrypt.apply(std::span<std::uint8_t>(enc));
    ObfuscationHeader wire = init;
    std::copy(enc.begin() + 56, enc.end(), wire.begin() + 56);
    return wire;
}

}  // namespace mtproto::transport
