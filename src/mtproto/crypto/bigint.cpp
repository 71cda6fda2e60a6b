/*
 * Wraps OpenSSL BIGNUM values so that arithmetic returns new objects and failures become
 * exceptions. Each operation writes into a fresh result and leaves its operands unchanged, with a
 * temporary BN_CTX where OpenSSL needs scratch space. Values enter as unsigned bytes or integers,
 * and subtraction refuses to go below zero, so results stay non-negative. A moved-from object has
 * no number behind it and may only be assigned to or destroyed.
 */
#include "mtproto/crypto/bigint.h"

#include <openssl/bn.h>

#include <stdexcept>

namespace mtproto::crypto {

// Sole owner of one BIGNUM. BN_dup makes copies independent of their source, and BN_clear_free
// wipes the digits on release because values may be secret exponents.
struct BigInt::Impl {
    BIGNUM* bn;
    Impl() : bn(BN_new()) {
        if (bn == nullptr) throw std::bad_alloc();
    }
    explicit Impl(const BIGNUM* other) : bn(BN_dup(other)) {
        if (bn == nullptr) throw std::bad_alloc();
    }
    ~Impl() { BN_clear_free(bn); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

namespace {

// Scratch space for a single operation. Creating it per call means that no BN_CTX, which is not
// thread-safe, is shared between threads.
struct Ctx {
    BN_CTX* ctx = BN_CTX_new();
    Ctx() {
        if (ctx == nullptr) throw std::bad_alloc();
    }
    ~Ctx() { BN_CTX_free(ctx); }
    Ctx(const Ctx&) = delete;
    Ctx& operator=(const Ctx&) = delete;
};

// Fits OpenSSL functions that return 1 on success. Those returning a pointer, a length or a
// three-way result are tested where they are called.
void check(int rc, const char* what) {
    if (rc != 1) throw std::runtime_error(std::string("big number operation failed: ") + what);
}

}  // namespace

BigInt::BigInt() : impl_(std::make_unique<Impl>()) {}
BigInt::BigInt(std::uint64_t v) : BigInt() {
    // Spelled out most significant byte first because BN_bin2bn reads big-endian; 258 becomes six
    // zero bytes, then 01 02. This avoids depending on the width of BN_ULONG.
    const Bytes b{static_cast<char>(v >> 56), static_cast<char>(v >> 48), static_cast<char>(v >> 40),
                  static_cast<char>(v >> 32), static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                  static_cast<char>(v >> 8),  static_cast<char>(v)};
    if (BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), 8, impl_->bn) == nullptr) {
        throw std::runtime_error("BN_bin2bn failed");
    }
}
BigInt::~BigInt() = default;
BigInt::BigInt(const BigInt& other) : impl_(std::make_unique<Impl>(other.impl_->bn)) {}
BigInt& BigInt::operator=(const BigInt& other) {
    // The new copy is complete before the old one is released, so a failed allocation leaves this
    // object unchanged.
    if (this != &other) impl_ = std::make_unique<Impl>(other.impl_->bn);
    return *this;
}
BigInt::BigInt(BigInt&&) noexcept = default;
BigInt& BigInt::operator=(BigInt&&) noexcept = default;

BigInt BigInt::from_bytes(ByteView be) {
    BigInt r;
    // The 1 MiB cap also keeps the size within int for the cast below. Empty input gives zero, and
    // leading zero bytes do not affect the value.
    if (be.size() > (1u << 20)) throw std::invalid_argument("big number too large");
    if (BN_bin2bn(be.data(), static_cast<int>(be.size()), r.impl_->bn) == nullptr) {
        throw std::runtime_error("BN_bin2bn failed");
    }
    return r;
}

BigInt BigInt::power_of_two(int exponent) {
    BigInt r;
    // Sets one bit in a number that starts at zero, so exponent 3 gives 8. A negative exponent
    // makes OpenSSL fail and check throw.
    check(BN_set_bit(r.impl_->bn, exponent), "set_bit");
    return r;
}

Bytes BigInt::to_bytes(std::size_t length) const {
    // Zero occupies no bytes, so its minimal form is an empty string. For 258, length 4 gives 00
    // 00 01 02, while length 1 throws.
    const auto n = static_cast<std::size_t>(BN_num_bytes(impl_->bn));
    if (length == 0) length = n;
    if (n > length) throw std::length_error("big number does not fit");
    Bytes out(length, '\0');
    if (BN_bn2binpad(impl_->bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(length)) < 0) {
        throw std::runtime_error("BN_bn2binpad failed");
    }
    return out;
}

int BigInt::bits() const {
    return BN_num_bits(impl_->bn);
}
bool BigInt::is_zero() const {
    return BN_is_zero(impl_->bn) == 1;
}

std::uint64_t BigInt::mod_word(std::uint64_t m) const {
    const BN_ULONG r = BN_mod_word(impl_->bn, static_cast<BN_ULONG>(m));
    // A real remainder is below m and so can never equal the largest word, which leaves that value
    // free to signal an error such as m being zero.
    if (r == static_cast<BN_ULONG>(-1)) throw std::runtime_error("BN_mod_word failed");
    return static_cast<std::uint64_t>(r);
}

bool BigInt::is_probable_prime() const {
    Ctx ctx;
    // The result has three outcomes: 1 for probably prime, 0 for composite and negative for an
    // error, which must not be mistaken for composite.
    const int rc = BN_check_prime(impl_->bn, ctx.ctx, nullptr);
    if (rc < 0) throw std::runtime_error("BN_check_prime failed");
    return rc == 1;
}

BigInt BigInt::operator+(const BigInt& b) const {
    BigInt r;
    check(BN_add(r.impl_->bn, impl_->bn, b.impl_->bn), "add");
    return r;
}

BigInt BigInt::operator-(const BigInt& b) const {
    // BN_sub would happily produce a negative number, and to_bytes would then lose the sign, so
    // the order is checked first.
    if (compare(*this, b) < 0) throw std::domain_error("negative big number");
    BigInt r;
    check(BN_sub(r.impl_->bn, impl_->bn, b.impl_->bn), "sub");
    return r;
}

BigInt BigInt::operator*(const BigInt& b) const {
    Ctx ctx;
    BigInt r;
    check(BN_mul(r.impl_->bn, impl_->bn, b.impl_->bn, ctx.ctx), "mul");
    return r;
}

BigInt BigInt::shifted_right(int n) const {
    BigInt r;
    check(BN_rshift(r.impl_->bn, impl_->bn, n), "rshift");
    return r;
}

BigInt BigInt::mod(const BigInt& m) const {
    Ctx ctx;
    BigInt r;
    // BN_nnmod gives a remainder from 0 to m - 1; a zero modulus fails and throws.
    check(BN_nnmod(r.impl_->bn, impl_->bn, m.impl_->bn, ctx.ctx), "mod");
    return r;
}

BigInt BigInt::mod_add(const BigInt& b, const BigInt& m) const {
    Ctx ctx;
    BigInt r;
    check(BN_mod_add(r.impl_->bn, impl_->bn, b.impl_->bn, m.impl_->bn, ctx.ctx), "mod_add");
    return r;
}

BigInt BigInt::mod_sub(const BigInt& b, const BigInt& m) const {
    Ctx ctx;
    BigInt r;
    // Operands need not be reduced first: 3 - 5 mod 7 gives 5.
    check(BN_mod_sub(r.impl_->bn, impl_->bn, b.impl_->bn, m.impl_->bn, ctx.ctx), "mod_sub");
    return r;
}

BigInt BigInt::mod_mul(const BigInt& b, const BigInt& m) const {
    Ctx ctx;
    BigInt r;
    check(BN_mod_mul(r.impl_->bn, impl_->bn, b.impl_->bn, m.impl_->bn, ctx.ctx), "mod_mul");
    return r;
}

BigInt BigInt::mod_exp(const BigInt& e, const BigInt& m) const {
    if (m.is_zero()) throw std::domain_error("modulus is zero");
    Ctx ctx;
    BigInt r;
    // Montgomery arithmetic works only with an odd modulus, as in RSA and prime-field
    // Diffie-Hellman. An even one goes to the general routine.
    if (BN_is_odd(m.impl_->bn) == 1) {
        // The flag is set on a copy because e is const and belongs to the caller.
        BigInt exp = e;
        BN_set_flags(exp.impl_->bn, BN_FLG_CONSTTIME);
        check(BN_mod_exp_mont_consttime(r.impl_->bn, impl_->bn, exp.impl_->bn, m.impl_->bn, ctx.ctx, nullptr),
              "mod_exp");
    } else {
        check(BN_mod_exp(r.impl_->bn, impl_->bn, e.impl_->bn, m.impl_->bn, ctx.ctx), "mod_exp");
    }
    return r;
}

int compare(const BigInt& a, const BigInt& b) {
    return BN_cmp(a.impl_->bn, b.impl_->bn);
}

}  // namespace mtproto::crypto
