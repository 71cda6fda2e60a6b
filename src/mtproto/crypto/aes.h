#pragma once
// AES-256 in the two modes MTProto uses.
//
// IGE (message and handshake encryption): `iv` is 32 bytes; iv[0:16] acts as
// the previous ciphertext block, iv[16:32] as the previous plaintext block
// (OpenSSL's AES_ige_encrypt convention). Data must be a multiple of 16 bytes
// (std::invalid_argument otherwise).
//
// CTR (obfuscated2 transport): a stream with a 128-bit big-endian counter
// starting at the 16-byte IV; encryption and decryption are the same XOR.

#include <cstdint>
#include <memory>
#include <span>

#include "mtproto/crypto/bytes.h"

namespace mtproto::crypto {

Bytes aes_ige_encrypt(ByteView data, ByteView key, ByteView iv);
Bytes aes_ige_decrypt(ByteView data, ByteView key, ByteView iv);
void aes_ige_encrypt_in_place(std::span<std::uint8_t> data, ByteView key, ByteView iv);
void aes_ige_decrypt_in_place(std::span<std::uint8_t> data, ByteView key, ByteView iv);

class AesCtr {
  public:
    AesCtr(ByteView key, ByteView iv);
    ~AesCtr();
    AesCtr(AesCtr&&) noexcept;
    AesCtr& operator=(AesCtr&&) noexcept;

    void apply(std::span<std::uint8_t> data);
    Bytes apply(ByteView data);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace mtproto::crypto
