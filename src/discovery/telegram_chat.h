// The chat objects Telegram sends (contacts.found, channels.searchPosts,
// messages.chats ...) as the plain record candidate collection works on: the
// library's one decoded chat record, under the names discovery uses.
#pragma once

#include "mtproto/chat.h"

namespace discovery {

using mtproto::telegram_chat_from_tl;
using mtproto::TelegramChat;

}  // namespace discovery
