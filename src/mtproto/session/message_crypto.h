#pragma once
// MTProto 2.0 encrypted messages (Telegram's "Mobile Protocol: Detailed
// Description"): auth_key_id || msg_key || AES-256-IGE(plaintext), where
//   plaintext = salt:8 session_id:8 msg_id:8 seq_no:4 length:4 body padding(12..1024)
//   msg_key   = SHA256(auth_key[88+x : 120+x] || plaintext)[8:24]
// with x = 0 for client→server and x = 8 for server→client.
//
// Decryption makes the receiver's checks that need only the key: key id,
// msg_key recomputed over every decrypted byte (constant-time compare),
// length and padding bounds. Any failure gives nullopt with the same
// outcome, so no check leaks through a different reaction.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mtproto/crypto/kdf.h"
#include "mtproto/session/packet.h"

namespace mtproto::crypto {
class Random;
}

namespace mtproto::session {

using crypto::Direction;

struct PlainMessage {
    std::int64_t salt = 0;
    std::int64_t session_id = 0;
    std::int64_t msg_id = 0;
    std::int32_t seq_no = 0;
    std::string body;
};

struct EncryptedMessage {
    Packet packet;
    std::uint32_t quick_ack_token = 0;  // what the server echoes on a quick ack
};

// `auth_key` is 256 bytes; `random` supplies the padding.
EncryptedMessage encrypt_message(std::string_view auth_key, Direction dir, const PlainMessage& m,
                                 crypto::Random& random);

// nullopt when the packet is not a valid message under this key and direction;
// `why` (optional) receives a short reason for the log.
std::optional<PlainMessage> decrypt_message(std::string_view auth_key, std::int64_t auth_key_id,
                                            Direction dir, std::span<const std::uint8_t> packet,
                                            const char** why = nullptr);

// gzip_packed bodies: inflate with a size cap (DecodeError beyond it or on a
// corrupt stream), and deflate for the server end.
inline constexpr std::size_t MAX_INFLATED_BYTES = 64u * 1024 * 1024;
std::string gunzip(std::string_view packed);
std::string gzip(std::string_view data);

}  // namespace mtproto::session
