// Discovery of source channels on Telegram: the channels listed by hand in
// chats.yaml, then the keyword search (channel search, hashtag post search),
// enrichment of the best candidates with description and pinned post,
// classification, a balanced selection and storing it as chats tagged with
// their discovery keywords.
//
// Everything runs on the caller's loop, one Telegram request at a time, paced
// on base::pacer(): a random 1-2 s before each manual lookup, 2-4 s between
// search units, 1 s after every 25 enrichment lookups, FLOOD_WAIT_N + 5 s.
// Only the term expansion runs on a worker thread while the loop waits.
//
// Cancellation: cancelling the awaiting task ends the call at its next wait
// with mtproto::CancelledError; the keyword search stores nothing then (it
// stores only after all its waits), and earlier calls' chats stay stored.
// Per-unit failures are events and log lines; a store failure passes on.
#pragma once

#include "app/environment.h"
#include "base/json_fwd.h"
#include "discovery/candidates.h"
#include "discovery/search_expansion.h"
#include "mtproto/client_caller.h"
#include "mtproto/net/endpoints.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace discovery {

inline constexpr std::chrono::seconds CHAT_LOOKUP_TIMEOUT{15};
inline constexpr std::chrono::seconds SECOND_CLIENT_CONNECT_TIMEOUT{15};
inline constexpr std::size_t ENRICH_PAUSE_EVERY = 25;
// The latest messages of a group read for its classification.
inline constexpr int GROUP_SAMPLE_MESSAGES = 30;
inline constexpr const char* HASHTAG_LAYER_SESSION = "hashtag_layer_session";

// What a discovery call needs besides its arguments. The defaults are the
// product's; tests shorten the time limits and point the second connection
// at a sandbox.
struct DiscoveryEnvironment {
    // The AI service of the term expansion; none falls back to the basic
    // expansion with the reason in its note.
    AiClientFactory create_ai_client;
    // Application root and data directory: the second connection's
    // credentials (.env of both) and its session file.
    std::optional<app::EnvLocations> where;
    // Where the second connection connects; none: from the environment.
    std::optional<mtproto::net::Endpoints> endpoints;
    std::chrono::milliseconds lookup_limit = CHAT_LOOKUP_TIMEOUT;
    std::chrono::milliseconds hashtag_limit = std::chrono::seconds(30);
    std::chrono::milliseconds connect_limit = SECOND_CLIENT_CONNECT_TIMEOUT;
    // The run the call is part of: its dropped candidates and what each search
    // unit found are recorded with it.
    std::optional<std::int64_t> run_id;
    // Public groups found by the channel search are sources too.
    bool include_groups = false;
};

// Manual channels plus sources of the keyword search. `max_sources` is a
// number, a text or null (see _safe_total_source_limit).
asio::awaitable<int> discover_chats(mtproto::ApiCaller& client, const base::Json& chats_config,
                                    const base::Json& max_sources, const DiscoveryEnvironment& env = {});
// A run's discovery: its own limit, or none for the default.
asio::awaitable<int> discover_run_chats(mtproto::ApiCaller& client, const base::Json& chats_config,
                                        std::optional<std::int64_t> max_sources,
                                        const DiscoveryEnvironment& env);

asio::awaitable<int> load_manual_chats(mtproto::ApiCaller& client, const base::Json& chats_config,
                                       const DiscoveryEnvironment& env = {});

// Sources stored by this call; channels already stored count too (updated,
// their discovery keywords merged).
asio::awaitable<int> search_chats_by_keywords(mtproto::ApiCaller& client, const base::Json& chats_config,
                                              const base::Json& max_sources,
                                              const DiscoveryEnvironment& env = {});

// Fills `description` and appends the pinned post of the first `limit`
// candidates in enrichment order; a failed lookup leaves a candidate as it was.
asio::awaitable<void> _enrich_candidate_descriptions(mtproto::ApiCaller& client, CandidatePool& candidates,
                                                     long long limit, const DiscoveryEnvironment& env = {});

}  // namespace discovery
