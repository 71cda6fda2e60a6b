// How collection addresses a stored channel. Telegram limits username
// resolution hardest, and the peer cache of the client already holds the id
// and access hash of every channel that discovery saw, so a channel is
// resolved by its username only when the cache does not know it.
#pragma once

#include "mtproto/tl/value.h"
#include "store/models.h"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <vector>

namespace mtproto {
class ApiCaller;
struct PeerRecord;
}  // namespace mtproto

namespace collection {

// The active stored chats that are channels: what collection reads when it
// is given no list.
std::vector<store::Chat> active_channels();

// The cached record of the channel: by its Telegram id first, then by its
// username; records of `min` objects are not usable and are ignored.
std::optional<mtproto::PeerRecord> cached_channel(mtproto::ApiCaller& client, const store::Chat& channel);

// inputPeerChannel of the channel. Throws RpcError: CHANNEL_INVALID for a
// channel without a username that the cache does not know, PEER_ID_INVALID
// when the username names something other than a channel, and Telegram's
// errors of the resolution (USERNAME_NOT_OCCUPIED, FLOOD_WAIT_X, ...).
asio::awaitable<mtproto::tl::Object> channel_input_peer(mtproto::ApiCaller& client, store::Chat channel);

// inputPeerChannel by resolving the username, whatever the cache holds: the
// way back from a cached access hash that Telegram no longer takes. Throws
// as channel_input_peer; CHANNEL_INVALID for a channel without a username.
asio::awaitable<mtproto::tl::Object> resolved_input_peer(mtproto::ApiCaller& client, store::Chat channel);

// The reference the chat lookup takes: the marked id when the cache knows
// the channel (no resolution then), else "@" and the username, else the id.
std::string channel_lookup_ref(mtproto::ApiCaller& client, const store::Chat& channel);

}  // namespace collection
