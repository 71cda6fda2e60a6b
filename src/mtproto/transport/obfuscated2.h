#pragma once
// Transport obfuscation "obfuscated2": a 64-byte random header carries the
// AES-256-CTR keys of both directions, the protocol tag and the DC id; every
// later byte in each direction runs through that direction's CTR stream.
//
//   client→server key = init[8:40],  iv = init[40:56]
//   server→client key = rev[8:40],   iv = rev[40:56]   (rev = init reversed)
//   with a proxy secret: key := SHA256(key || secret), IVs unchanged.
//
// The cipher state is one CTR stream per direction.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mtproto/crypto/aes.h"
#include "mtproto/transport/framing.h"

namespace mtproto::transport {

using ObfuscationHeader = std::array<std::uint8_t, 64>;

// An AES-256-CTR keystream (128-bit big-endian counter starting at the IV);
// en- and decryption are the same XOR.
using CtrStream = crypto::AesCtr;

struct ObfuscationKeys {
    std::array<std::uint8_t, 32> encrypt_key{};  // this side → peer
    std::array<std::uint8_t, 16> encrypt_iv{};
    std::array<std::uint8_t, 32> decrypt_key{};  // peer → this side
    std::array<std::uint8_t, 16> decrypt_iv{};
};

// The 4-byte tag at init[56:60] naming the framing inside.
std::array<std::uint8_t, 4> protocol_tag(Kind kind);
std::optional<Kind> kind_from_tag(std::span<const std::uint8_t, 4> tag);

// A first word a client must never send: it would read as HTTP, TLS, another
// transport's marker or the full transport.
bool is_forbidden_init(std::span<const std::uint8_t, 64> init);

// Draws random headers until one is allowed, then writes the tag and DC id.
ObfuscationHeader make_init(Kind kind, std::int16_t dc_id, const RandomFill& random);

// Keys as seen by the client (encrypt = client→server) or by the server
// (encrypt = server→client). `secret` is 16 bytes or empty; a 17-byte secret
// drops its first (transport-selector) byte.
ObfuscationKeys derive_keys(std::span<const std::uint8_t, 64> header, Side side,
                            std::span<const std::uint8_t> secret = {});

// The 64 bytes the client sends: init[0:56] || encrypt(init)[56:64]. `encrypt`
// is the client→server stream, advanced by 64 bytes.
ObfuscationHeader seal_header(const ObfuscationHeader& init, CtrStream& encrypt);

}  // namespace mtproto::transport
