#pragma once
// The cryptography the handshake and the encrypted session layer need, in
// the shapes they use it: byte strings (std::string, as tl::Bytes) in and out,
// big numbers as big-endian byte strings. OpenSSL stays inside the .cpp.
//
// Thread-safety: all functions are reentrant; the cache of checked DH primes
// is guarded internally.

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace mtproto::wire {

using Bytes = std::string;
using RandomFill = std::function<void(std::span<std::uint8_t>)>;

Bytes random_bytes(const RandomFill& random, std::size_t n);

std::array<std::uint8_t, 20> sha1(std::initializer_list<std::string_view> parts);
std::array<std::uint8_t, 32> sha256(std::initializer_list<std::string_view> parts);
std::string_view view(std::span<const std::uint8_t> bytes);
bool equal_constant_time(std::string_view a, std::string_view b);

// AES-256-IGE in place; `data.size()` must be a multiple of 16. `iv` is 32
// bytes: the first half stands for the previous ciphertext block.
void aes_ige_encrypt(Bytes& data, std::string_view key, std::string_view iv);
void aes_ige_decrypt(Bytes& data, std::string_view key, std::string_view iv);

// base^exp mod m, written as exactly `out_len` big-endian bytes.
Bytes mod_pow(std::string_view base, std::string_view exp, std::string_view mod, std::size_t out_len);
// Small-integer base.
Bytes mod_pow(std::uint32_t base, std::string_view exp, std::string_view mod, std::size_t out_len);

// Every check the protocol demands of the server's DH group: a 2048-bit safe
// prime for which g generates the quadratic-residue subgroup. Positive results
// are cached per (g, prime).
bool dh_group_ok(std::uint32_t g, std::string_view prime);
// 1 < v < p - 1 and 2^(2048-64) <= v <= p - 2^(2048-64).
bool dh_value_ok(std::string_view value, std::string_view prime);

// p < q, p * q = pq; nullopt if pq is not such a product.
std::optional<std::pair<std::uint64_t, std::uint64_t>> factor_pq(std::uint64_t pq);
// Minimal big-endian encoding and back.
Bytes be_bytes(std::uint64_t v);
std::optional<std::uint64_t> be_value(std::string_view bytes);
// Deterministic primality for 64-bit values.
bool is_prime_u64(std::uint64_t n);

struct RsaPublicKey {
  Bytes n;  // big-endian, minimal
  Bytes e;
  // Low 64 bits of SHA1 of the bare TL `rsa_public_key n:bytes e:bytes`.
  std::int64_t fingerprint() const;
  // PKCS#1 "RSA PUBLIC KEY" or SubjectPublicKeyInfo "PUBLIC KEY" PEM.
  static RsaPublicKey from_pem(std::string_view pem);
};

// RSA_PAD of `data` (≤ 144 bytes) to 256 bytes encrypted with `key`.
Bytes rsa_pad_encrypt(std::string_view data, const RsaPublicKey& key, const RandomFill& random);

class RsaPrivateKey {
 public:
  static RsaPrivateKey from_pem(std::string_view pem);
  // A fresh key, for the sandbox and tests.
  static RsaPrivateKey generate(int bits = 2048);
  ~RsaPrivateKey();
  RsaPrivateKey(RsaPrivateKey&&) noexcept;
  RsaPrivateKey& operator=(RsaPrivateKey&&) noexcept;

  const RsaPublicKey& public_key() const { return public_; }
  std::string private_pem() const;
  std::string public_pem() const;  // PKCS#1 "RSA PUBLIC KEY"
  // Undoes RSA_PAD; nullopt when the block is not a valid RSA_PAD of ours.
  // The result is the 192 padded data bytes.
  std::optional<Bytes> rsa_pad_decrypt(std::string_view encrypted) const;

 private:
  struct State;
  explicit RsaPrivateKey(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  RsaPublicKey public_;
};

// MTProto 2.0 message keys; x = 0 for client→server, 8 for server→client.
std::array<std::uint8_t, 32> msg_key_large(std::string_view auth_key, std::string_view plaintext, int x);
struct AesKeyIv {
  Bytes key;  // 32
  Bytes iv;   // 32
};
AesKeyIv message_aes_key_iv(std::string_view auth_key, std::string_view msg_key, int x);

// auth_key_id: the last 8 bytes of SHA1(auth_key), as they appear on the wire.
Bytes auth_key_id(std::string_view auth_key);

}  // namespace mtproto::wire
