#include "base/json.h"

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

}  // namespace base
