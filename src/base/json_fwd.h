// The JSON type by name only, for headers that declare functions taking or
// returning it: the full library costs every file that includes it well over
// a second to compile. Files that build, read or write JSON include
// base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace base {

using Json = nlohmann::ordered_json;

}  // namespace base
