/*
 * Seals and opens MTProto 2.0 messages, and packs and unpacks gzip bodies. Encryption pads the
 * plaintext, hashes it into msg_key and only then derives the AES key and IV from that. Decryption
 * takes msg_key from the packet, decrypts, recomputes the hash and reads the header once the two
 * agree. A refused packet comes back as nullopt, while a bad gzip stream throws DecodeError.
 */
#include "mtproto/session/message_crypto.h"

#include <zlib.h>

#include <algorithm>

#include "mtproto/crypto/aes.h"
#include "mtproto/crypto/bytes.h"
#include "mtproto/crypto/random.h"
#include "mtproto/errors.h"
#include "mtproto/tl/wire.h"

namespace mtproto::session {
namespace {

constexpr std::size_t HEADER = 32;  // salt, session_id, msg_id, seq_no, length
constexpr std::size_t MIN_PADDING = 12;
constexpr std::size_t MAX_PADDING = 1024;
// Extra random 16-byte blocks of padding: a little size hiding.
constexpr std::uint8_t MAX_EXTRA_BLOCKS = 3;

}  // namespace

EncryptedMessage encrypt_message(std::string_view auth_key, Direction dir, const PlainMessage& m,
                                 crypto::Random& random) {
    tl::Writer w;
    w.i64(m.salt);
    w.i64(m.session_id);
    w.i64(m.msg_id);
    w.i32(m.seq_no);
    w.u32(static_cast<std::uint32_t>(m.body.size()));
    w.raw(m.body);
    std::string plain = w.take();
    const std::string extra = random.bytes(1);
    // Tops the plaintext up to a multiple of 16 with at least 12 bytes. A 20-byte body makes 52
    // bytes with the header, so 12 are enough to reach 64; a 24-byte body makes 56 and needs 24 to
    // reach 80.
    std::size_t pad = MIN_PADDING + (16 - (plain.size() + MIN_PADDING) % 16) % 16;
    pad += 16 * (static_cast<std::uint8_t>(extra[0]) % (MAX_EXTRA_BLOCKS + 1));
    plain += random.bytes(pad);

    // The hash has to cover the padding, and must be taken before the in-place encryption
    // overwrites plain.
    const std::string large = crypto::msg_key_large(auth_key, plain, dir);
    tl::Int128 msg_key{};
    std::copy_n(large.begin() + 8, 16, msg_key.begin());
    const auto kv = crypto::message_key_iv(auth_key, msg_key, dir);
    crypto::aes_ige_encrypt_in_place(std::span(reinterpret_cast<std::uint8_t*>(plain.data()), plain.size()),
                                     kv.key, kv.iv);

    tl::Writer out;
    out.i64(crypto::auth_key_id(auth_key));
    out.int128(msg_key);
    out.raw(plain);
    EncryptedMessage e;
    e.packet = as_packet(out.data());
    const auto u = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<std::uint8_t>(large[i]));
    };
    // The first four hash bytes, little-endian, with the top bit forced on. They lie outside bytes
    // 8 to 23, which travel as msg_key.
    e.quick_ack_token = (u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24) | 0x80000000u;
    return e;
}

std::optional<PlainMessage> decrypt_message(std::string_view auth_key, std::int64_t auth_key_id,
                                            Direction dir, std::span<const std::uint8_t> packet,
                                            const char** why) {
    auto reject = [&](const char* reason) -> std::optional<PlainMessage> {
        if (why != nullptr) *why = reason;
        return std::nullopt;
    };
    const std::string_view p = as_view(packet);
    // The least is 72 bytes: 24 for key id and msg_key, then the header and 12 bytes of padding
    // rounded up to 48. This also keeps plain.size() - HEADER below from wrapping.
    if (p.size() < 24 + HEADER + 16 || (p.size() - 24) % 16 != 0) return reject("bad packet size");
    tl::Writer id;
    id.i64(auth_key_id);
    if (!crypto::equal_ct(p.substr(0, 8), id.data())) return reject("auth_key_id mismatch");
    tl::Int128 msg_key{};
    std::copy_n(p.begin() + 8, 16, msg_key.begin());
    const auto kv = crypto::message_key_iv(auth_key, msg_key, dir);
    const std::string plain = crypto::aes_ige_decrypt(p.substr(24), kv.key, kv.iv);
    const std::string large = crypto::msg_key_large(auth_key, plain, dir);
    if (!crypto::equal_ct(std::string_view(large).substr(8, 16), p.substr(8, 16)))
        return reject("msg_key mismatch");

    tl::Reader r(plain);
    PlainMessage m;
    m.salt = r.i64();
    m.session_id = r.i64();
    m.msg_id = r.i64();
    m.seq_no = r.i32();
    const std::uint32_t len = r.u32();
    if (len % 4 != 0 || len > plain.size() - HEADER) return reject("bad message length");
    const std::size_t pad = plain.size() - HEADER - len;
    // In 48 bytes of plaintext a length of 4 leaves 12 bytes of padding and passes, while 8 leaves
    // only 8 and is refused.
    if (pad < MIN_PADDING || pad > MAX_PADDING) return reject("bad padding length");
    m.body = plain.substr(HEADER, len);
    return m;
}

std::string gunzip(std::string_view packed) {
    z_stream zs{};
    // Adding 32 to the window bits makes zlib accept either a zlib or a gzip header.
    if (inflateInit2(&zs, 15 + 32) != Z_OK) throw DecodeError("gzip: inflate init failed");
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    std::string out;
    char chunk[16384];
    int rc = Z_OK;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            throw DecodeError("gzip: corrupt stream");
        }
        out.append(chunk, sizeof chunk - zs.avail_out);
        if (out.size() > MAX_INFLATED_BYTES) {
            inflateEnd(&zs);
            throw DecodeError("gzip: inflated size over the limit");
        }
        // Input used up with room left in the chunk means the stream stopped before its end
        // marker. A full chunk may still have output pending, so the loop goes round again.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            throw DecodeError("gzip: truncated stream");
        }
    } while (rc != Z_STREAM_END);
    inflateEnd(&zs);
    return out;
}

std::string gzip(std::string_view data) {
    z_stream zs{};
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("gzip: deflate init failed");
    }
    std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // One call has to finish the stream, since deflateBound() sized the buffer for it; the state
    // is freed before the result is checked, so both paths release it.
    const int rc = deflate(&zs, Z_FINISH);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
    out.resize(zs.total_out);
    return out;
}

}  // namespace mtproto::session
