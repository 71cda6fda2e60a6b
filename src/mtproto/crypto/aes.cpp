// AES over OpenSSL's EVP interface.

#include "mtproto/crypto/aes.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace mtproto::crypto {

namespace {

void check_key_iv(ByteView key, ByteView iv, std::size_t iv_size) {
    if (key.size() != 32) throw std::invalid_argument("AES-256 needs a 32-byte key");
    if (iv.size() != iv_size) throw std::invalid_argument("wrong AES IV size");
}

struct EcbCtx {
    EcbCtx(ByteView key, bool encrypt) : ctx(EVP_CIPHER_CTX_new()) {
        if (ctx == nullptr ||
            EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1 ||
            EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
            EVP_CIPHER_CTX_free(ctx);
            throw std::runtime_error("AES init failed");
        }
    }
    ~EcbCtx() { EVP_CIPHER_CTX_free(ctx); }
    EcbCtx(const EcbCtx&) = delete;
    EcbCtx& operator=(const EcbCtx&) = delete;
    void block(const std::uint8_t* in, std::uint8_t* out) {
        // EVP_Cipher skips EVP_CipherUpdate's buffering, which costs more than
        // the block itself here.
        if (EVP_Cipher(ctx, out, in, 16) <= 0) throw std::runtime_error("AES failed");
    }
    EVP_CIPHER_CTX* ctx;
};

// IGE (core.telegram.org/mtproto/description, "AES IGE"), with
// (c_0, p_0) = (iv[0:16], iv[16:32]):
//   encrypt  c_i = E(p_i ^ c_{i-1}) ^ p_{i-1}
//   decrypt  p_i = D(c_i ^ p_{i-1}) ^ c_{i-1}
//
// Encryption runs on OpenSSL's CBC: with y_i = E(p_i ^ c_{i-1}) we have
// c_{i-1} = y_{i-1} ^ p_{i-2}, so y is the CBC encryption (IV c_0) of
// q_i = p_i ^ p_{i-2} (p_{-1} = 0), and c_i = y_i ^ p_{i-1}. All q are known
// up front, so the whole chunk goes to OpenSSL in one call.
// Decryption has no such form (each cipher input needs the previous output),
// so it goes block by block through ECB.
void ige_encrypt(std::span<std::uint8_t> data, ByteView key, ByteView iv) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr || EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        throw std::runtime_error("AES init failed");
    }
    constexpr std::size_t CHUNK = 4096;
    std::uint8_t q[CHUNK];
    std::uint8_t p_prev2[16] = {};  // p_{i-2}
    std::uint8_t p_prev[16];        // p_{i-1}
    std::memcpy(p_prev, iv.data() + 16, 16);
    for (std::size_t base = 0; base < data.size(); base += CHUNK) {
        const std::size_t n = std::min(CHUNK, data.size() - base);
        std::uint8_t* chunk = data.data() + base;
        std::uint8_t a[16];
        std::uint8_t b[16];
        std::memcpy(a, p_prev2, 16);
        std::memcpy(b, p_prev, 16);
        for (std::size_t off = 0; off < n; off += 16) {
            for (std::size_t i = 0; i < 16; ++i)
                q[off + i] = static_cast<std::uint8_t>(chunk[off + i] ^ a[i]);
            std::memcpy(a, b, 16);
            std::memcpy(b, chunk + off, 16);
        }
        int len = 0;
        if (EVP_EncryptUpdate(ctx, q, &len, q, static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(len) != n) {
            EVP_CIPHER_CTX_free(ctx);
            throw std::runtime_error("AES failed");
        }
        for (std::size_t off = 0; off < n; off += 16) {
            std::uint8_t p[16];
            std::memcpy(p, chunk + off, 16);
            for (std::size_t i = 0; i < 16; ++i)
                chunk[off + i] = static_cast<std::uint8_t>(q[off + i] ^ p_prev[i]);
            std::memcpy(p_prev2, p_prev, 16);
            std::memcpy(p_prev, p, 16);
        }
    }
    EVP_CIPHER_CTX_free(ctx);
}

void ige_decrypt(std::span<std::uint8_t> data, ByteView key, ByteView iv) {
    EcbCtx ecb(key, false);
    std::uint8_t p_prev[16];
    std::uint8_t c_prev[16];
    std::memcpy(c_prev, iv.data(), 16);
    std::memcpy(p_prev, iv.data() + 16, 16);
    std::uint8_t in[16];
    std::uint8_t out[16];
    for (std::size_t off = 0; off < data.size(); off += 16) {
        std::uint8_t* blk = data.data() + off;
        for (std::size_t i = 0; i < 16; ++i) in[i] = static_cast<std::uint8_t>(blk[i] ^ p_prev[i]);
        ecb.block(in, out);
        for (std::size_t i = 0; i < 16; ++i) out[i] = static_cast<std::uint8_t>(out[i] ^ c_prev[i]);
        std::memcpy(c_prev, blk, 16);
        std::memcpy(p_prev, out, 16);
        std::memcpy(blk, out, 16);
    }
}

void ige(std::span<std::uint8_t> data, ByteView key, ByteView iv, bool encrypt) {
    check_key_iv(key, iv, 32);
    if (data.size() % 16 != 0) throw std::invalid_argument("AES-IGE data must be a multiple of 16 bytes");
    if (encrypt) {
        ige_encrypt(data, key, iv);
    } else {
        ige_decrypt(data, key, iv);
    }
}

Bytes ige_copy(ByteView data, ByteView key, ByteView iv, bool encrypt) {
    Bytes out = data.bytes();
    ige({reinterpret_cast<std::uint8_t*>(out.data()), out.size()}, key, iv, encrypt);
    return out;
}

}  // namespace

Bytes aes_ige_encrypt(ByteView data, ByteView key, ByteView iv) {
    return ige_copy(data, key, iv, true);
}
Bytes aes_ige_decrypt(ByteView data, ByteView key, ByteView iv) {
    return ige_copy(data, key, iv, false);
}
void aes_ige_encrypt_in_place(std::span<std::uint8_t> data, ByteView key, ByteView iv) {
    ige(data, key, iv, true);
}
void aes_ige_decrypt_in_place(std::span<std::uint8_t> data, ByteView key, ByteView iv) {
    ige(data, key, iv, false);
}

struct AesCtr::State {
    EVP_CIPHER_CTX* ctx = nullptr;
    ~State() { EVP_CIPHER_CTX_free(ctx); }
};

AesCtr::AesCtr(ByteView key, ByteView iv) : state_(std::make_unique<State>()) {
    check_key_iv(key, iv, 16);
    state_->ctx = EVP_CIPHER_CTX_new();
    if (state_->ctx == nullptr ||
        EVP_EncryptInit_ex(state_->ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data()) != 1) {
        throw std::runtime_error("AES-CTR init failed");
    }
}

AesCtr::~AesCtr() = default;
AesCtr::AesCtr(AesCtr&&) noexcept = default;
AesCtr& AesCtr::operator=(AesCtr&&) noexcept = default;

void AesCtr::apply(std::span<std::uint8_t> data) {
    constexpr std::size_t SLICE = 1 << 30;  // EVP lengths are int
    for (std::size_t off = 0; off < data.size(); off += SLICE) {
        const std::size_t n = std::min(SLICE, data.size() - off);
        int len = 0;
        if (EVP_EncryptUpdate(state_->ctx, data.data() + off, &len, data.data() + off, static_cast<int>(n)) !=
            1) {
            throw std::runtime_error("AES-CTR failed");
        }
    }
}

Bytes AesCtr::apply(ByteView data) {
    Bytes out = data.bytes();
    apply(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
    return out;
}

}  // namespace mtproto::crypto
