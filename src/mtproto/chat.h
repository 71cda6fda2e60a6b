// The one decoded form of Telegram's Chat objects (channel, channelForbidden,
// chat, chatForbidden, chatEmpty), for the peer cache, the reads, discovery
// and collection alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mtproto/tl/tl_fwd.h"
#include "mtproto/tl/value.h"

namespace mtproto {

struct TelegramChat {
    enum class Kind { Channel, ChannelForbidden, Chat, ChatForbidden, ChatEmpty };
    Kind kind = Kind::Channel;
    std::int64_t id = 0;  // bare positive id, as Telegram sends it
    std::optional<std::int64_t> access_hash;
    std::string title;
    // Without "@", empty when none: the main username, else the first active
    // collectible one, which is how people reach a channel that has no main
    // username.
    std::string username;
    bool broadcast = false;
    bool megagroup = false;
    // A channel with a discussion group, or the discussion group of a channel.
    bool has_link = false;
    bool forum = false;
    // A min channel: its access hash, when there is one, is only good in the
    // context it came in.
    bool min = false;
    std::optional<long long> participants_count;  // absent when Telegram did not report it

    bool is_channel() const { return kind == Kind::Channel || kind == Kind::ChannelForbidden; }
    bool is_basic_group() const { return kind == Kind::Chat || kind == Kind::ChatForbidden; }
};

// The same of a Chat record of a typed reply (hot_replies.h).
TelegramChat telegram_chat_from_record(const tl::ChatRecord& chat);

// Any Chat object. Anything else (a null object, a user, an unknown
// constructor) comes back as ChatEmpty; missing optional fields (a min
// channel's access hash, an unreported subscriber count) stay unset.
TelegramChat telegram_chat_from_tl(const tl::Object& chat);

}  // namespace mtproto
