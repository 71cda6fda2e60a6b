// The JSON type by name only, for headers that declare functions taking or
// returning it: the full library costs every file that includes it well over
// a second to compile. Files that build, read or write JSON include
// base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>

namespace base {

using Json = nlohmann::ordered_json;

// A JSON value owned by a record or handed to a coroutine by value, where the
// full library is not included. It reads as the value it holds, so functions
// taking `const Json&` take it as is; an empty JsonValue holds null.
class JsonValue {
  public:
    JsonValue();
    JsonValue(const Json& value);  // NOLINT: implicit, the value it holds
    JsonValue(Json&& value);       // NOLINT
    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(const JsonValue& other);
    JsonValue& operator=(JsonValue&& other) noexcept;
    // Also what makes `value = {{"key", 1}}` ambiguous rather than quietly an
    // array: write base::Json{{"key", 1}}.
    JsonValue& operator=(const Json& value);
    JsonValue& operator=(Json&& value);
    ~JsonValue();

    static JsonValue integer(std::int64_t value);

    const Json& get() const;
    Json& get();
    operator const Json&() const { return get(); }  // NOLINT

  private:
    // Null until written: a default-made value allocates nothing.
    std::unique_ptr<Json> value_;
};

}  // namespace base
