#pragma once
// The raw constructor table as tools/tlgen writes it from the schema package.
// Library-internal: code outside tl/ goes through Schema (schema.h).
//
// Type strings use TL notation, normalised by the generator: int long double
// string bytes int128 int256 Bool true # !X X, a type name (boxed), %name (bare),
// Vector<T> (boxed vector) and vector<T> (bare vector).

#include <cstddef>
#include <cstdint>

namespace mtproto::tl::data {

struct RawParam {
    const char* name;
    const char* type;
    std::int16_t flag_param;  // index (within the constructor) of its `#` field, -1 if unconditional
    std::uint8_t bit;
};

struct RawConstructor {
    std::uint32_t id;
    const char* name;
    const char* result;  // the type it belongs to; for a method, what it returns
    bool is_method;
    std::uint32_t first_param;  // into params()
    std::uint16_t param_count;
};

struct RawTable {
    int layer;
    const RawConstructor* constructors;
    std::size_t constructor_count;
    const RawParam* params;
    std::size_t param_count;
};

// Defined in the generated source.
const RawTable& generated_table();

}  // namespace mtproto::tl::data
