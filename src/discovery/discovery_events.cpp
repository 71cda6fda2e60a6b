/*
 * Builds and sends the progress events of the source search: callers start from search_details,
 * add their own keys and pass the result to emit_search.
 */
#include "discovery/discovery_events.h"

#include <cmath>
#include <cstdio>

namespace discovery {

base::Json search_details(const char* status, const SearchUnit* unit) {
    base::Json d = {{"kind", "source_search"}, {"status", status}};
    if (unit) {
        d["keyword"] = unit->keyword;
        d["displayKeyword"] = unit->display_keyword;
        d["index"] = unit->index;
        d["total"] = unit->total;
        d["userIndex"] = unit->user_index;
        d["userTotal"] = unit->user_total;
    }
    return d;
}

void emit_search(const std::string& message, std::optional<std::int64_t> count, const char* level,
                 base::Json details) {
    app::events().emit("Поиск", message, count, level, std::move(details));
}

double one_decimal(double seconds) {
    return std::round(seconds * 10.0) / 10.0;
}

std::string delay_text(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", one_decimal(seconds));
    return buf;
}

}  // namespace discovery
