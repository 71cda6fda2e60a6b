#pragma once
// Key derivation of MTProto 2.0 (core.telegram.org/mtproto/description) and
// of the auth-key exchange.
//
//   msg_key_large = SHA256(auth_key[88+x : 120+x] || plaintext_with_padding)
//   msg_key       = msg_key_large[8:24]
//   sha256_a = SHA256(msg_key || auth_key[x : x+36])
//   sha256_b = SHA256(auth_key[40+x : 76+x] || msg_key)
//   aes_key  = sha256_a[0:8] || sha256_b[8:24] || sha256_a[24:32]
//   aes_iv   = sha256_b[0:8] || sha256_a[8:24] || sha256_b[24:32]
// with x = 0 for client-to-server and x = 8 for server-to-client messages.

#include <array>
#include <cstdint>

#include "mtproto/crypto/bytes.h"
#include "mtproto/tl/tl_fwd.h"

namespace mtproto::crypto {

enum class Direction { ClientToServer, ServerToClient };

struct AesKeyIv {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 32> iv{};
};

inline constexpr std::size_t AUTH_KEY_SIZE = 256;

// auth_key must be 256 bytes (std::invalid_argument otherwise).
Bytes msg_key_large(ByteView auth_key, ByteView plaintext_with_padding, Direction dir);
tl::Int128 msg_key(ByteView auth_key, ByteView plaintext_with_padding, Direction dir);
AesKeyIv message_key_iv(ByteView auth_key, const tl::Int128& msg_key, Direction dir);

// The 64 lower-order bits of SHA1(auth_key) (little-endian), and the higher ones.
std::int64_t auth_key_id(ByteView auth_key);
std::int64_t auth_key_aux_hash(ByteView auth_key);

// server_salt = new_nonce[0:8] XOR server_nonce[0:8], read little-endian.
std::int64_t initial_server_salt(const tl::Int256& new_nonce, const tl::Int128& server_nonce);

// tmp_aes_key/iv that protect server_DH_inner_data and client_DH_inner_data.
AesKeyIv handshake_key_iv(const tl::Int256& new_nonce, const tl::Int128& server_nonce);

// new_nonce_hashN = SHA1(new_nonce || byte(N) || auth_key_aux_hash)[4:20].
tl::Int128 new_nonce_hash(const tl::Int256& new_nonce, int n, ByteView auth_key);

}  // namespace mtproto::crypto
