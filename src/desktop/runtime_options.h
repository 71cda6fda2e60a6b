// The run-time options the search page writes into config.yaml before every
// start. Each writer reads the file, changes only its own keys (creating the
// `telegram` and `scoring` mappings when absent) and writes it back with every
// other key kept in its order.
//
// A config.yaml that exists but cannot be read or parsed is never replaced:
// the writers throw app::ConfigError and the start is refused.
#pragma once

#include "base/json_fwd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace run {
struct PriceRow;
}

namespace desktop {

// The parsed file; a missing or empty file gives an empty mapping.
base::Json _read_runtime_config(const std::filesystem::path& path);
void _write_runtime_config(const std::filesystem::path& path, const base::Json& data);

// telegram.collection_depth "normal", telegram.comments_per_post 100,
// scoring.min_score_to_qualify 45, and scoring.ai_batch_limit kept, or 2000
// when missing or 0; sources.groups when `include_groups` is given.
void save_parser_runtime_options(const std::filesystem::path& path,
                                 std::optional<bool> include_groups = std::nullopt);
// Whether the user's configuration reads public groups (missing: no).
bool stored_include_groups();
// scoring.ai_batch_limit = max(1, limit), 2000 when `limit` is 0 or empty.
void _save_runtime_ai_batch_limit(const std::filesystem::path& path, std::optional<std::int64_t> limit);

// The AI price table of the user's config.yaml (unreadable: the defaults only).
std::vector<run::PriceRow> stored_price_rows();
// Writes the table's `ai_prices` into the user's config.yaml, every other key
// kept; throws app::ConfigError when the file cannot be read or written.
void save_price_rows(const std::vector<run::PriceRow>& rows);

}  // namespace desktop
