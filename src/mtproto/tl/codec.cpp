#include "mtproto/tl/codec.h"

#include <zlib.h>

#include <array>
#include <limits>
#include <utility>
#include <vector>

#include "mtproto/errors.h"
#include "mtproto/tl/wire.h"

namespace mtproto::tl {
namespace {

// Takes the highest four bits first and keeps leading zeros, so the text has eight digits: 0xff
// gives 0x000000ff.
std::string hex_id(std::uint32_t id) {
    static const char* digits = "0123456789abcdef";
    std::string s = "0x";
    for (int i = 7; i >= 0; --i) s += digits[(id >> (4 * i)) & 0xf];
    return s;
}

// ---- encoding ----

[[noreturn]] void encode_fail(const std::string& what) {
    throw EncodeError(what);
}

void encode_fields(Writer& out, const Object& obj);

// Checks that the object fits the expected type before writing anything of it. Query wants a
// method, Boxed and Bare want a plain constructor, and Any falls to the default case and takes
// either.
void encode_object(Writer& out, const Value& v, const Type& type, bool boxed) {
    const Object* obj = std::get_if<Object>(&v.storage());
    if (obj == nullptr || obj->is_null()) encode_fail("expected an object of type " + to_string(type));
    const Constructor& c = obj->constructor();
    switch (type.kind) {
        case TypeKind::Boxed:
            if (c.is_method || c.type != type.name) encode_fail(c.name + " is not a " + type.name);
            break;
        case TypeKind::Bare:
            // A bare type may be named by its constructor or by the type it belongs to. Encoding
            // can accept both because the object itself knows its constructor.
            if (c.is_method || (c.name != type.name && c.type != type.name)) {
                encode_fail(c.name + " is not a " + type.name);
            }
            break;
        case TypeKind::Query:
            if (!c.is_method) encode_fail(c.name + " is not a method");
            break;
        default:
            break;
    }
    // A bare object goes out without its id, so the reader has to know the constructor from the
    // type alone.
    if (boxed) out.u32(c.id);
    encode_fields(out, *obj);
}

void encode_vector(Writer& out, const Value& v, const Type& type) {
    const auto* vec = std::get_if<Value::Vector>(&v.storage());
    if (vec == nullptr) encode_fail("expected a vector for " + to_string(type));
    // The count is a signed 32-bit number on the wire, and vector_body refuses a negative one.
    if (vec->size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        encode_fail("vector too long");
    }
    // A bare vector drops only the constructor id; the count is written in both forms.
    if (type.kind == TypeKind::Vector) out.u32(ID_VECTOR);
    out.u32(static_cast<std::uint32_t>(vec->size()));
    for (const auto& e : *vec) encode_value(out, e, *type.elem);
}

// Accepts either integer width and widens with the sign, so a 32-bit -1 stays -1. Callers that
// need a narrower range check it themselves.
std::int64_t integer_of(const Value& v, const char* what) {
    if (const auto* i = std::get_if<std::int32_t>(&v.storage())) return *i;
    if (const auto* l = std::get_if<std::int64_t>(&v.storage())) return *l;
    encode_fail(std::string("expected ") + what);
}

void encode_fields(Writer& out, const Object& obj) {
    const Constructor& c = obj.constructor();
    const auto& fields = obj.fields();
    // Flag words follow from which optional fields are present; bits that no
    // field of this layout names are kept as the caller set them. Indexed by
    // parameter; only the `#` slots are used.
    std::vector<std::uint32_t> flags(c.params.size(), 0);
    // First pass: start each flag word from the caller's value, then clear the bits that belong to
    // optional fields. With a word of 0b101 where bit 0 guards a field and bit 2 is unnamed, 0b100
    // is left, so a stale bit cannot announce a field that is absent.
    for (std::size_t i = 0; i < c.params.size(); ++i) {
        if (c.params[i].type.kind != TypeKind::Flags) continue;
        std::uint32_t word = 0;
        if (fields[i].present()) word = static_cast<std::uint32_t>(integer_of(fields[i], "a flag word"));
        for (const auto& p : c.params) {
            if (p.flag_param == static_cast<int>(i)) word &= ~(1u << p.bit);
        }
        flags[i] = word;
    }
    // Second pass: set the bit of each optional field that is present. This has to finish before
    // any output, because a flag word is written ahead of the fields it describes.
    for (std::size_t i = 0; i < c.params.size(); ++i) {
        const Param& p = c.params[i];
        if (p.flag_param < 0) continue;
        const Value& v = fields[i];
        bool set = v.present();
        // A bare true has no bytes of its own and lives in its bit alone, so a present value of
        // false must leave the bit clear.
        if (p.type.kind == TypeKind::True) set = set && v.as_bool();
        if (set) flags[static_cast<std::size_t>(p.flag_param)] |= 1u << p.bit;
    }
    // Third pass: write the fields in schema order, which is the order the decoder reads them in.
    for (std::size_t i = 0; i < c.params.size(); ++i) {
        const Param& p = c.params[i];
        if (p.type.kind == TypeKind::Flags) {
            out.u32(flags[i]);
            continue;
        }
        if (p.flag_param >= 0) {
            if ((flags[static_cast<std::size_t>(p.flag_param)] & (1u << p.bit)) == 0) continue;
            if (p.type.kind == TypeKind::True) continue;
        }
        // Also catches optional fields that share one bit: if one is present and the other is not,
        // the bit is set and the missing one is reported here.
        if (!fields[i].present()) encode_fail(c.name + "." + p.name + " is required");
        try {
            encode_value(out, fields[i], p.type);
        } catch (const TypeError& e) {
            // Adds the constructor and field name, since the error from a value accessor cannot
            // tell where in the object it arose.
            encode_fail(c.name + "." + p.name + ": " + e.what());
        }
    }
}

// ---- decoding ----

std::string inflate_packed(std::string_view packed) {
    z_stream zs{};
    // 15 is the largest window, and adding 32 makes zlib detect a gzip or a zlib header by itself.
    if (inflateInit2(&zs, 15 + 32) != Z_OK) throw DecodeError("gzip_packed: zlib init failed");
    // zlib declares next_in without const, though inflate does not write to the input.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    zs.avail_in = static_cast<uInt>(packed.size());
    std::string out;
    int rc = Z_OK;
    char chunk[16384];
    // Inflates in chunks because the final size is not known beforehand. A z_stream has no
    // destructor, so each throw in the loop calls inflateEnd first.
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk);
        zs.avail_out = sizeof chunk;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            throw DecodeError("gzip_packed: corrupt data");
        }
        const std::size_t got = sizeof chunk - zs.avail_out;
        // Tested before the append, so out never grows past the limit however small the packed
        // input is.
        if (out.size() + got > MAX_INFLATED_SIZE) {
            inflateEnd(&zs);
            throw DecodeError("gzip_packed: inflated body too large");
        }
        out.append(chunk, got);
        // Catches input that runs out in a call that gave no output, such as a stream cut inside
        // its header. After a later cut, the next call makes no progress, returns Z_BUF_ERROR and
        // is reported above as corrupt.
        if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
            inflateEnd(&zs);
            throw DecodeError("gzip_packed: truncated data");
        }
    }
    inflateEnd(&zs);
    return out;
}

// Holds the nesting depth and the constructor cache for one decode_value call. Values inside
// gzip_packed go through the same object, so they count towards the same depth limit.
class Decoder {
  public:
    explicit Decoder(const Schema& schema) : schema_(schema) {}

    Value value(Reader& in, const Type& type) {
        switch (type.kind) {
            case TypeKind::Int:
            case TypeKind::Flags:
                return in.i32();
            case TypeKind::Long:
                return in.i64();
            case TypeKind::Double:
                return in.f64();
            case TypeKind::I128:
                return in.int128();
            case TypeKind::I256:
                return in.int256();
            case TypeKind::String:
                return in.bytes();
            case TypeKind::True:
                // Reads nothing: as an optional field its value is the flag bit, which fields()
                // handles before it gets here.
                return true;
            case TypeKind::Bare:
                return bare(in, type);
            case TypeKind::BareVector:
                return vector_body(in, *type.elem);
            // The kinds from here on start with a constructor id, and boxed() checks it against
            // the type.
            case TypeKind::Bool:
            case TypeKind::Boxed:
            case TypeKind::Vector:
            case TypeKind::Query:
            case TypeKind::Any:
                return boxed(in, type);
        }
        throw DecodeError("bad TL type");
    }

  private:
    // Bounds recursion so that deeply nested input ends in a DecodeError and not in a stack
    // overflow. If the constructor throws, the destructor does not run and the count stays one too
    // high, which has no effect because the Decoder ends with the failed call.
    struct DepthGuard {
        explicit DepthGuard(int& d) : depth(d) {
            if (++depth > MAX_DEPTH) throw DecodeError("TL objects nested too deeply");
        }
        ~DepthGuard() { --depth; }
        int& depth;
    };

    Value boxed(Reader& in, const Type& type) {
        DepthGuard guard(depth_);
        const std::uint32_t id = in.u32();
        // Packed data may stand wherever a boxed value is expected. The unpacked bytes are decoded
        // against the same type, so packing does not loosen the type check.
        if (id == ID_GZIP_PACKED) {
            const std::string body = inflate_packed(in.bytes_view());
            Reader inner(body);
            Value v = value(inner, type);
            // Bytes left over after the inner value are an error, as for a whole buffer.
            inner.expect_end();
            return v;
        }
        if (type.kind == TypeKind::Bool) {
            if (id == ID_BOOL_TRUE) return true;
            if (id == ID_BOOL_FALSE) return false;
            throw DecodeError("expected Bool, got " + hex_id(id));
        }
        if (type.kind == TypeKind::Vector) {
            if (id != ID_VECTOR) throw DecodeError("expected a vector, got " + hex_id(id));
            return vector_body(in, *type.elem);
        }
        // A vector's elements can be read only with an element type, and the kinds that reach this
        // point have none.
        if (id == ID_VECTOR)
            throw DecodeError("vector where an object of type " + to_string(type) + " belongs");
        const Constructor* c = find(id);
        if (c == nullptr) throw DecodeError("unknown TL constructor " + hex_id(id));
        // Any passes both this test and the next, so it accepts constructors and methods alike.
        if (type.kind == TypeKind::Boxed && (c->is_method || c->type != type.name)) {
            throw DecodeError(c->name + " where " + type.name + " belongs");
        }
        if (type.kind == TypeKind::Query && !c->is_method) throw DecodeError(c->name + " is not a method");
        return fields(in, *c);
    }

    Value bare(Reader& in, const Type& type) {
        DepthGuard guard(depth_);
        const Constructor* c = schema_.find(std::string_view(type.name));
        // The name was not that of a constructor, so treat it as a type name. No id on the wire
        // tells constructors apart, and therefore the type must have exactly one.
        if (c == nullptr || c->is_method) {
            c = nullptr;
            for (const Constructor* k : schema_.all()) {
                if (!k->is_method && k->type == type.name) {
                    if (c != nullptr)
                        throw DecodeError("bare type " + type.name + " has several constructors");
                    c = k;
                }
            }
            if (c == nullptr) throw DecodeError("unknown bare type " + type.name);
        }
        return fields(in, *c);
    }

    // Gives a lower bound on the bytes one element takes, for the count check in vector_body. Too
    // high a figure would refuse valid vectors; too low a figure only weakens the bound.
    static std::size_t min_size(const Type& t) {
        switch (t.kind) {
            case TypeKind::Long:
            case TypeKind::Double:
                return 8;
            case TypeKind::I128:
                return 16;
            case TypeKind::I256:
                return 32;
            case TypeKind::True:
            case TypeKind::Bare:
                return 1;  // keeps a count of empty elements bounded by the input
            // Covers ints, ids and counts, which take 4 bytes, and strings, which TL pads to a
            // multiple of 4.
            default:
                return 4;
        }
    }

    Value vector_body(Reader& in, const Type& elem) {
        DepthGuard guard(depth_);
        const std::int32_t count = in.i32();
        if (count < 0) throw DecodeError("negative vector length");
        const auto n = static_cast<std::size_t>(count);
        // Checked before reserve, so a false count cannot ask for a huge allocation. With 20 bytes
        // left and longs of 8, the quotient is 2 and a count of 3 is refused. Dividing avoids the
        // overflow that multiplying the count could cause.
        if (n > in.remaining() / min_size(elem)) throw DecodeError("vector length exceeds the input");
        Value::Vector out;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) out.push_back(value(in, elem));
        return out;
    }

    // Returns one value per parameter, in order, as encode_fields expects when it indexes fields
    // by parameter.
    Value fields(Reader& in, const Constructor& c) {
        const std::size_t n = c.params.size();
        // Flag words by parameter index; objects rarely have more than 64 fields.
        std::uint32_t small[64];
        std::vector<std::uint32_t> large;
        // Only the slots of flag parameters are filled, and nothing clears the others. The layout
        // must therefore place a flag word before the fields that refer to it.
        std::uint32_t* words = small;
        if (n > 64) {
            large.resize(n);
            words = large.data();
        }
        std::vector<Value> f;
        f.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const Param& p = c.params[i];
            if (p.flag_param >= 0) {
                // Moves the field's bit to the lowest place: for a word of 0b100 and bit 2 the
                // result is 1.
                const bool set = ((words[p.flag_param] >> p.bit) & 1u) != 0;
                if (p.type.kind == TypeKind::True) {
                    f.emplace_back(set);
                    continue;
                }
                if (!set) {
                    // An empty value holds the place of an absent field, so later fields keep
                    // their index.
                    f.emplace_back();
                    continue;
                }
            }
            if (p.type.kind == TypeKind::Flags) {
                words[i] = in.u32();
                // Kept as a signed int with the same 32 bits. encode_fields casts it back, so bits
                // that no field names survive decoding and encoding again.
                f.emplace_back(static_cast<std::int32_t>(words[i]));
                continue;
            }
            f.push_back(value(in, p.type));
        }
        return Object(c, std::move(f));
    }

    // Replies repeat a handful of constructors many times; a small direct-mapped
    // cache spares most table lookups (entries are never removed, so the
    // pointers stay valid).
    const Constructor* find(std::uint32_t id) {
        // The product wraps at 32 bits and its top 6 bits choose one of 64 slots: id 1 goes to
        // slot 39 and id 2 to slot 15. The shift and the array size must change together.
        auto& slot = cache_[(id * 2654435761u) >> 26];
        // The pointer test is needed because an unused slot holds id 0 and would otherwise match a
        // lookup of 0.
        if (slot.second != nullptr && slot.first == id) return slot.second;
        const Constructor* c = schema_.find(id);
        // Unknown ids are not cached. A constructor that falls on an occupied slot replaces what
        // was there.
        if (c != nullptr) slot = {id, c};
        return c;
    }

    std::array<std::pair<std::uint32_t, const Constructor*>, 64> cache_{};
    const Schema& schema_;
    int depth_ = 0;
};

}  // namespace

std::string inflate_gzip_packed(std::string_view packed) {
    return inflate_packed(packed);
}

// Writes one value as the schema type demands, not as the value happens to be stored. A 32-bit
// integer given for a long is thus written as 8 bytes.
void encode_value(Writer& out, const Value& v, const Type& type) {
    switch (type.kind) {
        case TypeKind::Int:
        case TypeKind::Flags: {
            const std::int64_t x = integer_of(v, "an int");
            // Accepts the signed and the unsigned 32-bit range, since both are used for the same
            // four bytes: -1 and 4294967295 are written alike.
            if (x < std::numeric_limits<std::int32_t>::min() ||
                x > std::numeric_limits<std::uint32_t>::max()) {
                encode_fail("int out of range");
            }
            out.u32(static_cast<std::uint32_t>(x));
            return;
        }
        case TypeKind::Long:
            out.i64(integer_of(v, "a long"));
            return;
        case TypeKind::Double:
            out.f64(v.as_double());
            return;
        case TypeKind::I128:
            out.int128(v.as_int128());
            return;
        case TypeKind::I256:
            out.int256(v.as_int256());
            return;
        case TypeKind::String:
            out.bytes(v.as_bytes());
            return;
        case TypeKind::Bool:
            out.u32(v.as_bool() ? ID_BOOL_TRUE : ID_BOOL_FALSE);
            return;
        case TypeKind::True:
            return;
        case TypeKind::Boxed:
        case TypeKind::Query:
        case TypeKind::Any:
            encode_object(out, v, type, true);
            return;
        case TypeKind::Bare:
            encode_object(out, v, type, false);
            return;
        case TypeKind::Vector:
        case TypeKind::BareVector:
            encode_vector(out, v, type);
            return;
    }
}

// There is no expected type at the top level, so constructors and methods are both accepted and
// the id is written first.
void encode(Writer& out, const Object& obj) {
    if (obj.is_null()) encode_fail("cannot encode a null object");
    out.u32(obj.id());
    encode_fields(out, obj);
}

std::string encode(const Object& obj) {
    Writer w;
    encode(w, obj);
    return w.take();
}

// Leaves the Reader just after the value, so a caller can go on reading what follows.
Value decode_value(Reader& in, const Type& type, const Schema& schema) {
    Decoder d(schema);
    return d.value(in, type);
}

// Here the value must fill the whole buffer; trailing bytes raise an error.
Value decode_value(std::string_view data, const Type& type, const Schema& schema) {
    Reader in(data);
    Value v = decode_value(in, type, schema);
    in.expect_end();
    return v;
}

Object decode(const Schema& schema, std::string_view data, std::size_t* consumed) {
    static const Type any{TypeKind::Any, {}, {}};
    Reader in(data);
    Value v = decode_value(in, any, schema);
    if (consumed != nullptr) {
        *consumed = in.position();
    } else {
        // Without consumed the caller has no way to learn of trailing bytes, so they are refused.
        in.expect_end();
    }
    return std::move(v.as_object());
}

Object decode(std::string_view data, std::size_t* consumed) {
    return decode(default_schema(), data, consumed);
}

// Finds what a query returns, looking through wrappers whose result is that of the query inside
// them. For invokeWithLayer around initConnection around help.getConfig, two hops lead to
// help.getConfig and its type Config.
const Type& result_type(const Object& query) {
    const Object* q = &query;
    // Limits the walk through wrappers to the same depth as decoding.
    for (int hops = 0; hops < MAX_DEPTH; ++hops) {
        const Constructor& c = q->constructor();
        if (!c.is_method) throw TypeError(c.name + " is not a method");
        if (c.result.kind != TypeKind::Any) return c.result;
        const Object* inner = nullptr;
        for (std::size_t i = 0; i < c.params.size(); ++i) {
            // The parameter of kind Query is the wrapped query. If a method had several, the last
            // one would count.
            if (c.params[i].type.kind == TypeKind::Query) inner = &q->fields()[i].as_object();
        }
        if (inner == nullptr) throw TypeError(c.name + " returns X but wraps no query");
        q = inner;
    }
    throw TypeError("queries nested too deeply");
}

Value decode_result(std::string_view data, const Object& query) {
    return decode_value(data, result_type(query));
}

}  // namespace mtproto::tl
