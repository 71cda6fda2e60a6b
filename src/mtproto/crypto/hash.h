#pragma once
// Hashes and key stretching (OpenSSL underneath).

#include <cstdint>
#include <initializer_list>

#include "mtproto/crypto/bytes.h"

namespace mtproto::crypto {

// Digest of the concatenation of the parts.
Bytes sha1(std::initializer_list<ByteView> parts);
Bytes sha256(std::initializer_list<ByteView> parts);
inline Bytes sha1(ByteView data) {
    return sha1({data});
}
inline Bytes sha256(ByteView data) {
    return sha256({data});
}

Bytes hmac_sha256(ByteView key, std::initializer_list<ByteView> parts);

Bytes pbkdf2_hmac_sha512(ByteView password, ByteView salt, int iterations, std::size_t length);

}  // namespace mtproto::crypto
