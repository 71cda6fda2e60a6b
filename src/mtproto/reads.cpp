#include "mtproto/reads.h"

#include <charconv>

#include "mtproto/chat.h"
#include "mtproto/client_peers.h"
#include "mtproto/errors.h"

namespace mtproto {

using tl::make;
using tl::Object;
using tl::Value;
using Vec = tl::Value::Vector;

namespace {

// Takes off one '@' at most: "@name" becomes "name", and an empty string stays empty.
std::string strip_at(std::string s) {
    if (!s.empty() && s.front() == '@') s.erase(0, 1);
    return s;
}

// A channel or basic group of `chats` by its bare id, with its decoded form.
struct FoundChat {
    const Object* object;
    TelegramChat chat;
};

std::optional<FoundChat> find_chat(const Value& chats, std::int64_t id) {
    if (!chats.is_vector()) return std::nullopt;
    for (const auto& c : chats.as_vector()) {
        if (!c.is_object()) continue;
        TelegramChat chat = telegram_chat_from_tl(c.as_object());
        if ((chat.is_channel() || chat.kind == TelegramChat::Kind::Chat) && chat.id == id)
            return FoundChat{&c.as_object(), std::move(chat)};
    }
    return std::nullopt;
}

// The same among the records of a typed reply.
std::optional<TelegramChat> find_chat(const std::vector<tl::ChatRecord>& chats, std::int64_t id) {
    for (const auto& c : chats) {
        TelegramChat chat = telegram_chat_from_record(c);
        if ((chat.is_channel() || chat.kind == TelegramChat::Kind::Chat) && chat.id == id) return chat;
    }
    return std::nullopt;
}

template <class Reply>
asio::awaitable<Reply> invoke_typed(ApiCaller& client, Object request,
                                    std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    tl::HotReply reply = co_await client.invoke_hot(std::move(request), limit);
    co_return std::get<Reply>(std::move(reply));
}

Object input_peer_empty() {
    return make("inputPeerEmpty");
}

// The whole string must be a number, which the test of p ensures: "-42" parses, while "42abc", ""
// and a number too big for 64 bits give nullopt. lookup_chat() then treats the text as a username.
std::optional<std::int64_t> parse_id(const std::string& s) {
    std::int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

void fill_from_channel(ChatInfo& info, const TelegramChat& chat) {
    info.kind = chat.megagroup ? "supergroup" : "channel";
    info.peer_id = chat.id;
    info.id = marked_channel_id(info.peer_id);
    if (chat.access_hash) info.access_hash = *chat.access_hash;
    info.title = chat.title;
    info.username = chat.username;
    if (chat.participants_count) info.members = static_cast<int>(*chat.participants_count);
}

// The channel a contacts.resolvedPeer names, with its access hash.
PeerRecord resolved_channel(const Object& resolved) {
    const std::int64_t chid = resolved["peer"].as_object()["channel_id"].as_long();
    const auto found = find_chat(resolved["chats"], chid);
    if (!found || !found->chat.access_hash) throw RpcError(400, "CHANNEL_INVALID");
    auto p = peer_from_object(*found->object);
    if (!p) throw RpcError(400, "CHANNEL_INVALID");
    return *p;
}

// Returns only a record that can be used for a request as it is: a channel or supergroup with an
// access hash and not marked min. For anything else nullopt sends lookup_chat() on to resolve the
// name.
std::optional<PeerRecord> cached_channel(ApiCaller& client, std::string_view username) {
    if (username.empty()) return std::nullopt;
    auto peer = client.peers().find_peer_by_username(username);
    if (!peer || peer->access_hash == 0 || peer->min) return std::nullopt;
    if (peer->kind != PeerKind::channel && peer->kind != PeerKind::supergroup) return std::nullopt;
    return peer;
}

// NB: GCC 12 miscompiles braced initializer lists inside coroutine bodies
// ("array used as initializer"), so requests are built by plain functions.
Object resolve_request(std::string username) {
    return make("contacts.resolveUsername", {{"username", std::move(username)}});
}
Object full_channel_request(const PeerRecord& p) {
    return make("channels.getFullChannel", {{"channel", input_channel(p)}});
}
Object pinned_request(const PeerRecord& p, int id) {
    return make("channels.getMessages",
                {{"channel", input_channel(p)}, {"id", Vec{make("inputMessageID", {{"id", id}})}}});
}
Object search_request(std::string query, int limit) {
    return make("contacts.search", {{"q", std::move(query)}, {"limit", limit}});
}
Object search_posts_request(std::string hashtag, int offset_rate, Object offset_peer, int offset_id,
                            int limit) {
    return make("channels.searchPosts", {{"hashtag", std::move(hashtag)},
                                         {"offset_rate", offset_rate},
                                         {"offset_peer", std::move(offset_peer)},
                                         {"offset_id", offset_id},
                                         {"limit", limit}});
}
Object history_like_request(const char* method, Object peer, std::optional<int> msg_id, int offset_id,
                            int limit) {
    Object o = make(method, {{"peer", std::move(peer)},
                             {"offset_id", offset_id},
                             {"offset_date", 0},
                             {"add_offset", 0},
                             {"limit", limit},
                             {"max_id", 0},
                             {"min_id", 0},
                             {"hash", std::int64_t{0}}});
    if (msg_id) o.set("msg_id", *msg_id);
    return o;
}
Object admins_request(const Object& peer, int offset, int limit) {
    Object channel = make("inputChannel", {{"channel_id", peer["channel_id"].as_long()},
                                           {"access_hash", peer["access_hash"].as_long()}});
    return make("channels.getParticipants", {{"channel", std::move(channel)},
                                             {"filter", make("channelParticipantsAdmins")},
                                             {"offset", offset},
                                             {"limit", limit},
                                             {"hash", std::int64_t{0}}});
}
Object forum_topics_request(Object peer, int offset_date, int offset_id, int offset_topic, int limit) {
    return make("messages.getForumTopics", {{"peer", std::move(peer)},
                                            {"offset_date", offset_date},
                                            {"offset_id", offset_id},
                                            {"offset_topic", offset_topic},
                                            {"limit", limit}});
}
std::string digits(const std::string& phone) {
    std::string out;
    for (char c : phone) {
        if (c >= '0' && c <= '9') out.push_back(c);
    }
    return out;
}
Object send_code_request(const std::string& phone, int api_id, std::string api_hash) {
    return make("auth.sendCode", {{"phone_number", digits(phone)},
                                  {"api_id", api_id},
                                  {"api_hash", std::move(api_hash)},
                                  {"settings", make("codeSettings")}});
}
Object sign_in_request(const std::string& phone, std::string hash, std::string code) {
    return make("auth.signIn", {{"phone_number", digits(phone)},
                                {"phone_code_hash", std::move(hash)},
                                {"phone_code", std::move(code)}});
}
Object self_request() {
    return make("users.getUsers", {{"id", Vec{make("inputUserSelf")}}});
}

}  // namespace

// Basic groups are addressed by id alone, while channels and users also need the access hash. The
// return after the switch covers a kind outside the listed values.
Object input_peer(const PeerRecord& p) {
    switch (p.kind) {
        case PeerKind::channel:
        case PeerKind::supergroup:
            return make("inputPeerChannel", {{"channel_id", p.id}, {"access_hash", p.access_hash}});
        case PeerKind::chat:
            return make("inputPeerChat", {{"chat_id", p.id}});
        case PeerKind::user:
        case PeerKind::bot:
            return make("inputPeerUser", {{"user_id", p.id}, {"access_hash", p.access_hash}});
    }
    return make("inputPeerEmpty");
}

// Does not look at the kind, so the caller must pass a channel or supergroup record.
Object input_channel(const PeerRecord& p) {
    return make("inputChannel", {{"channel_id", p.id}, {"access_hash", p.access_hash}});
}

asio::awaitable<Object> resolve_username(ApiCaller& client, std::string username) {
    Value v = co_await client.invoke(resolve_request(strip_at(std::move(username))));
    co_return v.as_object();
}

asio::awaitable<ChatInfo> lookup_chat(ApiCaller& client, std::string ref) {
    ChatInfo info;
    std::string name = strip_at(ref);
    std::optional<PeerRecord> peer;
    bool from_cache = true;
    if (auto id = parse_id(name); id && ref.front() != '@') {
        std::int64_t raw = unmarked_channel_id(*id);
        peer = client.peers().find_peer(PeerKind::channel, raw);
        // A channel never seen has no access hash, and Telegram answers a
        // guessed one with CHANNEL_INVALID; say so without asking.
        if (!peer || peer->access_hash == 0) throw RpcError(400, "CHANNEL_INVALID");
    } else if (auto cached = cached_channel(client, name)) {
        // Username resolution is the call Telegram rations hardest; a channel
        // whose id and hash a reply already gave is read directly.
        peer = std::move(cached);
    } else {
        from_cache = false;
        Object resolved = co_await resolve_username(client, name);
        const Object& p = resolved["peer"].as_object();
        if (p.name() == "peerUser") {
            std::int64_t uid = p["user_id"].as_long();
            for (const auto& u : resolved["users"].as_vector()) {
                const Object& uo = u.as_object();
                if (uo.name() != "user" || uo["id"].as_long() != uid) continue;
                info.kind = uo.has("bot") && uo["bot"].as_bool() ? "bot" : "user";
                info.id = info.peer_id = uid;
                if (uo.has("access_hash")) info.access_hash = uo["access_hash"].as_long();
                std::string first = uo.has("first_name") ? uo["first_name"].as_string() : "";
                std::string last = uo.has("last_name") ? uo["last_name"].as_string() : "";
                info.title = last.empty() ? first : first + " " + last;
                if (uo.has("username")) info.username = uo["username"].as_string();
            }
            co_return info;
        }
        if (p.name() == "peerChat") {
            std::int64_t cid = p["chat_id"].as_long();
            info.kind = "chat";
            info.peer_id = cid;
            info.id = -cid;
            if (const auto found = find_chat(resolved["chats"], cid)) info.title = found->chat.title;
            co_return info;
        }
        peer = resolved_channel(resolved);
    }
    std::optional<tl::ChannelFullReply> full;
    std::string stale_name;
    try {
        full = co_await invoke_typed<tl::ChannelFullReply>(client, full_channel_request(*peer));
    } catch (const RpcError& e) {
        // An access hash from the cache that Telegram no longer takes costs
        // one resolution, which also puts the fresh one in the cache.
        stale_name = name.empty() || parse_id(name) ? peer->username : name;
        if (!from_cache || stale_name.empty() ||
            (e.name() != "CHANNEL_INVALID" && e.name() != "PEER_ID_INVALID"))
            throw;
    }
    if (!full) {
        Object resolved = co_await resolve_username(client, stale_name);
        if (resolved["peer"].as_object().name() != "peerChannel") throw RpcError(400, "CHANNEL_INVALID");
        peer = resolved_channel(resolved);
        full = co_await invoke_typed<tl::ChannelFullReply>(client, full_channel_request(*peer));
    }
    if (const auto found = find_chat(full->chats, peer->id)) {
        fill_from_channel(info, *found);
    } else {
        info.kind = peer->kind == PeerKind::supergroup ? "supergroup" : "channel";
        info.peer_id = peer->id;
        info.id = marked_channel_id(peer->id);
        info.access_hash = peer->access_hash;
        info.username = peer->username;
    }
    if (full->about) info.about = std::string(*full->about);
    if (full->participants_count) info.members = static_cast<int>(*full->participants_count);
    if (full->linked_chat_id) info.linked_chat_id = *full->linked_chat_id;
    if (full->pinned_msg_id) {
        info.pinned_msg_id = *full->pinned_msg_id;
        // A pinned post Telegram refuses to give (deleted, restricted) costs
        // only the pinned text; so do a wait and a time limit, which the
        // caller is told of. A stop still passes on.
        std::optional<tl::MessagesReply> msgs;
        try {
            msgs =
                co_await invoke_typed<tl::MessagesReply>(client, pinned_request(*peer, *info.pinned_msg_id));
        } catch (const RpcError& e) {
            if (e.wait_seconds()) info.pinned_failure = std::current_exception();
        } catch (const TimeoutError&) {
            info.pinned_failure = std::current_exception();
        }
        if (msgs)
            for (const auto& m : msgs->messages) {
                // Text and media caption are the same field in TL.
                if (m.kind == tl::MessageRecord::Kind::message && m.id == *info.pinned_msg_id && m.text)
                    info.pinned_text = std::string(*m.text);
            }
    }
    co_return info;
}

asio::awaitable<tl::FoundReply> search_contacts(ApiCaller& client, std::string query, int limit) {
    co_return co_await invoke_typed<tl::FoundReply>(client, search_request(std::move(query), limit));
}

asio::awaitable<tl::MessagesReply> search_posts_by_hashtag(
    ApiCaller& client, std::string hashtag, int offset_rate, Object offset_peer, int offset_id, int limit,
    std::optional<std::chrono::milliseconds> limit_time) {
    if (!hashtag.empty() && hashtag.front() == '#') hashtag.erase(0, 1);
    if (offset_peer.is_null()) offset_peer = input_peer_empty();
    co_return co_await invoke_typed<tl::MessagesReply>(
        client,
        search_posts_request(std::move(hashtag), offset_rate, std::move(offset_peer), offset_id, limit),
        limit_time);
}

asio::awaitable<tl::MessagesReply> get_history(ApiCaller& client, Object peer, int offset_id, int limit) {
    co_return co_await invoke_typed<tl::MessagesReply>(
        client, history_like_request("messages.getHistory", std::move(peer), {}, offset_id, limit));
}

asio::awaitable<tl::MessagesReply> get_replies(ApiCaller& client, Object peer, int msg_id, int offset_id,
                                               int limit) {
    co_return co_await invoke_typed<tl::MessagesReply>(
        client, history_like_request("messages.getReplies", std::move(peer), msg_id, offset_id, limit));
}

asio::awaitable<Object> get_admins(ApiCaller& client, Object peer, int offset, int limit) {
    Value v = co_await client.invoke(admins_request(peer, offset, limit));
    co_return v.as_object();
}

asio::awaitable<Object> get_forum_topics(ApiCaller& client, Object peer, int offset_date, int offset_id,
                                         int offset_topic, int limit) {
    Value v = co_await client.invoke(
        forum_topics_request(std::move(peer), offset_date, offset_id, offset_topic, limit));
    co_return v.as_object();
}

asio::awaitable<Object> get_self(ApiCaller& client) {
    Value v = co_await client.invoke(self_request());
    const auto& users = v.as_vector();
    // An empty list or an entry that is not a "user" is reported as the error for a missing login,
    // so the caller has one case to handle instead of an empty result. The tests run in this order
    // because front() needs an element and name() an object.
    if (users.empty() || !users.front().is_object() || users.front().as_object().name() != "user") {
        throw RpcError(401, "AUTH_KEY_UNREGISTERED");
    }
    co_return users.front().as_object();
}

asio::awaitable<Object> send_code(ApiCaller& client, std::string phone, int api_id, std::string api_hash) {
    Value v = co_await client.invoke(send_code_request(phone, api_id, std::move(api_hash)));
    co_return v.as_object();
}

// phone_code_hash comes from the reply to send_code(), and the phone must be the same number, as
// the code is tied to both.
asio::awaitable<Object> sign_in(ApiCaller& client, std::string phone, std::string phone_code_hash,
                                std::string code) {
    Value v = co_await client.invoke(sign_in_request(phone, std::move(phone_code_hash), std::move(code)));
    co_return v.as_object();
}

}  // namespace mtproto
