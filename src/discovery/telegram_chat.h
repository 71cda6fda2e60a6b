// The chat objects Telegram sends (contacts.found, channels.searchPosts,
// messages.chats ...) as the plain record candidate collection works on.
#pragma once

#include "discovery/candidates.h"

#include "mtproto/tl/value.h"

namespace discovery {

// Any Chat object: channel, channelForbidden, chat, chatForbidden,
// chatEmpty. Anything else (a user, an unknown constructor) comes back as
// ChatEmpty, which candidate collection rejects; missing optional fields
// (a min channel's access hash, an unreported subscriber count) stay unset.
TelegramChat telegram_chat_from_tl(const mtproto::tl::Object& chat);

}  // namespace discovery
