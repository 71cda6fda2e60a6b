// Which stored channels a collection works on. A search run takes only the
// active channels found by its own keywords, spread evenly over the keywords;
// a collection outside a run takes every active channel, least recently
// collected first. Active channel: chat_type "channel" and is_active true.
#pragma once

#include "store/models.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace store {

// Balanced over the normalised keywords, in discovery order; `limit` 0 or
// none means no limit, a negative one counts as 1. Channels whose id is in
// exclude_ids are left out.
std::vector<Chat> select_channels_for_keywords(const std::vector<std::string>& keywords,
                                               std::optional<std::int64_t> limit = std::nullopt,
                                               const std::set<std::int64_t>& exclude_ids = {});
std::int64_t count_channels_for_keywords(const std::vector<std::string>& keywords);

std::vector<Chat> select_active_channels(std::optional<std::int64_t> limit = std::nullopt);
std::int64_t count_active_channels();

// Whether any of the (already normalised) keywords is in the channel's set.
bool _chat_matches_keywords(const std::optional<std::string>& discovery_keywords,
                            const std::vector<std::string>& keywords);

}  // namespace store
