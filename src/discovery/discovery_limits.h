// The numbers that bound one discovery call: how many sources it may store,
// how many candidates it gathers first, and how many results it asks for per
// search unit.
#pragma once

#include "base/json_fwd.h"

#include <cstddef>

namespace discovery {

inline constexpr int DEFAULT_SEARCH_LIMIT_PER_KEYWORD = 50;
inline constexpr int MIN_SEARCH_LIMIT_PER_KEYWORD = 10;
inline constexpr int MAX_NEW_SOURCES_PER_RUN = 500;
inline constexpr int SEARCH_LIMIT_SLACK_PER_KEYWORD = 20;
inline constexpr int CANDIDATE_POOL_MULTIPLIER = 2;
inline constexpr int CANDIDATE_POOL_EXTRA = 80;
inline constexpr double HASHTAG_SOURCE_SHARE = 0.3;
inline constexpr int HASHTAG_SEARCH_TIMEOUT_SECONDS = 30;
inline constexpr int MAX_CONSECUTIVE_HASHTAG_TIMEOUTS = 2;

// `max_sources` as the caller gives it: a number, a text, or null. Absent, 0
// or unreadable gives the default; the result is clamped to 10 … 500.
int _safe_total_source_limit(const base::Json& max_sources);
int _candidate_pool_limit(int total_limit);
int _request_limit_per_keyword(int total_limit, std::size_t total_keywords);

struct DiscoveryLimits {
    int total_limit = 0;
    int pool_limit = 0;
    int search_limit = 0;
    int hashtag_pool_target = 0;
    int channel_pool_limit = 0;
};

// The limits of one call with this many channel queries and hashtags (the
// search units are both together).
DiscoveryLimits discovery_limits(const base::Json& max_sources, std::size_t channel_queries,
                                 std::size_t hashtags);

}  // namespace discovery
