// Contacts from channel descriptions: every public username mentioned in a
// channel's description or pinned post, bots excepted, becomes a lead of
// source "channel_admin". Nothing is asked about the person: the lead's user
// id is a pseudo id derived from the username.
//
// The coroutines run on the run's loop and take the client by reference:
// co_await them directly. Channels go in groups of CHANNEL_GROUP_SIZE, the
// tasks of a group concurrently; cancelling the awaiting task cancels the
// group. A lookup failure or a flood wait costs only its channel; a store
// failure ends the whole pass and is passed on.
#pragma once

#include "base/pause_range.h"
#include "store/models.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mtproto {
class ApiCaller;
}

namespace collection {

inline constexpr std::size_t CHANNEL_GROUP_SIZE = 5;
// Before each channel's lookup, and between the groups.
inline constexpr base::PauseRange LOOKUP_PAUSE{0.5, 1.5};
inline constexpr base::PauseRange GROUP_PAUSE{2.0, 3.0};
// A channel's owner lists a manager or two, a directory a few dozen; beyond
// that a description is a list of strangers, not contacts of the channel.
inline constexpr std::size_t MAX_CONTACTS_PER_DESCRIPTION = 30;

// The given channels, or the active ones in collection order (at most
// `max_channels`); outside a run, channels that already gave a
// "channel_admin" lead are dropped. Returns the leads stored. Inside a run
// every channel whose description was read (or met a wait or a failure,
// which the run does not try again) is recorded as checked for the run.
// `finish_early`, once set, lets the group in progress finish and starts no
// other.
asio::awaitable<std::int64_t> run_parse_admins_readonly(
    mtproto::ApiCaller& client, std::optional<std::int64_t> run_id = std::nullopt,
    std::optional<std::vector<store::Chat>> channels = std::nullopt,
    std::optional<std::int64_t> max_channels = std::nullopt, const std::atomic<bool>* finish_early = nullptr);

// The pass over `channels` (all active channels not yet read when none).
asio::awaitable<std::int64_t> parse_channel_admins(
    mtproto::ApiCaller& client, std::optional<std::vector<store::Chat>> channels = std::nullopt,
    std::optional<std::int64_t> run_id = std::nullopt, const std::atomic<bool>* finish_early = nullptr);

// The first 15 hex digits of SHA-256 of the lower-cased username.
std::int64_t username_to_id(std::string_view username);

// Usernames after "@" (a Latin letter, then four or more Latin letters,
// digits or underscores), in order of appearance, bots removed, exact
// duplicates dropped. The "@" of an e-mail address (right after a letter,
// digit, ".", "_", "-", "+" or "%") starts none.
std::vector<std::string> extract_contacts(std::string_view text);

}  // namespace collection
