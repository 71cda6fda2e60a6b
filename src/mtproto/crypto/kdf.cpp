/*
 * Derives message keys, AES keys and IVs, key identifiers and the first server salt from the auth
 * key and the handshake nonces. For a message, msg_key hashes part of the auth key with the padded
 * plaintext, and message_key_iv combines that result with other parts of the auth key to get the
 * AES-256-IGE key and IV. Both steps must use the same direction. Functions that take an auth key
 * reject a wrong length before slicing it, and nothing is stored between calls.
 */
#include "mtproto/crypto/kdf.h"

#include <cstring>
#include <stdexcept>

#include "mtproto/crypto/hash.h"

namespace mtproto::crypto {
namespace {

// Shifts each auth key slice by 8 bytes for server messages, so the two directions derive
// different keys from one auth key.
std::size_t offset(Direction dir) {
    return dir == Direction::ClientToServer ? 0 : 8;
}

void check_auth_key(ByteView auth_key) {
    if (auth_key.size() != AUTH_KEY_SIZE) throw std::invalid_argument("auth_key must be 256 bytes");
}

// Reads 8 bytes, lowest first. The cast to unsigned char stops a byte such as 0xff from
// sign-extending and setting all higher bits.
std::int64_t le64(const char* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    return static_cast<std::int64_t>(v);
}

// Copies without bounds checks, so callers must keep both ranges inside their buffers.
template <std::size_t N>
void put(std::array<std::uint8_t, N>& out, std::size_t at, const Bytes& src, std::size_t from,
         std::size_t len) {
    std::memcpy(out.data() + at, src.data() + from, len);
}

}  // namespace

Bytes msg_key_large(ByteView auth_key, ByteView plaintext_with_padding, Direction dir) {
    check_auth_key(auth_key);
    // Reads auth key bytes 88 to 119 for the client and 96 to 127 for the server.
    return sha256({auth_key.sub(88 + offset(dir), 32), plaintext_with_padding});
}

tl::Int128 msg_key(ByteView auth_key, ByteView plaintext_with_padding, Direction dir) {
    const Bytes large = msg_key_large(auth_key, plaintext_with_padding, dir);
    tl::Int128 key{};
    // Keeps the middle 16 of the 32 digest bytes, positions 8 to 23.
    std::memcpy(key.data(), large.data() + 8, key.size());
    return key;
}

AesKeyIv message_key_iv(ByteView auth_key, const tl::Int128& msg_key, Direction dir) {
    check_auth_key(auth_key);
    const std::size_t x = offset(dir);
    const Bytes a = sha256({ByteView(msg_key), auth_key.sub(x, 36)});
    const Bytes b = sha256({auth_key.sub(40 + x, 36), ByteView(msg_key)});
    AesKeyIv r;
    // Key and IV interleave the two digests in pieces of 8, 16 and 8 bytes, taking opposite
    // digests at each position. Together they use all 64 digest bytes once.
    put(r.key, 0, a, 0, 8);
    put(r.key, 8, b, 8, 16);
    put(r.key, 24, a, 24, 8);
    put(r.iv, 0, b, 0, 8);
    put(r.iv, 8, a, 8, 16);
    put(r.iv, 24, b, 24, 8);
    return r;
}

std::int64_t auth_key_id(ByteView auth_key) {
    check_auth_key(auth_key);
    // Takes the last 8 of the 20 SHA-1 bytes; the auxiliary hash below takes the first 8, so the
    // two do not overlap.
    return le64(sha1(auth_key).data() + 12);
}

std::int64_t auth_key_aux_hash(ByteView auth_key) {
    check_auth_key(auth_key);
    return le64(sha1(auth_key).data());
}

std::int64_t initial_server_salt(const tl::Int256& new_nonce, const tl::Int128& server_nonce) {
    char x[8];
    // Only the first 8 bytes of each nonce take part.
    for (std::size_t i = 0; i < 8; ++i) x[i] = static_cast<char>(new_nonce[i] ^ server_nonce[i]);
    return le64(x);
}

// tmp_aes_key = SHA1(new_nonce + server_nonce) + substr(SHA1(server_nonce + new_nonce), 0, 12)
// tmp_aes_iv  = substr(SHA1(server_nonce + new_nonce), 12, 8) + SHA1(new_nonce + new_nonce)
//               + substr(new_nonce, 0, 4)
AesKeyIv handshake_key_iv(const tl::Int256& new_nonce, const tl::Int128& server_nonce) {
    const Bytes ns = sha1({ByteView(new_nonce), ByteView(server_nonce)});
    const Bytes sn = sha1({ByteView(server_nonce), ByteView(new_nonce)});
    const Bytes nn = sha1({ByteView(new_nonce), ByteView(new_nonce)});
    AesKeyIv r;
    // The pieces fill both 32-byte arrays exactly: 20 + 12 for the key and 8 + 20 + 4 for the IV.
    put(r.key, 0, ns, 0, 20);
    put(r.key, 20, sn, 0, 12);
    put(r.iv, 0, sn, 12, 8);
    put(r.iv, 8, nn, 0, 20);
    std::memcpy(r.iv.data() + 28, new_nonce.data(), 4);
    return r;
}

tl::Int128 new_nonce_hash(const tl::Int256& new_nonce, int n, ByteView auth_key) {
    check_auth_key(auth_key);
    const Bytes aux = sha1(auth_key).substr(0, 8);
    // Only the low byte of n enters the hash, so different n values in that range give different
    // results for the same nonce and key.
    const auto tag = static_cast<std::uint8_t>(n);
    const Bytes h = sha1({ByteView(new_nonce), ByteView(&tag, 1), aux});
    tl::Int128 out{};
    // Skips the first 4 digest bytes and keeps the last 16.
    std::memcpy(out.data(), h.data() + 4, out.size());
    return out;
}

}  // namespace mtproto::crypto
