#include "mtproto/client_peers.h"

#include <string>
#include <type_traits>
#include <variant>

#include "mtproto/chat.h"
#include "mtproto/tl/schema.h"

namespace mtproto {

namespace {

constexpr std::int64_t CHANNEL_MARK = 1000000000000;
// The typed decoder keeps embedded peers down to the same depth.
constexpr int MAX_WALK_DEPTH = tl::EMBEDDED_PEER_DEPTH;

std::optional<PeerRecord> peer_of_chat(const TelegramChat& chat) {
    PeerRecord p;
    if (chat.is_channel()) {
        p.id = chat.id;
        p.kind = chat.megagroup ? PeerKind::supergroup : PeerKind::channel;
        p.min = chat.min;
        p.access_hash = chat.access_hash.value_or(0);
        p.username = chat.username;
        return p;
    }
    if (chat.is_basic_group()) {
        p.id = chat.id;
        p.kind = PeerKind::chat;
        return p;
    }
    return std::nullopt;
}

void walk(const tl::Value& v, std::vector<PeerRecord>& out, int depth) {
    if (depth > MAX_WALK_DEPTH) return;
    if (v.is_vector()) {
        for (const auto& e : v.as_vector()) walk(e, out, depth + 1);
        return;
    }
    if (!v.is_object()) return;
    const tl::Object& o = v.as_object();
    if (o.is_null()) return;
    if (auto p = peer_from_object(o)) out.push_back(*p);
    const auto& params = o.constructor().params;
    const auto& fields = o.fields();
    for (std::size_t i = 0; i < params.size() && i < fields.size(); ++i) {
        const auto& f = fields[i];
        if (f.is_object() || f.is_vector()) walk(f, out, depth + 1);
    }
}

}  // namespace

std::optional<PeerRecord> peer_from_object(const tl::Object& o) {
    if (o.is_null()) return std::nullopt;
    const std::string& n = o.name();
    PeerRecord p;
    if (n == "user") {
        p.id = o["id"].as_long();
        p.kind = o.has("bot") && o["bot"].as_bool() ? PeerKind::bot : PeerKind::user;
        p.min = o.has("min") && o["min"].as_bool();
        if (o.has("access_hash")) p.access_hash = o["access_hash"].as_long();
        if (o.has("username")) p.username = o["username"].as_string();
        return p;
    }
    return peer_of_chat(telegram_chat_from_tl(o));
}

std::vector<PeerRecord> collect_peers(const tl::Value& reply) {
    std::vector<PeerRecord> out;
    walk(reply, out, 0);
    return out;
}

std::optional<PeerRecord> peer_from_record(const tl::UserRecord& u) {
    if (!u.is_user) return std::nullopt;
    PeerRecord p;
    p.id = u.id;
    p.kind = u.bot ? PeerKind::bot : PeerKind::user;
    p.min = u.min;
    p.access_hash = u.access_hash.value_or(0);
    if (u.username) p.username = std::string(*u.username);
    return p;
}

std::optional<PeerRecord> peer_from_record(const tl::ChatRecord& c) {
    return peer_of_chat(telegram_chat_from_record(c));
}

namespace {

template <class Records>
void add_peers(const Records& records, std::vector<PeerRecord>& out) {
    for (const auto& rec : records)
        if (auto p = peer_from_record(rec)) out.push_back(std::move(*p));
}

// In the order of the tree's walk: every embedded peer of these forms lies in
// a field before the reply's own `chats` and `users`.
template <class Reply>
std::vector<PeerRecord> peers_of(const Reply& r) {
    std::vector<PeerRecord> out;
    add_peers(r.embedded.chats, out);
    add_peers(r.embedded.users, out);
    if constexpr (!std::is_same_v<Reply, tl::UsersReply>) add_peers(r.chats, out);
    add_peers(r.users, out);
    return out;
}

}  // namespace

std::vector<PeerRecord> collect_peers(const tl::HotReply& reply) {
    return std::visit([](const auto& r) { return peers_of(r); }, reply);
}

std::vector<PeerRecord> collect_peers(const tl::MessagesReply& reply) {
    return peers_of(reply);
}

// Channel 1234 becomes -1000000001234.
std::int64_t marked_channel_id(std::int64_t channel_id) {
    return -CHANNEL_MARK - channel_id;
}

// -1000000001234 gives 1234 again, while a basic group's -1234 is not below the mark and comes
// back unchanged.
std::int64_t unmarked_channel_id(std::int64_t id) {
    return id < -CHANNEL_MARK ? -CHANNEL_MARK - id : id;
}

}  // namespace mtproto
