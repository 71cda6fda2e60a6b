#pragma once
// Dynamic TL values: any constructor of the table, built and read by field name.
//
//   using namespace mtproto::tl;
//   Object req = make("messages.getHistory", {
//       {"peer", make("inputPeerChannel", {{"channel_id", std::int64_t{42}},
//                                          {"access_hash", std::int64_t{7}}})},
//       {"offset_id", 0}, {"offset_date", 0}, {"add_offset", 0}, {"limit", 100},
//       {"max_id", 0}, {"min_id", 0}, {"hash", std::int64_t{0}}});
//   std::string wire = encode(req);            // codec.h
//   Object reply = decode_result(bytes, req);  // the reply to `req`
//   for (const Value& m : reply["messages"].as_vector()) {
//     const Object& msg = m.as_object();
//     if (msg.name() == "message") use(msg["id"].as_int(), msg["message"].as_string());
//     if (msg.has("replies")) ...               // flag fields: has() / absent Value
//   }
//
// Field kinds: `int` and `#` hold int32 (a flag word is its bit pattern), `long`
// int64, `double`, int128/int256 as byte arrays, `string`/`bytes` as std::string,
// `Bool` and `flags.N?true` as bool, vectors as std::vector<Value>, nested and
// `!X` query fields as Object. Flag words are computed on encoding from which
// optional fields are present (bits without a field are kept as given).
// Encoding an object with a required field left unset is an EncodeError.
// Reading a field that is absent, or that this constructor does not have (an
// older layout), gives an absent Value; the as_* accessors throw TypeError on a
// kind mismatch, so `obj["x"].as_int()` on an absent field throws.
//
// Thread-safety: plain values; concurrent reads are safe.

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mtproto/tl/tl_fwd.h"

namespace mtproto::tl {

class TypeError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

class Object {
  public:
    Object() = default;               // a null object (no constructor)
    Object(const Constructor& ctor);  // all fields absent
    // Takes the fields in parameter order; std::invalid_argument on a count mismatch.
    Object(const Constructor& ctor, std::vector<Value> fields);

    bool is_null() const noexcept { return ctor_ == nullptr; }
    const Constructor& constructor() const;
    std::uint32_t id() const;
    const std::string& name() const;  // "message", "channels.searchPosts"
    const std::string& type() const;  // "Message"; for methods, the result type

    bool has(std::string_view field) const;  // present (a `true` flag: set)
    const Value& operator[](std::string_view field) const;
    Object& set(std::string_view field, Value v);  // throws TypeError on an unknown field

    // Fields in the constructor's parameter order.
    const std::vector<Value>& fields() const noexcept { return fields_; }
    std::vector<Value>& fields() noexcept { return fields_; }

    friend bool operator==(const Object& a, const Object& b);

  private:
    const Constructor* ctor_ = nullptr;
    std::vector<Value> fields_;
};

class Value {
  public:
    using Vector = std::vector<Value>;
    using Storage = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, Int128, Int256,
                                 Bytes, Vector, Object>;

    Value() = default;  // absent
    Value(bool v) : v_(v) {}
    // Integers of up to 32 bits become an `int`, wider ones a `long` (so
    // `std::int64_t{x}` or `5LL` for a long field; an int widens on encoding).
    template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Value(T v) {
        if constexpr (sizeof(T) <= 4) {
            v_ = static_cast<std::int32_t>(v);
        } else {
            v_ = static_cast<std::int64_t>(v);
        }
    }
    Value(double v) : v_(v) {}
    Value(const Int128& v) : v_(v) {}
    Value(const Int256& v) : v_(v) {}
    Value(Bytes v) : v_(std::move(v)) {}
    Value(std::string_view v) : v_(Bytes(v)) {}
    Value(const char* v) : v_(Bytes(v)) {}
    Value(Vector v) : v_(std::move(v)) {}
    Value(Object v) : v_(std::move(v)) {}

    bool present() const noexcept { return !std::holds_alternative<std::monostate>(v_); }
    explicit operator bool() const noexcept { return present(); }

    bool as_bool() const;
    std::int32_t as_int() const;
    std::int64_t as_long() const;  // an int widens
    double as_double() const;
    const Int128& as_int128() const;
    const Int256& as_int256() const;
    const Bytes& as_bytes() const;
    const std::string& as_string() const { return as_bytes(); }
    const Vector& as_vector() const;
    Vector& as_vector();
    const Object& as_object() const;
    Object& as_object();

    bool is_object() const noexcept { return std::holds_alternative<Object>(v_); }
    bool is_vector() const noexcept { return std::holds_alternative<Vector>(v_); }
    const Storage& storage() const noexcept { return v_; }
    Storage& storage() noexcept { return v_; }

    friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

  private:
    Storage v_;
};

using Field = std::pair<std::string_view, Value>;

// Builds `name` from the default schema (or `schema`); throws TypeError on an
// unknown constructor or field name.
Object make(std::string_view name, std::initializer_list<Field> fields = {});
Object make(const Schema& schema, std::string_view name, std::initializer_list<Field> fields = {});

}  // namespace mtproto::tl
