#include "discovery/discovery_events.h"

#include "base/log.h"
#include "mtproto/errors.h"
#include "telegram/flood_texts.h"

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

void emit_wait_too_long(const mtproto::FloodWaitTooLong& wait, const SearchUnit* unit,
                        const std::string& skipped) {
    const std::string text = telegram::too_long_wait_text(wait, skipped);
    ZK_LOG_WARN("{}", text);
    base::Json d = search_details("wait_too_long", unit);
    d["waitSeconds"] = wait.wait().count();
    d["ceilingSeconds"] = wait.ceiling().count();
    emit_search(text, std::nullopt, app::LEVEL_WARNING, std::move(d));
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
