// The constant-time comparison, through OpenSSL.

#include "mtproto/crypto/bytes.h"

#include <openssl/crypto.h>

namespace mtproto::crypto {

bool equal_ct(ByteView a, ByteView b) noexcept {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace mtproto::crypto
