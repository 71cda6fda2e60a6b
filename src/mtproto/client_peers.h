// The peers a reply names: every `users` and `chats` entry of a reply (and of
// the objects nested in it), as PeerRecords for the peer cache.
//
// Telegram repeats peers in the `users` and `chats` vectors of nearly every
// reply; collecting them all keeps the access hashes the account needs for
// later calls (a lookup by id of a channel seen only in a search result).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mtproto/client_store.h"
#include "mtproto/tl/hot_replies.h"
#include "mtproto/tl/value.h"

namespace mtproto {

// user / channel / chat / channelForbidden objects; nothing for empty or
// unknown constructors.
std::optional<PeerRecord> peer_from_object(const tl::Object& obj);
// Every peer in `users` / `chats` / `user` fields, depth-first.
std::vector<PeerRecord> collect_peers(const tl::Value& reply);
// The same peers, in the same order, of a reply decoded into records.
std::optional<PeerRecord> peer_from_record(const tl::UserRecord& user);
std::optional<PeerRecord> peer_from_record(const tl::ChatRecord& chat);
std::vector<PeerRecord> collect_peers(const tl::HotReply& reply);
std::vector<PeerRecord> collect_peers(const tl::MessagesReply& reply);

// The marked id of the Bot API form: channels −1000000000000 − id, basic
// groups −id, users as they are.
std::int64_t marked_channel_id(std::int64_t channel_id);
// The raw channel id of a marked one; the id itself when it is not marked.
std::int64_t unmarked_channel_id(std::int64_t id);

}  // namespace mtproto
