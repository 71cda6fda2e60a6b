// Comment collection: the commenters under a channel's most discussed recent
// posts become leads of the run, each with the comment as evidence and the
// post as context.
//
// Every coroutine here runs on the run's loop and takes the client by
// reference: co_await the call directly, the client must outlive it. The
// channels of a batch run concurrently as child tasks of the batch, at most
// PARALLEL_CHANNELS reading at a time; cancelling the awaiting task cancels
// them all, waits for each to record its "stopped" state and then passes the
// cancellation on.
//
// Failures: per-post and per-channel Telegram failures are reported as events
// and skipped; a store failure escapes its channel and counts as an error of
// the batch. Nothing is thrown from run_parse_session except cancellation.
#pragma once

#include "base/json_fwd.h"
#include "base/pause_range.h"
#include "collection/parser_posts.h"
#include "store/models.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mtproto {
class ApiCaller;
}

namespace base {
class SlotLimiter;
}

namespace collection {

inline constexpr int PARALLEL_CHANNELS = 3;
// After each post whose comments were asked for.
inline constexpr base::PauseRange POST_PAUSE{0.3, 0.6};

struct ParseTotals {
    std::int64_t messages_parsed = 0;
    std::int64_t leads_found = 0;
    std::int64_t posts_read = 0;  // posts whose comments were read
};

// The channels given, or the active ones in collection order (at most
// `max_channels`), handed to run_parse_session.
asio::awaitable<ParseTotals> run_parse_readonly(
    mtproto::ApiCaller& client, base::JsonValue config, std::optional<std::int64_t> run_id = std::nullopt,
    std::optional<std::vector<store::Chat>> channels = std::nullopt,
    std::optional<std::int64_t> max_channels = std::nullopt, const std::atomic<bool>* finish_early = nullptr);

// One batch. `account_id` is accepted and ignored; without a channel list
// every active chat is collected. Outside a run, channels collected within
// the last 24 hours are skipped.
//
// `finish_early`, once set (from any thread), lets the channels that are
// being read finish and starts no other: those still waiting for a slot end
// with their record "stopped" and nothing read.
asio::awaitable<ParseTotals> run_parse_session(
    mtproto::ApiCaller& client, base::JsonValue config, std::optional<std::string> account_id = std::nullopt,
    std::optional<std::vector<store::Chat>> channels = std::nullopt,
    std::optional<std::int64_t> run_id = std::nullopt, const std::atomic<bool>* finish_early = nullptr);

// One channel: its collection record is created before the slot is awaited.
asio::awaitable<ParseTotals> parse_channel_comments(mtproto::ApiCaller& client, store::Chat channel,
                                                    ParseSettings settings, base::SlotLimiter& limiter,
                                                    std::optional<std::string> account_id = std::nullopt,
                                                    std::optional<std::int64_t> run_id = std::nullopt,
                                                    const std::atomic<bool>* finish_early = nullptr);

}  // namespace collection
