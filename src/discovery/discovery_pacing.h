// Discovery's pauses between its Telegram requests.
#pragma once

#include "base/pause_range.h"

#include <cstddef>

namespace discovery {

inline constexpr base::PauseRange MANUAL_LOOKUP_PAUSE{1.0, 2.0};   // before each manual channel
inline constexpr base::PauseRange QUERY_PAUSE{2.0, 4.0};           // between channel queries
inline constexpr base::PauseRange READER_HASHTAG_PAUSE{2.0, 4.0};  // between hashtags, reader session
// The second connection: between the pages of one hashtag and between hashtags.
inline constexpr base::PauseRange LAYER_PAGE_PAUSE{0.2, 0.5};
inline constexpr base::PauseRange LAYER_HASHTAG_PAUSE{0.8, 1.5};
// Enrichment: one second after every ENRICH_PAUSE_EVERY lookups.
inline constexpr double ENRICH_PAUSE_S = 1.0;

}  // namespace discovery
