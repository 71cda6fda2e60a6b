// What the client keeps between runs: the auth keys per data centre, the
// signed-in user, the peers it has seen (with their access hashes) and the DC
// addresses learnt from help.getConfig.
//
// The client talks to this interface only, so the core library needs no
// database; mtproto/session_file implements it on SQLite, MemorySessionStore
// serves tests and throw-away connections.
//
// Thread safety: an implementation is called from the client's loop only; the
// SQLite one may also be read concurrently from other processes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mtproto/flood_memory.h"

namespace mtproto {

enum class PeerKind { user, bot, chat, channel, supergroup };

std::string_view peer_kind_name(PeerKind kind);
std::optional<PeerKind> peer_kind_from_name(std::string_view name);
// Users and bots share one id space, basic groups another, channels and
// supergroups a third; the store keys peers by (family, id).
int peer_family(PeerKind kind);

struct PeerRecord {
    std::int64_t id = 0;
    std::int64_t access_hash = 0;
    PeerKind kind = PeerKind::user;
    std::string username;  // without "@", as Telegram spells it; empty when none
    // A `min` object's access hash is only usable in the context it was seen
    // in, so it never replaces a stored one.
    bool min = false;
};

struct DcAddress {
    int dc_id = 0;
    std::string host;
    std::uint16_t port = 0;
};

// What a DC told us about its session, kept so that the first request after
// a start is not bounced for a stale salt: the current salt, the clock offset
// (server time minus ours) and the salts announced for later.
struct ServerSaltRecord {
    std::int32_t valid_since = 0;  // server unix time
    std::int32_t valid_until = 0;
    std::int64_t salt = 0;
    bool operator==(const ServerSaltRecord&) const = default;
};

struct DcServerState {
    std::int64_t server_salt = 0;
    std::optional<std::int64_t> time_offset;  // seconds
    std::vector<ServerSaltRecord> future_salts;
    bool operator==(const DcServerState&) const = default;
};

struct StoredSession {
    int home_dc = 0;  // 0: nothing stored yet
    int api_id = 0;
    bool test_mode = false;
    std::int64_t date = 0;  // unix time of the last change
    std::optional<std::int64_t> user_id;
    bool is_bot = false;
    std::map<int, std::vector<std::uint8_t>> auth_keys;  // DC id -> 256-byte key
    std::map<int, DcServerState> server_state;           // DC id -> salts and clock; only with a key

    bool signed_in() const { return user_id.has_value(); }
};

class SessionStore {
  public:
    virtual ~SessionStore() = default;

    virtual StoredSession load_session() = 0;
    // Replaces everything of the session record at once.
    virtual void save_session(const StoredSession& session) = 0;

    // Inserts or updates peers under the min rule of PeerRecord.
    virtual void save_peers(const std::vector<PeerRecord>& peers) = 0;
    virtual std::optional<PeerRecord> find_peer(PeerKind kind, std::int64_t id) = 0;
    // Case-insensitive on ASCII letters, as Telegram usernames are.
    virtual std::optional<PeerRecord> find_peer_by_username(std::string_view username) = 0;
    // A store that writes peers in batches writes what it holds now; throws
    // on a failed write. The client calls it when its session ends.
    virtual void flush_peers() {}

    virtual std::vector<DcAddress> load_dc_addresses() = 0;
    virtual void save_dc_addresses(const std::vector<DcAddress>& addresses) = 0;

    // What the account learnt about Telegram's limits (flood_memory.h);
    // nothing learnt yet reads as an empty record.
    virtual AccountLimits load_limits() = 0;
    virtual void save_limits(const AccountLimits& limits) = 0;
};

// Merges `incoming` into `stored` (same family and id) under the min rule.
PeerRecord merge_peer(const std::optional<PeerRecord>& stored, const PeerRecord& incoming);

class MemorySessionStore final : public SessionStore {
  public:
    StoredSession load_session() override;
    void save_session(const StoredSession& session) override;
    void save_peers(const std::vector<PeerRecord>& peers) override;
    std::optional<PeerRecord> find_peer(PeerKind kind, std::int64_t id) override;
    std::optional<PeerRecord> find_peer_by_username(std::string_view username) override;
    std::vector<DcAddress> load_dc_addresses() override;
    void save_dc_addresses(const std::vector<DcAddress>& addresses) override;
    AccountLimits load_limits() override;
    void save_limits(const AccountLimits& limits) override;

  private:
    std::mutex mutex_;
    StoredSession session_;
    AccountLimits limits_;
    std::map<std::pair<int, std::int64_t>, PeerRecord> peers_;
    std::vector<DcAddress> addresses_;
};

}  // namespace mtproto
