// The two JSON text forms the system writes. Key order is part of every stored
// and sent format, so records are always nlohmann::ordered_json.
#pragma once

#include "base/json_fwd.h"

#include <nlohmann/json.hpp>

#include <string>

namespace base {

// One line, separators ", " and ": ", non-ASCII as is: {"a": 1, "b": [1, 2]}.
// Ill-formed UTF-8 inside strings is written as U+FFFD rather than failing.
std::string dump_json(const Json& j);
// Indented by 2, separators "," (at line ends) and ": ", non-ASCII as is.
std::string dump_json_pretty(const Json& j);

// Deeper nesting than any document of ours or of the services we read.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// Returns a discarded value (is_discarded()) when the text is not JSON or is
// nested deeper than MAX_JSON_DEPTH.
Json parse_json(std::string_view text);

}  // namespace base
