#include "base/json.h"
#include "base/json_text.h"

namespace base {
namespace {

void write(std::string& out, const Json& j) {
    switch (j.type()) {
        case Json::value_t::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [k, v] : j.items()) {
                if (!first) out += ", ";
                first = false;
                out += Json(k).dump(-1, ' ', false, Json::error_handler_t::replace);
                out += ": ";
                write(out, v);
            }
            out.push_back('}');
            break;
        }
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& v : j) {
                if (!first) out += ", ";
                first = false;
                write(out, v);
            }
            out.push_back(']');
            break;
        }
        default:
            out += j.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
}

}  // namespace

std::string dump_json(const Json& j) {
    std::string out;
    write(out, j);
    return out;
}

std::string dump_json_pretty(const Json& j) {
    return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Deepest nesting of arrays and objects in `text`, counted outside strings;
// stops counting once past `limit`.
std::size_t nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest && (deepest = depth) > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

Json parse_json(std::string_view text) {
    // Copying, comparing and writing a value recurse once per level; input
    // nested deeper than any real document counts as malformed instead of
    // exhausting the stack later.
    if (nesting_depth(text, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const Json& value) : value_(std::make_unique<Json>(value)) {}
JsonValue::JsonValue(Json&& value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonValue::JsonValue(const JsonValue& other)
    : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}
JsonValue::JsonValue(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& other) {
    if (this != &other) value_ = other.value_ ? std::make_unique<Json>(*other.value_) : nullptr;
    return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& other) noexcept = default;
JsonValue& JsonValue::operator=(const Json& value) {
    value_ = std::make_unique<Json>(value);
    return *this;
}
JsonValue& JsonValue::operator=(Json&& value) {
    value_ = std::make_unique<Json>(std::move(value));
    return *this;
}
JsonValue::~JsonValue() = default;

JsonValue JsonValue::integer(std::int64_t value) {
    return JsonValue(Json(value));
}

const Json& JsonValue::get() const {
    // Read from several threads at once (a run's settings): never allocates.
    static const Json null_value;
    return value_ ? *value_ : null_value;
}

Json& JsonValue::get() {
    if (!value_) value_ = std::make_unique<Json>();
    return *value_;
}

std::string json_string_array(const std::vector<std::string>& items) {
    Json list = Json::array();
    for (const auto& item : items) list.push_back(item);
    return dump_json(list);
}

JsonList read_json_list(std::string_view text) {
    JsonList out;
    const Json j = parse_json(text);
    out.is_json = !j.is_discarded();
    out.is_array = j.is_array();
    if (!out.is_array) return out;
    for (const auto& item : j) {
        out.items.push_back(item.is_string() ? item.get<std::string>() : dump_json(item));
        out.nulls.push_back(item.is_null());
    }
    return out;
}

namespace {

std::string item_text(const Json& v) {
    return v.is_string() ? v.get<std::string>() : dump_json(v);
}

}  // namespace

JsonFields read_json_fields(std::string_view text) {
    JsonFields out;
    const Json j = parse_json(text);
    out.is_json = !j.is_discarded();
    if (!out.is_json) return out;
    out.is_object = j.is_object();
    if (!out.is_object) {
        out.text = item_text(j);
        return out;
    }
    for (const auto& [key, value] : j.items())
        out.fields.emplace_back(
            key, value.is_null() ? std::nullopt : std::optional<std::string>(item_text(value)));
    return out;
}

const std::optional<std::string>* JsonFields::find(std::string_view key) const {
    for (const auto& [k, v] : fields)
        if (k == key) return &v;
    return nullptr;
}

std::string json_number(double value) {
    return dump_json(Json(value));
}

std::vector<std::string> json_array_strings(std::string_view text) {
    std::vector<std::string> out;
    const Json j = parse_json(text);
    if (!j.is_array()) return out;
    for (const auto& item : j)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

}  // namespace base
