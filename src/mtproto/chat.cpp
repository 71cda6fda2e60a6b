#include "mtproto/chat.h"

#include "mtproto/tl/hot_replies.h"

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
    // List order decides: with a inactive, b active and c active, the result is b.
    for (const Value& v : channel["usernames"].as_vector()) {
        if (!v.is_object()) continue;
        const Object& u = v.as_object();
        if (flag(u, "active") && u.has("username")) return u["username"].as_string();
    }
    return {};
}

std::string text(const std::optional<std::string_view>& v) {
    return v ? std::string(*v) : std::string();
}

}  // namespace

TelegramChat telegram_chat_from_record(const tl::ChatRecord& chat) {
    using K = tl::ChatRecord::Kind;
    TelegramChat out;
    out.kind = TelegramChat::Kind::ChatEmpty;
    switch (chat.kind) {
        case K::channel:
            out.kind = TelegramChat::Kind::Channel;
            out.username = text(chat.username);
            if (out.username.empty()) out.username = text(chat.active_username);
            out.min = chat.min;
            out.participants_count = chat.participants_count;
            break;
        case K::channel_forbidden:
            out.kind = TelegramChat::Kind::ChannelForbidden;
            break;
        case K::chat:
            out.kind = TelegramChat::Kind::Chat;
            out.participants_count = chat.participants_count;
            break;
        case K::chat_forbidden:
            out.kind = TelegramChat::Kind::ChatForbidden;
            break;
        case K::chat_empty:
            break;
        case K::other:
            return out;
    }
    out.id = chat.id;
    out.title = text(chat.title);
    if (out.is_channel()) {
        out.access_hash = chat.access_hash;
        out.broadcast = chat.broadcast;
        out.megagroup = chat.megagroup;
        out.has_link = chat.has_link;
        out.forum = chat.forum;
    }
    return out;
}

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
