#include "discovery/discovery_events.h"

#include "app/events.h"
#include "base/log.h"
#include "mtproto/errors.h"
#include "telegram/flood_texts.h"

#include <cmath>
#include <cstdio>

namespace discovery {

app::SearchUnitKeys SearchUnit::keys() const {
    const auto n = [](std::size_t v) { return static_cast<std::int64_t>(v); };
    return {keyword, display_keyword, n(index), n(total), n(user_index), n(user_total)};
}

void emit_wait_too_long(const mtproto::FloodWaitTooLong& wait, const SearchUnit* unit,
                        const std::string& skipped) {
    const std::string text = telegram::too_long_wait_text(wait, skipped);
    ZK_LOG_WARN("{}", text);
    std::optional<app::SearchUnitKeys> keys;
    if (unit) keys = unit->keys();
    app::emit(text, app::UnitWaitTooLong{std::move(keys), wait.wait().count(), wait.ceiling().count()});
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
