#include "collection/channel_peer.h"

#include "collection/parser_posts.h"
#include "mtproto/chat.h"
#include "mtproto/client_caller.h"
#include "mtproto/client_peers.h"
#include "mtproto/errors.h"
#include "mtproto/reads.h"
#include "store/records.h"

namespace collection {

std::vector<store::Chat> active_channels() {
    std::vector<store::Chat> out;
    for (auto& c : store::get_active_chats()) {
        if (c.chat_type.value_or("") == "channel" || is_group(c)) out.push_back(std::move(c));
    }
    return out;
}

using mtproto::PeerKind;
using mtproto::PeerRecord;
using mtproto::tl::Object;

namespace {

// Without an access hash the record cannot address the channel. The kind is checked because a
// cached username may belong to a user.
bool usable(const std::optional<PeerRecord>& p) {
    return p && !p->min && p->access_hash != 0 &&
           (p->kind == PeerKind::channel || p->kind == PeerKind::supergroup);
}

std::string username_of(const store::Chat& channel) {
    std::string name = channel.username.value_or("");
    if (!name.empty() && name.front() == '@') name.erase(0, 1);
    return name;
}

}  // namespace

std::optional<PeerRecord> cached_channel(mtproto::ApiCaller& client, const store::Chat& channel) {
    auto& cache = client.peers();
    // Zero counts as no id. The stored id is in marked form: -1001234567890 stands for channel
    // 1234567890.
    if (channel.telegram_id != 0) {
        auto p = cache.find_peer(PeerKind::channel, mtproto::unmarked_channel_id(channel.telegram_id));
        if (usable(p)) return p;
    }
    std::string name = username_of(channel);
    if (!name.empty()) {
        auto p = cache.find_peer_by_username(name);
        if (usable(p)) return p;
    }
    return std::nullopt;
}

asio::awaitable<Object> channel_input_peer(mtproto::ApiCaller& client, store::Chat channel) {
    if (auto p = cached_channel(client, channel)) co_return mtproto::input_peer(*p);
    co_return co_await resolved_input_peer(client, std::move(channel));
}

asio::awaitable<Object> resolved_input_peer(mtproto::ApiCaller& client, store::Chat channel) {
    std::string name = username_of(channel);
    if (name.empty()) throw mtproto::RpcError(400, "CHANNEL_INVALID");
    Object resolved = co_await mtproto::resolve_username(client, name);
    const Object& peer = resolved["peer"].as_object();
    if (peer.name() != "peerChannel") throw mtproto::RpcError(400, "PEER_ID_INVALID");
    const std::int64_t id = peer["channel_id"].as_long();
    for (const auto& c : resolved["chats"].as_vector()) {
        if (!c.is_object()) continue;
        const Object& o = c.as_object();
        const mtproto::TelegramChat chat = mtproto::telegram_chat_from_tl(o);
        if (!chat.is_channel() || chat.id != id) continue;
        if (chat.kind == mtproto::TelegramChat::Kind::ChannelForbidden)
            throw mtproto::RpcError(406, "CHANNEL_PRIVATE");
        auto p = mtproto::peer_from_object(o);
        if (p && p->access_hash != 0) co_return mtproto::input_peer(*p);
    }
    throw mtproto::RpcError(400, "CHANNEL_INVALID");
}

std::string channel_lookup_ref(mtproto::ApiCaller& client, const store::Chat& channel) {
    if (auto p = cached_channel(client, channel)) return std::to_string(mtproto::marked_channel_id(p->id));
    std::string name = username_of(channel);
    if (!name.empty()) return "@" + name;
    return std::to_string(channel.telegram_id);
}

}  // namespace collection
