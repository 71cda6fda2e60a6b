#pragma once
// RSA as the key exchange uses it: raw modular exponentiation (no PKCS#1
// padding) over RSA_PAD-prepared 256-byte blocks, and key fingerprints.
//
//   RsaPublicKey key = RsaPublicKey::from_pem(pem);      // or telegram_rsa_keys()
//   std::int64_t fp = key.fingerprint();                 // as sent in resPQ
//   Bytes enc = rsa_pad_encrypt(p_q_inner_data, key, system_random());
//   Bytes padded = rsa_pad_decrypt(enc, private_key);    // server side
//
// Errors: std::invalid_argument for unusable keys or inputs; rsa_pad_decrypt
// throws mtproto::ProtocolError when the block fails its hash check.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "mtproto/crypto/bytes.h"

namespace mtproto::crypto {

class Random;

class RsaPublicKey {
  public:
    // PKCS#1 "RSA PUBLIC KEY" or SubjectPublicKeyInfo "PUBLIC KEY" PEM.
    static RsaPublicKey from_pem(std::string_view pem);
    static RsaPublicKey from_components(ByteView n, ByteView e);

    const Bytes& n() const noexcept { return n_; }  // minimal big-endian
    const Bytes& e() const noexcept { return e_; }
    // Lower 64 bits of SHA1(TL bytes n || TL bytes e), as a little-endian int64.
    std::int64_t fingerprint() const noexcept { return fingerprint_; }
    // m^e mod n for a 256-byte big-endian block below n.
    Bytes encrypt_raw(ByteView block) const;
    std::string public_pem() const;  // PKCS#1 "BEGIN RSA PUBLIC KEY"

  private:
    Bytes n_;
    Bytes e_;
    std::int64_t fingerprint_ = 0;
};

class RsaPrivateKey {
  public:
    static RsaPrivateKey from_pem(std::string_view pem);
    static RsaPrivateKey generate(int bits = 2048);

    const RsaPublicKey& public_key() const noexcept { return public_; }
    Bytes decrypt_raw(ByteView block) const;  // c^d mod n, 256 bytes
    std::string private_pem() const;          // as loaded, or PKCS#8 when generated

  private:
    RsaPublicKey public_;
    Bytes d_;
    std::string pem_;
};

// Telegram's production key (fingerprint d09d1d85de64fd85) and its test-DC key
// (b25898df208d2603).
const std::vector<RsaPublicKey>& telegram_rsa_keys();

// RSA_PAD of the MTProto 2.0 key exchange. `data` is at most 144 bytes; the
// random source supplies the padding, then a temp_key per attempt.
Bytes rsa_pad_encrypt(ByteView data, const RsaPublicKey& key, Random& random);
// One attempt with a given padded block (192 bytes) and temp_key; nullopt when
// the result is not below the modulus and a new temp_key is needed.
std::optional<Bytes> rsa_pad_attempt(ByteView data_with_padding, ByteView temp_key, const RsaPublicKey& key);
// Server side: the 192-byte data_with_padding.
Bytes rsa_pad_decrypt(ByteView encrypted, const RsaPrivateKey& key);

}  // namespace mtproto::crypto
