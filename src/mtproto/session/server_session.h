#pragma once
// The server end of MTProto 2.0 sessions over one auth key, for the sandbox,
// sans-IO. It makes the checks a Telegram DC makes on each client packet and
// answers the service messages itself; API queries come out for the caller to
// answer.
//
//   ServerSession s(auth_key, salt, random);
//   if (!s.on_packet(packet, now, queries)) -> not this key / forged: answer -404
//   for (auto& q : queries) s.reply(q.msg_id, encoded_result);   // or reply_error
//   for (auto& p : s.flush(now, q.session_id)) transport.send(p);
//
// Sessions: a key carries any number of them at once (one per connection of
// a client, say), each with its own msg_ids, seq_no, replay window and
// outgoing queue; a session_id not seen before creates one and gets
// new_session_created. The least recently used go when there are too many,
// as a DC forgets sessions. reply() goes to the session the query came in;
// push() and flush() without a session id mean the session of the latest
// packet.
//
// Per packet: msg_key and lengths; msg_id ≢ 0 mod 4 → bad_msg 18, older than
// 300 s → 16, more than 30 s ahead → 17, duplicate → ignored; a salt not
// good now → bad_server_salt; seq_no parity against the content → 34/35
// (msgs_ack may have either); a malformed container → 64. ping → pong,
// ping_delay_disconnect → pong and a disconnect delay for the connection
// (take_disconnect_delay), get_future_salts → future_salts, msgs_state_req →
// msgs_state_info, destroy_session → destroy_session_ok/none; msgs_ack and
// the other service messages are consumed.
//
// Salts belong to the key: the key's first packet replaces the handshake's
// salt with the server's own (new_session_created carries it), and the
// current one changes every 30 minutes of server time (to the salt announced
// for the new period, if any); the previous salt, and an announced salt after
// its period, stay good for another 1800 s.
//
// Not thread-safe; one loop owns it.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "mtproto/auth/wire_crypto.h"
#include "mtproto/session/msg_id.h"
#include "mtproto/session/packet.h"

namespace mtproto::session {

struct ServerQuery {
    std::int64_t msg_id = 0;  // answer with reply(msg_id, ...)
    std::string body;         // boxed query, gzip_packed unpacked
    std::int64_t session_id = 0;
};

class ServerSession {
  public:
    // `random` must outlive the session.
    ServerSession(std::string auth_key, std::int64_t salt, crypto::Random& random);
    ServerSession(std::string auth_key, std::int64_t salt, wire::RandomFill random);
    ~ServerSession();

    // False if the packet is not a valid message under this key.
    bool on_packet(std::span<const std::uint8_t> packet, TimePoint now, std::vector<ServerQuery>& queries);

    // rpc_result carrying `result` (a boxed object); gzip_packed when `pack`.
    void reply(std::int64_t req_msg_id, std::string result, bool pack = false);
    void reply_error(std::int64_t req_msg_id, std::int32_t code, const std::string& message);
    // A server-initiated content message (an update).
    void push(std::string body);
    void push(std::int64_t session_id, std::string body);
    std::vector<Packet> flush(TimePoint now);
    std::vector<Packet> flush(TimePoint now, std::int64_t session_id);

    // The delay of a ping_delay_disconnect in the packets since the last
    // call: the connection that carried it is to be closed that long after,
    // unless another one comes.
    std::optional<std::chrono::seconds> take_disconnect_delay();

    // A new current salt at once; no other is accepted any more (a server
    // that lost its salts).
    void set_salt(std::int64_t salt);
    std::int64_t salt() const { return salt_; }
    // Client messages refused with bad_server_salt so far.
    int salt_bounces() const { return salt_bounces_; }
    // Forget the session of the latest packet, as a DC may at any time (its
    // next packet gets new_session_created).
    void forget_session();
    // The session of the latest packet.
    std::optional<std::int64_t> session_id() const { return latest_; }
    std::size_t sessions() const { return sessions_.size(); }
    // Client msg_ids acknowledged by the client's msgs_ack of our messages.
    const std::set<std::int64_t>& acked_by_client() const { return acked_; }

  private:
    struct Session;
    struct Announced {
        std::int64_t valid_since;
        std::int64_t valid_until;
        std::int64_t salt;
    };
    void handle(Session& s, std::int64_t msg_id, std::int32_t seq_no, std::string_view body, TimePoint now,
                std::vector<ServerQuery>& queries, bool inner);
    void bad_msg(Session& s, std::int64_t msg_id, std::int32_t seq_no, std::int32_t code);
    Session& session_for(std::int64_t session_id, std::int64_t first_msg_id);
    Session* find(std::int64_t session_id);
    void advance_salt(std::int64_t secs);
    bool salt_good(std::int64_t salt, std::int64_t secs) const;
    std::int64_t announced_salt(std::int64_t valid_since);

    std::string auth_key_;
    std::string key_id_;
    std::unique_ptr<crypto::Random> own_random_;
    crypto::Random* random_;
    std::map<std::int64_t, std::unique_ptr<Session>> sessions_;
    std::optional<std::int64_t> latest_;
    std::uint64_t use_counter_ = 0;
    std::map<std::int64_t, std::int64_t> query_session_;  // query msg_id -> its session, until answered
    std::set<std::int64_t> acked_;
    std::optional<std::chrono::seconds> disconnect_delay_;

    std::int64_t salt_;
    std::int64_t salt_until_ = 0;  // server unix time the current salt's period ends; 0: not started
    std::int64_t previous_salt_ = 0;
    std::int64_t previous_until_ = 0;
    std::vector<Announced> announced_;  // salts handed out by get_future_salts, by valid_since
    int salt_bounces_ = 0;
};

}  // namespace mtproto::session
