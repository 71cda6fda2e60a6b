#include "mtproto/auth/wire_crypto.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <stdexcept>

#include "mtproto/errors.h"

namespace mtproto::wire {
namespace {

__extension__ typedef unsigned __int128 U128;

[[noreturn]] void crypto_failure(const char* what) { throw std::runtime_error(std::string("crypto: ") + what); }

const unsigned char* uc(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* uc(Bytes& s) { return reinterpret_cast<unsigned char*>(s.data()); }

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;
struct CtxDeleter {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using BnCtx = std::unique_ptr<BN_CTX, CtxDeleter>;
struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

Bn bn(std::string_view be) {
  BIGNUM* b = BN_bin2bn(uc(be), static_cast<int>(be.size()), nullptr);
  if (b == nullptr) crypto_failure("BN_bin2bn");
  return Bn(b);
}
Bn bn_word(std::uint64_t v) {
  Bn b(BN_new());
  if (!b || BN_set_word(b.get(), v) != 1) crypto_failure("BN_set_word");
  return b;
}
BnCtx ctx() {
  BnCtx c(BN_CTX_new());
  if (!c) crypto_failure("BN_CTX_new");
  return c;
}
Bytes to_bytes(const BIGNUM* b, std::size_t len) {
  Bytes out(len, '\0');
  if (BN_bn2binpad(b, uc(out), static_cast<int>(len)) < 0) crypto_failure("number too large for its field");
  return out;
}
Bytes to_minimal(const BIGNUM* b) {
  Bytes out(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, uc(out));
  return out;
}

void ige(Bytes& data, std::string_view key, std::string_view iv, bool encrypt) {
  if (key.size() != 32 || iv.size() != 32 || data.size() % 16 != 0) crypto_failure("AES-IGE sizes");
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (c == nullptr || EVP_CipherInit_ex(c, EVP_aes_256_ecb(), nullptr, uc(key), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(c);
    crypto_failure("AES init");
  }
  EVP_CIPHER_CTX_set_padding(c, 0);
  // Encrypt: c = E(p ^ c_prev) ^ p_prev.  Decrypt: p = D(c ^ p_prev) ^ c_prev.
  std::array<unsigned char, 16> x_prev{};  // XORed before the block cipher
  std::array<unsigned char, 16> y_prev{};  // XORed after it
  std::copy_n(iv.begin(), 16, encrypt ? x_prev.begin() : y_prev.begin());
  std::copy_n(iv.begin() + 16, 16, encrypt ? y_prev.begin() : x_prev.begin());
  std::array<unsigned char, 16> in{};
  std::array<unsigned char, 16> out{};
  for (std::size_t off = 0; off < data.size(); off += 16) {
    unsigned char* block = uc(data) + off;
    for (int i = 0; i < 16; ++i) in[i] = static_cast<unsigned char>(block[i] ^ x_prev[i]);
    int n = 0;
    if (EVP_CipherUpdate(c, out.data(), &n, in.data(), 16) != 1 || n != 16) {
      EVP_CIPHER_CTX_free(c);
      crypto_failure("AES block");
    }
    std::array<unsigned char, 16> original{};
    std::copy_n(block, 16, original.begin());
    for (int i = 0; i < 16; ++i) block[i] = static_cast<unsigned char>(out[i] ^ y_prev[i]);
    // Encrypt: next x = this ciphertext, next y = this plaintext; decrypt mirrors.
    std::copy_n(block, 16, x_prev.begin());
    y_prev = original;
  }
  EVP_CIPHER_CTX_free(c);
}

std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b, std::uint64_t m) {
  return static_cast<std::uint64_t>(static_cast<U128>(a) * b % m);
}
std::uint64_t pow_mod(std::uint64_t b, std::uint64_t e, std::uint64_t m) {
  std::uint64_t r = 1 % m;
  b %= m;
  while (e != 0) {
    if ((e & 1) != 0) r = mul_mod(r, b, m);
    b = mul_mod(b, b, m);
    e >>= 1;
  }
  return r;
}
std::uint64_t gcd(std::uint64_t a, std::uint64_t b) {
  while (b != 0) {
    const std::uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Pollard's rho with Brent's cycle detection.
std::uint64_t find_divisor(std::uint64_t n) {
  if (n % 2 == 0) return 2;
  for (std::uint64_t c = 1; c < 64; ++c) {
    std::uint64_t y = 2;
    std::uint64_t x = 2;
    std::uint64_t g = 1;
    std::uint64_t q = 1;
    std::uint64_t ys = 2;
    const std::uint64_t m = 128;
    std::uint64_t r = 1;
    auto f = [&](std::uint64_t v) { return (mul_mod(v, v, n) + c) % n; };
    do {
      x = y;
      for (std::uint64_t i = 0; i < r; ++i) y = f(y);
      std::uint64_t k = 0;
      do {
        ys = y;
        for (std::uint64_t i = 0; i < std::min(m, r - k); ++i) {
          y = f(y);
          q = mul_mod(q, x > y ? x - y : y - x, n);
        }
        g = gcd(q, n);
        k += m;
      } while (k < r && g == 1);
      r *= 2;
    } while (g == 1 && r < (std::uint64_t{1} << 40));
    if (g == n) {
      do {
        ys = f(ys);
        g = gcd(x > ys ? x - ys : ys - x, n);
      } while (g == 1);
    }
    if (g != n && g != 1) return g;
  }
  return 0;
}

std::mutex dh_cache_mutex;
std::set<std::pair<std::uint32_t, Bytes>> dh_cache;

}  // namespace

Bytes random_bytes(const RandomFill& random, std::size_t n) {
  Bytes out(n, '\0');
  if (n != 0) random(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), n));
  return out;
}

std::array<std::uint8_t, 20> sha1(std::initializer_list<std::string_view> parts) {
  std::array<std::uint8_t, 20> out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = c != nullptr && EVP_DigestInit_ex(c, EVP_sha1(), nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(c, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(c, out.data(), nullptr) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) crypto_failure("SHA1");
  return out;
}

std::array<std::uint8_t, 32> sha256(std::initializer_list<std::string_view> parts) {
  std::array<std::uint8_t, 32> out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = c != nullptr && EVP_DigestInit_ex(c, EVP_sha256(), nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(c, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(c, out.data(), nullptr) == 1;
  EVP_MD_CTX_free(c);
  if (!ok) crypto_failure("SHA256");
  return out;
}

std::string_view view(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void aes_ige_encrypt(Bytes& data, std::string_view key, std::string_view iv) { ige(data, key, iv, true); }
void aes_ige_decrypt(Bytes& data, std::string_view key, std::string_view iv) { ige(data, key, iv, false); }

Bytes mod_pow(std::string_view base, std::string_view exp, std::string_view mod, std::size_t out_len) {
  Bn b = bn(base), e = bn(exp), m = bn(mod), r(BN_new());
  BnCtx c = ctx();
  BN_set_flags(e.get(), BN_FLG_CONSTTIME);
  if (!r || BN_is_zero(m.get()) || BN_mod_exp(r.get(), b.get(), e.get(), m.get(), c.get()) != 1) {
    crypto_failure("BN_mod_exp");
  }
  return to_bytes(r.get(), out_len);
}

Bytes mod_pow(std::uint32_t base, std::string_view exp, std::string_view mod, std::size_t out_len) {
  return mod_pow(be_bytes(base), exp, mod, out_len);
}

bool dh_group_ok(std::uint32_t g, std::string_view prime) {
  {
    std::lock_guard lock(dh_cache_mutex);
    if (dh_cache.count({g, Bytes(prime)}) != 0) return true;
  }
  Bn p = bn(prime);
  if (BN_num_bits(p.get()) != 2048) return false;
  auto mod = [&](std::uint64_t w) { return BN_mod_word(p.get(), static_cast<BN_ULONG>(w)); };
  bool residue = false;
  switch (g) {
    case 2: residue = mod(8) == 7; break;
    case 3: residue = mod(3) == 2; break;
    case 4: residue = true; break;
    case 5: residue = mod(5) == 1 || mod(5) == 4; break;
    case 6: residue = mod(24) == 19 || mod(24) == 23; break;
    case 7: residue = mod(7) == 3 || mod(7) == 5 || mod(7) == 6; break;
    default: return false;
  }
  if (!residue) return false;
  BnCtx c = ctx();
  if (BN_check_prime(p.get(), c.get(), nullptr) != 1) return false;
  Bn half(BN_dup(p.get()));
  if (!half || BN_sub_word(half.get(), 1) != 1 || BN_rshift1(half.get(), half.get()) != 1) crypto_failure("BN");
  if (BN_check_prime(half.get(), c.get(), nullptr) != 1) return false;
  std::lock_guard lock(dh_cache_mutex);
  dh_cache.insert({g, Bytes(prime)});
  return true;
}

bool dh_value_ok(std::string_view value, std::string_view prime) {
  Bn v = bn(value), p = bn(prime);
  Bn one = bn_word(1);
  Bn p_minus_1(BN_dup(p.get()));
  if (!p_minus_1 || BN_sub_word(p_minus_1.get(), 1) != 1) crypto_failure("BN");
  if (BN_cmp(v.get(), one.get()) <= 0 || BN_cmp(v.get(), p_minus_1.get()) >= 0) return false;
  Bn low(BN_new());
  if (!low || BN_lshift(low.get(), one.get(), 2048 - 64) != 1) crypto_failure("BN");
  Bn high(BN_new());
  if (!high || BN_sub(high.get(), p.get(), low.get()) != 1) crypto_failure("BN");
  return BN_cmp(v.get(), low.get()) >= 0 && BN_cmp(v.get(), high.get()) <= 0;
}

bool is_prime_u64(std::uint64_t n) {
  if (n < 2) return false;
  for (std::uint64_t p : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    if (n % p == 0) return n == p;
  }
  std::uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    ++s;
  }
  for (std::uint64_t a : {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37}) {
    std::uint64_t x = pow_mod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int i = 1; i < s && composite; ++i) {
      x = mul_mod(x, x, n);
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> factor_pq(std::uint64_t pq) {
  if (pq < 6 || is_prime_u64(pq)) return std::nullopt;
  const std::uint64_t d = find_divisor(pq);
  if (d == 0) return std::nullopt;
  std::uint64_t p = std::min(d, pq / d);
  std::uint64_t q = std::max(d, pq / d);
  if (p == q || !is_prime_u64(p) || !is_prime_u64(q)) return std::nullopt;
  return std::make_pair(p, q);
}

Bytes be_bytes(std::uint64_t v) {
  Bytes out;
  while (v != 0) {
    out.insert(out.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  }
  if (out.empty()) out.push_back('\0');
  return out;
}

std::optional<std::uint64_t> be_value(std::string_view bytes) {
  std::size_t start = 0;
  while (start < bytes.size() && bytes[start] == '\0') ++start;
  if (bytes.size() - start > 8) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = start; i < bytes.size(); ++i) v = v << 8 | static_cast<std::uint8_t>(bytes[i]);
  return v;
}

std::int64_t RsaPublicKey::fingerprint() const {
  // Bare rsa_public_key n:bytes e:bytes, TL-serialised.
  auto tl_bytes = [](std::string_view s) {
    Bytes out;
    if (s.size() <= 253) {
      out.push_back(static_cast<char>(s.size()));
    } else {
      out.push_back(static_cast<char>(0xfe));
      for (int i = 0; i < 3; ++i) out.push_back(static_cast<char>((s.size() >> (8 * i)) & 0xff));
    }
    out.append(s);
    while (out.size() % 4 != 0) out.push_back('\0');
    return out;
  };
  const auto h = sha1({tl_bytes(n), tl_bytes(e)});
  std::uint64_t v = 0;
  for (int i = 19; i >= 12; --i) v = v << 8 | h[static_cast<std::size_t>(i)];
  return static_cast<std::int64_t>(v);
}

namespace {

Pkey decode_pem(std::string_view pem, int selection) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "PEM", nullptr, "RSA", selection, nullptr, nullptr);
  if (dctx == nullptr) crypto_failure("decoder");
  const unsigned char* data = uc(pem);
  std::size_t len = pem.size();
  const int ok = OSSL_DECODER_from_data(dctx, &data, &len);
  OSSL_DECODER_CTX_free(dctx);
  if (ok != 1 || pkey == nullptr) throw std::invalid_argument("not an RSA key in PEM form");
  return Pkey(pkey);
}

Bn pkey_bn(const EVP_PKEY* pkey, const char* name) {
  BIGNUM* b = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &b) != 1) crypto_failure("RSA parameter");
  return Bn(b);
}

std::string encode_pem(const EVP_PKEY* pkey, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "PEM", structure, nullptr);
  if (ectx == nullptr) crypto_failure("encoder");
  unsigned char* data = nullptr;
  std::size_t len = 0;
  const int ok = OSSL_ENCODER_to_data(ectx, &data, &len);
  OSSL_ENCODER_CTX_free(ectx);
  if (ok != 1) crypto_failure("PEM encoding");
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

}  // namespace

RsaPublicKey RsaPublicKey::from_pem(std::string_view pem) {
  Pkey pkey = decode_pem(pem, EVP_PKEY_PUBLIC_KEY);
  return {to_minimal(pkey_bn(pkey.get(), OSSL_PKEY_PARAM_RSA_N).get()),
          to_minimal(pkey_bn(pkey.get(), OSSL_PKEY_PARAM_RSA_E).get())};
}

Bytes rsa_pad_encrypt(std::string_view data, const RsaPublicKey& key, const RandomFill& random) {
  if (data.size() > 144) throw std::invalid_argument("RSA_PAD: data longer than 144 bytes");
  Bytes padded(data);
  padded += random_bytes(random, 192 - data.size());
  Bytes reversed(padded.rbegin(), padded.rend());
  Bn n = bn(key.n), e = bn(key.e);
  for (;;) {
    const Bytes temp_key = random_bytes(random, 32);
    const auto h = sha256({temp_key, padded});
    Bytes aes = reversed + Bytes(view(h));
    aes_ige_encrypt(aes, temp_key, Bytes(32, '\0'));
    const auto ah = sha256({aes});
    Bytes block(32, '\0');
    for (std::size_t i = 0; i < 32; ++i) block[i] = static_cast<char>(temp_key[i] ^ static_cast<char>(ah[i]));
    block += aes;
    Bn m = bn(block);
    if (BN_cmp(m.get(), n.get()) >= 0) continue;
    Bn r(BN_new());
    BnCtx c = ctx();
    if (!r || BN_mod_exp(r.get(), m.get(), e.get(), n.get(), c.get()) != 1) crypto_failure("RSA");
    return to_bytes(r.get(), 256);
  }
}

struct RsaPrivateKey::State {
  Pkey pkey;
  Bn n;
  Bn d;
};

RsaPrivateKey::RsaPrivateKey(std::unique_ptr<State> state) : state_(std::move(state)) {
  public_ = {to_minimal(state_->n.get()),
             to_minimal(pkey_bn(state_->pkey.get(), OSSL_PKEY_PARAM_RSA_E).get())};
}
RsaPrivateKey::~RsaPrivateKey() = default;
RsaPrivateKey::RsaPrivateKey(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey& RsaPrivateKey::operator=(RsaPrivateKey&&) noexcept = default;

RsaPrivateKey RsaPrivateKey::from_pem(std::string_view pem) {
  auto s = std::make_unique<State>();
  s->pkey = decode_pem(pem, EVP_PKEY_KEYPAIR);
  s->n = pkey_bn(s->pkey.get(), OSSL_PKEY_PARAM_RSA_N);
  s->d = pkey_bn(s->pkey.get(), OSSL_PKEY_PARAM_RSA_D);
  if (BN_num_bytes(s->n.get()) != 256) throw std::invalid_argument("RSA key must have a 2048-bit modulus");
  return RsaPrivateKey(std::move(s));
}

RsaPrivateKey RsaPrivateKey::generate(int bits) {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
  if (raw == nullptr) crypto_failure("RSA key generation");
  auto s = std::make_unique<State>();
  s->pkey = Pkey(raw);
  s->n = pkey_bn(raw, OSSL_PKEY_PARAM_RSA_N);
  s->d = pkey_bn(raw, OSSL_PKEY_PARAM_RSA_D);
  return RsaPrivateKey(std::move(s));
}

std::string RsaPrivateKey::private_pem() const {
  return encode_pem(state_->pkey.get(), EVP_PKEY_KEYPAIR, "PrivateKeyInfo");
}

std::string RsaPrivateKey::public_pem() const {
  return encode_pem(state_->pkey.get(), EVP_PKEY_PUBLIC_KEY, "type-specific");
}

std::optional<Bytes> RsaPrivateKey::rsa_pad_decrypt(std::string_view encrypted) const {
  if (encrypted.size() != 256) return std::nullopt;
  Bn c = bn(encrypted);
  if (BN_cmp(c.get(), state_->n.get()) >= 0) return std::nullopt;
  Bn m(BN_new());
  BnCtx bc = ctx();
  Bn d(BN_dup(state_->d.get()));
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (!m || BN_mod_exp(m.get(), c.get(), d.get(), state_->n.get(), bc.get()) != 1) crypto_failure("RSA");
  const Bytes block = to_bytes(m.get(), 256);
  Bytes aes = block.substr(32);
  const auto ah = sha256({aes});
  Bytes temp_key(32, '\0');
  for (std::size_t i = 0; i < 32; ++i) temp_key[i] = static_cast<char>(block[i] ^ static_cast<char>(ah[i]));
  aes_ige_decrypt(aes, temp_key, Bytes(32, '\0'));
  Bytes padded(aes.rend() - 192, aes.rend());
  const auto h = sha256({temp_key, padded});
  if (!equal_constant_time(view(h), std::string_view(aes).substr(192))) return std::nullopt;
  return padded;
}

std::array<std::uint8_t, 32> msg_key_large(std::string_view auth_key, std::string_view plaintext, int x) {
  return sha256({auth_key.substr(static_cast<std::size_t>(88 + x), 32), plaintext});
}

AesKeyIv message_aes_key_iv(std::string_view auth_key, std::string_view msg_key, int x) {
  const auto ux = static_cast<std::size_t>(x);
  const auto a = sha256({msg_key, auth_key.substr(ux, 36)});
  const auto b = sha256({auth_key.substr(40 + ux, 36), msg_key});
  const std::string_view va = view(a), vb = view(b);
  AesKeyIv out;
  out.key = Bytes(va.substr(0, 8)) + Bytes(vb.substr(8, 16)) + Bytes(va.substr(24, 8));
  out.iv = Bytes(vb.substr(0, 8)) + Bytes(va.substr(8, 16)) + Bytes(vb.substr(24, 8));
  return out;
}

Bytes auth_key_id(std::string_view auth_key) {
  const auto h = sha1({auth_key});
  return Bytes(view(h).substr(12, 8));
}

}  // namespace mtproto::wire
