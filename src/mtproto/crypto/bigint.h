#pragma once
// Unsigned big integers for RSA, Diffie-Hellman and SRP (OpenSSL BIGNUM
// behind a pimpl). Values travel as big-endian byte strings, as in TL.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "mtproto/crypto/bytes.h"

namespace mtproto::crypto {

class BigInt {
  public:
    BigInt();
    explicit BigInt(std::uint64_t v);
    ~BigInt();
    BigInt(const BigInt& other);
    BigInt& operator=(const BigInt& other);
    BigInt(BigInt&&) noexcept;
    BigInt& operator=(BigInt&&) noexcept;

    static BigInt from_bytes(ByteView big_endian);
    static BigInt power_of_two(int exponent);

    // Big-endian, left-padded with zeros to `length` (0: minimal form).
    // std::length_error if the value does not fit.
    Bytes to_bytes(std::size_t length = 0) const;
    int bits() const;
    bool is_zero() const;
    std::uint64_t mod_word(std::uint64_t m) const;
    // Miller-Rabin with OpenSSL's default rounds for the size (error < 2^-128).
    bool is_probable_prime() const;

    BigInt operator+(const BigInt& b) const;
    BigInt operator-(const BigInt& b) const;  // std::domain_error if b > *this
    BigInt operator*(const BigInt& b) const;
    BigInt shifted_right(int bits) const;
    BigInt mod(const BigInt& m) const;
    BigInt mod_add(const BigInt& b, const BigInt& m) const;
    BigInt mod_sub(const BigInt& b, const BigInt& m) const;  // (a - b) mod m, never negative
    BigInt mod_mul(const BigInt& b, const BigInt& m) const;
    // Constant-time in the exponent: exponents here are secrets.
    BigInt mod_exp(const BigInt& e, const BigInt& m) const;

    friend int compare(const BigInt& a, const BigInt& b);
    friend bool operator==(const BigInt& a, const BigInt& b) { return compare(a, b) == 0; }
    friend bool operator<(const BigInt& a, const BigInt& b) { return compare(a, b) < 0; }
    friend bool operator<=(const BigInt& a, const BigInt& b) { return compare(a, b) <= 0; }
    friend bool operator>(const BigInt& a, const BigInt& b) { return compare(a, b) > 0; }
    friend bool operator>=(const BigInt& a, const BigInt& b) { return compare(a, b) >= 0; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mtproto::crypto
