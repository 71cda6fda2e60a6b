// `{name}.session`: the client's SessionStore on one SQLite file.
//
// Tables:
//   sessions(dc_id, api_id, test_mode, auth_key, date, user_id, is_bot)
//       one row: the home DC and its key; user_id is non-null once signed in,
//       so other programs can tell a signed-in session offline.
//   auth_keys(dc_id, auth_key)       keys of the other DCs the client visited
//   peers(family, id, access_hash, kind, username, min)
//   dc_addresses(dc_id, host, port)
//   server_state(dc_id, server_salt, time_offset)   per DC with a key: the
//       salt in use and the clock offset, so a start is not bounced
//   future_salts(dc_id, valid_since, valid_until, salt)
//   account_limits(name, value)   name "flood": the account's flood memory,
//       resolution count and post-search quota as JSON (flood_memory.h)
//   version(number)
// A file written before server_state existed loads without salts and gains
// the tables when opened.
//
// Every operation opens its own short connection with a busy timeout and
// writes inside one transaction, so a crash never leaves half a session and
// a second process reading the file waits instead of failing. The file (and
// SQLite's journal, which inherits its mode) is owner-only on POSIX.
//
// Peers are the exception: nearly every reply names some, and a transaction
// with its fsyncs per reply cost more than the rest of a run. They gather in
// memory (lookups see them at once) and are written in one transaction at
// most every PEER_FLUSH_INTERVAL, on flush_peers() and on destruction. A
// crash loses at most the last batch, which the next replies teach again.
// Lookups and batches share one connection kept open between calls (closed
// by flush_peers(), which the client calls when its session ends).
//
// Opening a path that does not exist creates an empty, unsigned session.
// Failures throw SessionFileError with SQLite's message; the auth key never
// appears in one.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "mtproto/client_store.h"

namespace mtproto {

class SessionFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class SessionFile final : public SessionStore {
  public:
    // Long enough that a run's stream of replies costs a handful of writes,
    // short enough that a crash loses little.
    static constexpr std::chrono::seconds PEER_FLUSH_INTERVAL{5};

    // Creates the file and its tables when missing; throws SessionFileError.
    explicit SessionFile(std::filesystem::path path);
    // Writes the peers still pending; a failure is logged, never thrown.
    ~SessionFile() override;
    SessionFile(const SessionFile&) = delete;
    SessionFile& operator=(const SessionFile&) = delete;

    const std::filesystem::path& path() const { return path_; }

    StoredSession load_session() override;
    void save_session(const StoredSession& session) override;
    void save_peers(const std::vector<PeerRecord>& peers) override;
    std::optional<PeerRecord> find_peer(PeerKind kind, std::int64_t id) override;
    std::optional<PeerRecord> find_peer_by_username(std::string_view username) override;
    std::vector<DcAddress> load_dc_addresses() override;
    void save_dc_addresses(const std::vector<DcAddress>& addresses) override;
    // Writes the pending peers now and closes the kept connection.
    void flush_peers() override;
    AccountLimits load_limits() override;
    void save_limits(const AccountLimits& limits) override;

  private:
    struct Connection;
    using Key = std::pair<int, std::int64_t>;
    Connection& connection();
    std::optional<PeerRecord> stored_peer(const Key& key);
    void write_pending();

    std::filesystem::path path_;
    std::mutex mutex_;
    std::unique_ptr<Connection> connection_;
    // Merged with what the file held when first seen, so a batch replaces rows whole.
    std::map<Key, PeerRecord> pending_;
    std::chrono::steady_clock::time_point last_flush_;
};

// "{dir}/{name}.session".
std::filesystem::path session_file_path(const std::filesystem::path& dir, std::string_view name);

}  // namespace mtproto
