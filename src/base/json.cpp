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

Json parse_json(std::string_view text) {
    return Json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace base
