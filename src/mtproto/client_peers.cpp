/*
 * Walks a decoded reply and lists the users and chats found in it, whatever field they sit in.
 * collect_peers starts the recursion, walk descends through vectors and objects, and
 * peer_from_object decides whether an object is a peer and builds its record. Nothing is
 * deduplicated here: a peer named twice comes out twice, in the order met, and merging is left to
 * the store.
 */
#include "mtproto/client_peers.h"

#include <string>

#include "mtproto/chat.h"
#include "mtproto/tl/schema.h"

namespace mtproto {

namespace {

constexpr std::int64_t CHANNEL_MARK = 1000000000000;
// Vectors count as levels too: the reply is 0, its users vector 1, a user in it 2. Anything below
// level 16 is skipped silently, which bounds the recursion.
constexpr int MAX_WALK_DEPTH = 16;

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
    const TelegramChat chat = telegram_chat_from_tl(o);
    if (chat.is_channel()) {
        p.id = chat.id;
        p.kind = chat.megagroup ? PeerKind::supergroup : PeerKind::channel;
        p.min = chat.min;
        // 0 stands for no hash, which is what merge_peer tests for.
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

std::vector<PeerRecord> collect_peers(const tl::Value& reply) {
    std::vector<PeerRecord> out;
    walk(reply, out, 0);
    return out;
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
