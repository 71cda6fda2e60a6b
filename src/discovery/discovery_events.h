// The process events of a discovery call: stage "Поиск", kind
// `source_search`, and the keys that name one search unit.
#pragma once

#include "app/events.h"
#include "base/json.h"

#include <cstdint>
#include <optional>
#include <string>

namespace mtproto {
class FloodWaitTooLong;
}

namespace discovery {

struct SearchUnit {
    std::string keyword;  // a channel query, or "#" + hashtag
    std::string display_keyword;
    std::size_t index = 0;  // 1-based among all units
    std::size_t total = 0;
    std::size_t user_index = 1;
    std::size_t user_total = 1;
};

// {kind, status} plus the unit keys when a unit is given.
base::Json search_details(const char* status, const SearchUnit* unit = nullptr);

void emit_search(const std::string& message, std::optional<std::int64_t> count, const char* level,
                 base::Json details);

// A flood wait above the ceiling: the warning (status `wait_too_long`, with
// `waitSeconds` and `ceilingSeconds`) that names the wait and what is
// skipped instead of sitting it out.
void emit_wait_too_long(const mtproto::FloodWaitTooLong& wait, const SearchUnit* unit,
                        const std::string& skipped);

// A delay as the events show it: seconds to one decimal.
double one_decimal(double seconds);
std::string delay_text(double seconds);

}  // namespace discovery
