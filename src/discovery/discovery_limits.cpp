#include "discovery/discovery_limits.h"

#include "app/config_files.h"
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

namespace discovery {
namespace {

// A whole number as int() reads one: an integer, a float cut toward zero, a
// bool, or a text of optional sign and digits with blanks around it.
std::optional<long long> whole_number(const app::ConfigScalar& v) {
    using Kind = app::ConfigScalar::Kind;
    if (v.kind == Kind::Boolean) return v.boolean ? 1 : 0;
    if (v.kind == Kind::Integer) {
        if (v.is_unsigned) {
            const auto u = v.unsigned_integer;
            return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                       ? std::numeric_limits<long long>::max()
                       : static_cast<long long>(u);
        }
        return v.integer;
    }
    if (v.kind == Kind::Float) {
        const double d = v.number;
        if (!std::isfinite(d)) return std::nullopt;
        if (d >= 9.0e18) return std::numeric_limits<long long>::max();
        if (d <= -9.0e18) return std::numeric_limits<long long>::min();
        return static_cast<long long>(d);
    }
    if (v.kind == Kind::Text) {
        std::string s = base::trim(v.text);
        if (!s.empty() && s.front() == '+') s.erase(0, 1);
        if (s.empty()) return std::nullopt;
        const bool negative = s.front() == '-';
        const std::string_view digits = std::string_view(s).substr(negative ? 1 : 0);
        if (digits.empty() ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        long long n = 0;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        if (r.ec != std::errc()) n = std::numeric_limits<long long>::max();
        return negative ? -n : n;
    }
    return std::nullopt;
}

}  // namespace

int _safe_total_source_limit(const base::Json& max_sources) {
    long long n = whole_number(app::scalar_of(max_sources)).value_or(0);
    if (n == 0) n = DEFAULT_SEARCH_LIMIT_PER_KEYWORD;
    return static_cast<int>(std::clamp<long long>(n, MIN_SEARCH_LIMIT_PER_KEYWORD, MAX_NEW_SOURCES_PER_RUN));
}

int _candidate_pool_limit(int total_limit) {
    // Up to a limit of 80 the fixed extra wins, above it the multiplier: 50 gives 130, 100 gives
    // 200, and 300 gives 600, capped to 500.
    const int target = std::max(CANDIDATE_POOL_MULTIPLIER * total_limit, total_limit + CANDIDATE_POOL_EXTRA);
    return std::min(MAX_NEW_SOURCES_PER_RUN, std::max(total_limit, target));
}

int _request_limit_per_keyword(int total_limit, std::size_t total_keywords) {
    if (total_keywords <= 1) return total_limit;
    const auto units = static_cast<long long>(total_keywords);
    // Division rounded up, so the shares together cover the limit. For 130 and 6 units the share
    // is 22, and the slack makes it 42.
    const long long share = (static_cast<long long>(total_limit) + units - 1) / units;
    const long long capped = std::min<long long>(total_limit, share + SEARCH_LIMIT_SLACK_PER_KEYWORD);
    return static_cast<int>(std::max<long long>(MIN_SEARCH_LIMIT_PER_KEYWORD, capped));
}

DiscoveryLimits discovery_limits(const base::Json& max_sources, std::size_t channel_queries,
                                 std::size_t hashtags) {
    DiscoveryLimits l;
    l.total_limit = _safe_total_source_limit(max_sources);
    l.pool_limit = _candidate_pool_limit(l.total_limit);
    // Divides the pool limit, not the storing limit, because the units have to fill the pool.
    l.search_limit = _request_limit_per_keyword(l.pool_limit, channel_queries + hashtags);
    // The two shares add up to the pool: 130 splits into 39 for hashtags and 91 for channels.
    if (hashtags > 0) {
        l.hashtag_pool_target = std::max(
            1, static_cast<int>(std::floor(static_cast<double>(l.pool_limit) * HASHTAG_SOURCE_SHARE)));
        l.channel_pool_limit = std::max(1, l.pool_limit - l.hashtag_pool_target);
    } else {
        l.hashtag_pool_target = 0;
        l.channel_pool_limit = l.pool_limit;
    }
    return l;
}

}  // namespace discovery
