#pragma once
// Key and randomness types at the handshake and session API. They wrap the
// primitives of mtproto/crypto for callers that hold keys as plain byte
// strings and draw randomness from a function (as the transports do).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "mtproto/crypto/random.h"
#include "mtproto/crypto/rsa.h"

namespace mtproto::wire {

using Bytes = std::string;
using RandomFill = std::function<void(std::span<std::uint8_t>)>;

// An RSA public key as big-endian byte strings.
struct RsaPublicKey {
    Bytes n;
    Bytes e;
    // Low 64 bits of SHA1 of the bare TL `rsa_public_key n:bytes e:bytes`.
    std::int64_t fingerprint() const;
    crypto::RsaPublicKey to_crypto() const;
    // PKCS#1 "RSA PUBLIC KEY" or SubjectPublicKeyInfo "PUBLIC KEY" PEM.
    static RsaPublicKey from_pem(std::string_view pem);
};

class RsaPrivateKey {
  public:
    static RsaPrivateKey from_pem(std::string_view pem);
    // A fresh key, for the sandbox and tests.
    static RsaPrivateKey generate(int bits = 2048);

    const RsaPublicKey& public_key() const { return public_; }
    std::string private_pem() const { return key_.private_pem(); }
    std::string public_pem() const { return key_.public_key().public_pem(); }
    const crypto::RsaPrivateKey& crypto_key() const { return key_; }

  private:
    explicit RsaPrivateKey(crypto::RsaPrivateKey key);
    crypto::RsaPrivateKey key_;
    RsaPublicKey public_;
};

// A crypto::Random drawing from a RandomFill.
class FillRandom final : public crypto::Random {
  public:
    explicit FillRandom(RandomFill fill) : fill_(std::move(fill)) {}
    void fill(std::span<std::uint8_t> out) override { fill_(out); }

  private:
    RandomFill fill_;
};

// The 8 wire bytes of an auth key's id (the low 64 bits of its SHA1).
Bytes auth_key_id_bytes(std::string_view auth_key);

}  // namespace mtproto::wire
