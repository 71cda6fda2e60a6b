#include "mtproto/client_store.h"

#include <algorithm>
#include <cctype>

namespace mtproto {

namespace {

bool same_username(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // tolower is undefined for negative values other than EOF, hence the cast from
               // char.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string_view peer_kind_name(PeerKind kind) {
    switch (kind) {
        case PeerKind::user:
            return "user";
        case PeerKind::bot:
            return "bot";
        case PeerKind::chat:
            return "chat";
        case PeerKind::channel:
            return "channel";
        case PeerKind::supergroup:
            return "supergroup";
    }
    // Reached only by a value outside the enum.
    return "user";
}

std::optional<PeerKind> peer_kind_from_name(std::string_view name) {
    for (PeerKind k :
         {PeerKind::user, PeerKind::bot, PeerKind::chat, PeerKind::channel, PeerKind::supergroup}) {
        // Comparing with peer_kind_name keeps the spellings in one place. The match is
        // case-sensitive, and a new kind has to be added to the list above to be found.
        if (peer_kind_name(k) == name) return k;
    }
    return std::nullopt;
}

int peer_family(PeerKind kind) {
    switch (kind) {
        case PeerKind::user:
        case PeerKind::bot:
            return 0;
        case PeerKind::chat:
            return 1;
        case PeerKind::channel:
        case PeerKind::supergroup:
            return 2;
    }
    return 0;
}

PeerRecord merge_peer(const std::optional<PeerRecord>& stored, const PeerRecord& incoming) {
    if (!stored) return incoming;
    PeerRecord out = incoming;
    // Stored full with hash 77, incoming min with hash 5 and no username: the result keeps 77 and
    // the old username and still counts as full. A username the min object does carry is taken.
    if (incoming.min && !stored->min) {
        // A min object may lack the access hash or carry a context-bound one,
        // and it may omit the username; keep what the full object told us.
        out.access_hash = stored->access_hash;
        out.min = false;
        if (out.username.empty()) out.username = stored->username;
    } else if (incoming.min && incoming.access_hash == 0) {
        // Both records are min here, so a new hash wins unless it is 0.
        out.access_hash = stored->access_hash;
    }
    // A full incoming record replaces the stored one whole, so an empty username clears the old
    // one.
    return out;
}

StoredSession MemorySessionStore::load_session() {
    std::lock_guard lock(mutex_);
    return session_;
}

void MemorySessionStore::save_session(const StoredSession& session) {
    std::lock_guard lock(mutex_);
    session_ = session;
}

void MemorySessionStore::save_peers(const std::vector<PeerRecord>& peers) {
    std::lock_guard lock(mutex_);
    for (const auto& p : peers) {
        auto key = std::make_pair(peer_family(p.kind), p.id);
        // A username belongs to one peer: one seen to move is followed.
        if (!p.min && !p.username.empty()) {
            for (auto& [k, other] : peers_)
                if (k != key && same_username(other.username, p.username)) other.username.clear();
        }
        auto it = peers_.find(key);
        std::optional<PeerRecord> stored;
        if (it != peers_.end()) stored = it->second;
        peers_[key] = merge_peer(stored, p);
    }
}

std::optional<PeerRecord> MemorySessionStore::find_peer(PeerKind kind, std::int64_t id) {
    std::lock_guard lock(mutex_);
    auto it = peers_.find({peer_family(kind), id});
    if (it == peers_.end()) return std::nullopt;
    return it->second;
}

std::optional<PeerRecord> MemorySessionStore::find_peer_by_username(std::string_view username) {
    std::lock_guard lock(mutex_);
    // An empty name would otherwise match the first peer that has no username.
    if (username.empty()) return std::nullopt;
    for (const auto& [key, p] : peers_) {
        if (same_username(p.username, username)) return p;
    }
    return std::nullopt;
}

std::vector<DcAddress> MemorySessionStore::load_dc_addresses() {
    std::lock_guard lock(mutex_);
    return addresses_;
}

void MemorySessionStore::save_dc_addresses(const std::vector<DcAddress>& addresses) {
    std::lock_guard lock(mutex_);
    addresses_ = addresses;
}

AccountLimits MemorySessionStore::load_limits() {
    std::lock_guard lock(mutex_);
    return limits_;
}

void MemorySessionStore::save_limits(const AccountLimits& limits) {
    std::lock_guard lock(mutex_);
    limits_ = limits;
}

}  // namespace mtproto
