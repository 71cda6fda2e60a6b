// Hashes over OpenSSL's EVP interface.

#include "mtproto/crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#include <stdexcept>

namespace mtproto::crypto {

namespace {

Bytes digest(const EVP_MD* md, std::initializer_list<ByteView> parts) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) throw std::runtime_error("EVP_MD_CTX_new failed");
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)), '\0');
    unsigned int len = 0;
    bool ok = EVP_DigestInit_ex(ctx, md, nullptr) == 1;
    for (const auto& p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
    ok = ok && EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("digest failed");
    return out;
}

}  // namespace

Bytes sha1(std::initializer_list<ByteView> parts) {
    return digest(EVP_sha1(), parts);
}
Bytes sha256(std::initializer_list<ByteView> parts) {
    return digest(EVP_sha256(), parts);
}

Bytes hmac_sha256(ByteView key, std::initializer_list<ByteView> parts) {
    Bytes data;
    for (const auto& p : parts) data.append(p.str());
    Bytes out(32, '\0');
    unsigned len = 0;
    if (key.size() > INT_MAX ||
        HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
             reinterpret_cast<const unsigned char*>(data.data()), data.size(),
             reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr ||
        len != 32) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return out;
}

Bytes pbkdf2_hmac_sha512(ByteView password, ByteView salt, int iterations, std::size_t length) {
    if (password.size() > INT_MAX || salt.size() > INT_MAX || length > INT_MAX) {
        throw std::invalid_argument("PBKDF2 input too large");
    }
    Bytes out(length, '\0');
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                          salt.data(), static_cast<int>(salt.size()), iterations, EVP_sha512(),
                          static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1) {
        throw std::runtime_error("PBKDF2 failed");
    }
    return out;
}

}  // namespace mtproto::crypto
