#pragma once
// The server end of MTProto 2.0 sessions over one auth key, for the sandbox,
// sans-IO. It makes the checks a Telegram DC makes on each client packet and
// answers the service messages itself; API queries come out for the caller to
// answer.
//
//   ServerSession s(auth_key, salt, random);
//   if (!s.on_packet(packet, now, queries)) -> not this key / forged: answer -404
//   for (auto& q : queries) s.reply(q.msg_id, encoded_result);   // or reply_error
//   for (auto& p : s.flush(now)) transport.send(p);
//
// Per packet: msg_key and lengths; a new session_id creates the session state
// and sends new_session_created; msg_id ≢ 0 mod 4 → bad_msg 18, older than
// 300 s → 16, more than 30 s ahead → 17, duplicate → ignored; an unknown salt →
// bad_server_salt (a salt it announced through future_salts is good in its
// time); seq_no parity against the content → 34/35 (msgs_ack may have
// either); a malformed
// container → 64. ping → pong, get_future_salts → future_salts, msgs_ack and
// other service messages are consumed.
//
// Not thread-safe; one connection's loop owns it.

#include <chrono>
#include <cstdint>
#include <deque>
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
};

class ServerSession {
  public:
    // `random` must outlive the session.
    ServerSession(std::string auth_key, std::int64_t salt, crypto::Random& random);
    ServerSession(std::string auth_key, std::int64_t salt, wire::RandomFill random);

    // False if the packet is not a valid message under this key.
    bool on_packet(std::span<const std::uint8_t> packet, TimePoint now, std::vector<ServerQuery>& queries);

    // rpc_result carrying `result` (a boxed object); gzip_packed when `pack`.
    void reply(std::int64_t req_msg_id, std::string result, bool pack = false);
    void reply_error(std::int64_t req_msg_id, std::int32_t code, const std::string& message);
    // A server-initiated content message (an update).
    void push(std::string body);
    std::vector<Packet> flush(TimePoint now);

    // A new current salt; the previous one stops being accepted.
    void set_salt(std::int64_t salt);
    std::int64_t salt() const { return salt_; }
    // Client messages refused with bad_server_salt so far.
    int salt_bounces() const { return salt_bounces_; }
    // Forget the session, as a DC may at any time (the next packet gets
    // new_session_created).
    void forget_session() { session_id_.reset(); }
    std::optional<std::int64_t> session_id() const { return session_id_; }
    // Client msg_ids acknowledged by the client's msgs_ack of our messages.
    const std::set<std::int64_t>& acked_by_client() const { return acked_; }

  private:
    struct Out {
        std::string body;
        bool content;
        bool answer;
    };
    void handle(std::int64_t msg_id, std::int32_t seq_no, std::string_view body, TimePoint now,
                std::vector<ServerQuery>& queries, bool inner);
    void bad_msg(std::int64_t msg_id, std::int32_t seq_no, std::int32_t code);

    std::string auth_key_;
    std::string key_id_;
    std::int64_t salt_;
    std::unique_ptr<crypto::Random> own_random_;
    crypto::Random* random_;
    std::optional<std::int64_t> session_id_;
    std::int32_t content_sent_ = 0;
    MsgIdGenerator ids_;
    std::set<std::int64_t> seen_;
    std::deque<Out> out_;
    std::set<std::int64_t> acked_;
    struct Announced {
        std::int64_t valid_since;
        std::int64_t valid_until;
        std::int64_t salt;
    };
    std::vector<Announced> announced_;  // salts handed out by get_future_salts
    int salt_bounces_ = 0;
};

}  // namespace mtproto::session
