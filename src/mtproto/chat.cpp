#include "mtproto/chat.h"

namespace mtproto {
namespace {

using tl::Object;
using tl::Value;

bool flag(const Object& o, std::string_view name) {
    return o.has(name) && o[name].as_bool();
}

std::string text(const Object& o, std::string_view name) {
    return o.has(name) ? o[name].as_string() : std::string();
}

std::string username_of(const Object& channel) {
    std::string main = text(channel, "username");
    if (!main.empty() || !channel.has("usernames")) return main;
    for (const Value& v : channel["usernames"].as_vector()) {
        if (!v.is_object()) continue;
        const Object& u = v.as_object();
        if (flag(u, "active") && u.has("username")) return u["username"].as_string();
    }
    return {};
}

}  // namespace

TelegramChat telegram_chat_from_tl(const Object& chat) {
    TelegramChat out;
    out.kind = TelegramChat::Kind::ChatEmpty;
    if (chat.is_null()) return out;
    const std::string& name = chat.name();
    if (name == "channel") {
        out.kind = TelegramChat::Kind::Channel;
        out.username = username_of(chat);
        out.min = flag(chat, "min");
        if (chat.has("participants_count")) out.participants_count = chat["participants_count"].as_long();
    } else if (name == "channelForbidden") {
        out.kind = TelegramChat::Kind::ChannelForbidden;
    } else if (name == "chat") {
        out.kind = TelegramChat::Kind::Chat;
        if (chat.has("participants_count")) out.participants_count = chat["participants_count"].as_long();
    } else if (name == "chatForbidden") {
        out.kind = TelegramChat::Kind::ChatForbidden;
    } else if (name != "chatEmpty") {
        return out;
    }
    if (chat.has("id")) out.id = chat["id"].as_long();
    out.title = text(chat, "title");
    if (out.is_channel()) {
        if (chat.has("access_hash")) out.access_hash = chat["access_hash"].as_long();
        out.broadcast = flag(chat, "broadcast");
        out.megagroup = flag(chat, "megagroup");
        out.has_link = flag(chat, "has_link");
        out.forum = flag(chat, "forum");
    }
    return out;
}

}  // namespace mtproto
