// What discovery's process events share: the search unit an event is about
// and the form of the pauses between units. The events themselves are the
// `source_search` records of app/event_records.h.
#pragma once

#include "app/event_records.h"

#include <cstddef>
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

    // The unit keys of its events.
    app::SearchUnitKeys keys() const;
};

// A flood wait above the ceiling: the warning (status `wait_too_long`, with
// `waitSeconds` and `ceilingSeconds`) that names the wait and what is
// skipped instead of sitting it out.
void emit_wait_too_long(const mtproto::FloodWaitTooLong& wait, const SearchUnit* unit,
                        const std::string& skipped);

// A delay as the events show it: seconds to one decimal.
double one_decimal(double seconds);
std::string delay_text(double seconds);

}  // namespace discovery
