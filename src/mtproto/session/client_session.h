#pragma once
// The client end of an MTProto 2.0 session over one auth key, sans-IO.
//
//   ClientSession s({auth_key, salt, offset}, random);
//   RequestId id = s.send(encoded_query);             // queued (content-related)
//   for (auto& p : s.flush(now)) connection.send(p);  // queries, acks, pings; containers when several
//   bool ok = s.on_packet(received, now, events);     // checks, then events:
//     Result{request, body}       the rpc_result's object (gzip_packed already unpacked)
//     RpcError{request, code, message}
//     Failed{request, code}       the server refused the message for good (bad_msg_notification)
//     Update{body}                any other server message (updates), boxed
//     Pong{ping_id}, NewSession{} (updates may have been lost: fetch the difference)
//   After a reconnect call resend_unanswered(), then flush().
//
// Handled inside: msg_id/seq_no, msg_container, gzip_packed, msgs_ack (sent
// for every content-related server message), bad_server_salt (new salt,
// resend), bad_msg_notification (16/17: correct the clock and resend; 32/33:
// new session and resend; 20: resend; others fail the request),
// new_session_created (salt, resend what it may have lost), future_salts,
// msgs_state_req, msg_detailed_info.
//
// Checks on every server packet: auth_key_id, msg_key, lengths and padding,
// session_id, odd msg_id, duplicates and the replay window, the time window
// (300 s back, 30 s ahead) while the clock is sure, and containers (well
// formed, never nested).
//
// The clock: a stored offset is only a starting guess for stamping msg_ids.
// The time window applies once the clock is sure: after the first valid
// server packet on a connection (whose msg_id sets the offset) or a
// bad_msg_notification 16/17. A new connection makes it unsure again, so a
// stale stored offset or a system clock that stepped costs at most one
// reconnect, never every answer. A packet failing one is dropped and logged
// (never with key material), yields no event, and on_packet() returns false:
// the connection that carried it is not to be trusted. A duplicate is only
// ignored.
//
// Not thread-safe; one loop owns it. No exceptions on bad input.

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

using RequestId = std::uint64_t;

// A salt announced by future_salts, valid for [valid_since, valid_until)
// in server time (unix seconds).
struct FutureSalt {
    std::int32_t valid_since = 0;
    std::int32_t valid_until = 0;
    std::int64_t salt = 0;
    bool operator==(const FutureSalt&) const = default;
};

struct SessionKey {
    std::string auth_key;  // 256 bytes; a secret
    std::int64_t server_salt = 0;
    // Server time minus local time as stored last time, or nullopt; a guess
    // either way: the first valid server message sets it.
    std::optional<std::chrono::seconds> time_offset;
    // Salts kept from an earlier get_future_salts; the one valid at the time
    // of sending replaces server_salt.
    std::vector<FutureSalt> future_salts;
};

struct SessionEvent {
    enum class Kind { Result, RpcError, Failed, Update, Pong, NewSession };
    Kind kind = Kind::Update;
    RequestId request = 0;
    std::string body;          // Result: the result object; Update: the boxed message
    std::int32_t code = 0;     // RpcError: error_code; Failed: bad_msg_notification code
    std::string message;       // RpcError: error_message; Failed: why
    std::int64_t ping_id = 0;  // Pong
};

class ClientSession {
  public:
    // `random` must outlive the session.
    ClientSession(SessionKey key, crypto::Random& random);
    ClientSession(SessionKey key, wire::RandomFill random);

    // Queues a boxed API query (already wrapped in invokeWithLayer where needed).
    RequestId send(std::string query);
    RequestId ping(std::int64_t ping_id);
    // ping_delay_disconnect: the server closes the connection `delay` seconds
    // later unless another ping comes first.
    RequestId ping_delay_disconnect(std::int64_t ping_id, std::int32_t delay);
    RequestId get_future_salts(std::int32_t num);
    // The caller gave up on a request (time limit, cancellation); its answer,
    // if any, is acknowledged and dropped.
    void forget(RequestId id);

    std::vector<Packet> flush(TimePoint now);
    bool has_output() const { return !queue_.empty() || !acks_.empty() || !service_.empty(); }
    // False when the packet failed a check (see above).
    bool on_packet(std::span<const std::uint8_t> packet, TimePoint now, std::vector<SessionEvent>& events);

    // Queue every unanswered request again (new msg_ids) — after a reconnect.
    void resend_unanswered();
    // A new connection carries the session: unanswered requests go again and
    // the clock is unsure until the first valid packet on it.
    void connection_changed();
    // A fresh session_id and seq_no, keeping the key and salt; unanswered
    // requests are queued again.
    void new_session();

    std::int64_t session_id() const { return session_id_; }
    std::int64_t server_salt() const { return salt_; }
    // Announced salts not yet expired, oldest first.
    const std::vector<FutureSalt>& future_salts() const { return future_salts_; }
    // True when the announced salts run out within `margin` of now.
    bool needs_future_salts(TimePoint now, std::chrono::seconds margin) const;
    // The offset msg_ids are stamped with (a guess until clock_sure()).
    std::optional<std::chrono::seconds> time_offset() const;
    bool clock_sure() const { return clock_sure_; }
    std::size_t unanswered() const { return requests_.size(); }
    const std::string& auth_key_id() const { return key_id_; }  // 8 wire bytes

  private:
    struct Request {
        std::string body;
        bool content = true;
        bool keep = true;         // false: pointless after a reconnect (pings)
        std::int64_t msg_id = 0;  // last msg_id it went out with; 0 = not sent yet
    };
    struct Outgoing {
        std::int64_t msg_id;
        std::int32_t seq_no;
        std::string body;
    };

    void init(std::optional<std::chrono::seconds> time_offset);
    RequestId enqueue(std::string body, bool content, bool keep = true);
    void drop_unkept();
    Outgoing make_message(std::string body, bool content, TimePoint now);
    void process(std::int64_t msg_id, std::string_view body, TimePoint now,
                 std::vector<SessionEvent>& events);
    void on_rpc_result(std::string_view body, std::vector<SessionEvent>& events);
    void on_bad_msg(std::int64_t own_msg_id, std::string_view body, TimePoint now,
                    std::vector<SessionEvent>& events);
    void resend_sent_as(std::int64_t msg_id);
    std::optional<RequestId> request_of(std::int64_t msg_id) const;
    bool we_sent(std::int64_t msg_id) const;
    bool remember_received(std::int64_t msg_id);
    bool drop(const char* why, std::int64_t msg_id = 0);
    void pick_salt(TimePoint now);
    void sync_clock(std::int64_t server_msg_id, TimePoint now, const char* why);

    std::string auth_key_;
    std::string key_id_;
    std::int64_t salt_;
    std::unique_ptr<crypto::Random> own_random_;
    crypto::Random* random_;
    std::int64_t session_id_ = 0;
    std::int32_t content_sent_ = 0;
    MsgIdGenerator ids_;
    bool offset_known_ = false;  // guessed or learnt
    bool clock_sure_ = false;    // learnt on this connection: the time window applies

    RequestId next_request_ = 1;
    std::map<RequestId, Request> requests_;
    std::map<std::int64_t, RequestId> by_msg_id_;
    std::map<std::int64_t, std::vector<std::int64_t>> containers_;  // container → inner msg_ids
    std::deque<std::int64_t> sent_order_;                           // bounds the two maps above
    std::set<std::int64_t> sent_ids_;
    std::deque<RequestId> queue_;
    std::vector<std::int64_t> acks_;
    std::vector<std::string> service_;  // one-shot service messages (not content-related)
    std::set<std::int64_t> received_;
    std::vector<FutureSalt> future_salts_;  // sorted by valid_since
};

}  // namespace mtproto::session
