#pragma once
// Creating an authorization key (Telegram's "Creating an Authorization Key"),
// both ends, sans-IO: packets (unencrypted MTProto messages, without transport
// framing) and the time go in, packets and the key come out.
//
// Client:
//   ClientHandshake h({.dc_id = 2, .keys = {key}}, crypto::system_random());
//   send(h.start(now));
//   while (!h.done()) if (auto p = h.on_packet(received, now)) send(*p);
//   AuthKeyData key = h.result();   // auth key, its id, first salt, clock offset
//
// Server (the sandbox): ServerHandshake answers each client packet with a
// packet, or with a transport error code (-404 for a bad step, after which
// every further packet also gets -404; -444 for a wrong DC id).
//
// Errors (client): every check the protocol demands is made; a failed one
// throws mtproto::ProtocolError and the handshake object is dead (start a new
// one on a new connection). A transport error from the server (-404) means
// the same. Not thread-safe.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mtproto/auth/wire_crypto.h"
#include "mtproto/crypto/bytes.h"
#include "mtproto/crypto/kdf.h"
#include "mtproto/session/msg_id.h"
#include "mtproto/session/packet.h"

namespace mtproto::auth {

using session::TimePoint;
using Bytes = crypto::Bytes;

struct AuthKeyData {
    Bytes auth_key;     // 256 bytes; a secret, never log it
    Bytes auth_key_id;  // 8 bytes as on the wire
    std::int64_t server_salt = 0;
    // Server time minus local time, learnt from server_DH_inner_data.
    std::chrono::seconds time_offset{0};
    std::int32_t expires_in = 0;  // 0: a permanent key
};

// Unencrypted message: auth_key_id = 0, msg_id, length, body.
Bytes unencrypted_message(std::int64_t msg_id, std::string_view body);
struct PlainMessage {
    std::int64_t msg_id = 0;
    std::string_view body;
};
// Throws ProtocolError unless `packet` is a well-formed unencrypted message.
PlainMessage parse_unencrypted(std::string_view packet);

struct ClientHandshakeOptions {
    // Goes into p_q_inner_data_dc: DC id, +10000 on test servers, negative for media.
    std::int32_t dc_id = 0;
    std::vector<wire::RsaPublicKey> keys;
};

class ClientHandshake {
  public:
    // `random` must outlive the handshake.
    ClientHandshake(ClientHandshakeOptions options, crypto::Random& random);
    ClientHandshake(ClientHandshakeOptions options, wire::RandomFill random);

    Packet start(TimePoint now);
    // The next packet to send, or nullopt once done() (or on a packet that
    // needs no answer).
    std::optional<Packet> on_packet(std::span<const std::uint8_t> packet, TimePoint now);
    bool done() const { return state_ == State::Done; }
    const AuthKeyData& result() const;

  private:
    enum class State { Idle, WaitResPq, WaitDhParams, WaitDhGen, Done, Failed };
    Packet on_res_pq(std::string_view body, TimePoint now);
    Packet on_dh_params(std::string_view body, TimePoint now);
    std::optional<Packet> on_dh_gen(std::string_view body, TimePoint now);
    Packet client_dh_params(TimePoint now);
    Packet message(std::string_view body, TimePoint now);

    ClientHandshakeOptions options_;
    std::unique_ptr<crypto::Random> own_random_;
    crypto::Random* random_;
    session::MsgIdGenerator ids_;
    State state_ = State::Idle;
    Bytes nonce_, server_nonce_, new_nonce_;
    crypto::AesKeyIv tmp_{};
    int g_ = 0;
    Bytes dh_prime_, g_a_;
    std::int64_t retry_id_ = 0;
    int retries_ = 0;
    AuthKeyData result_;
};

struct ServerHandshakeOptions {
    const wire::RsaPrivateKey* key = nullptr;  // not owned; outlives the handshake
    std::int32_t dc_id = 1;                    // this DC; the client may also send -dc_id
    bool test_mode = false;                    // expect dc_id + 10000
    // Telegram's 2048-bit group with g = 3 when empty.
    Bytes dh_prime;
    int g = 3;
    // True if an auth key with this id already exists (the client must retry).
    std::function<bool(const Bytes& auth_key_id)> key_id_taken;
};

class ServerHandshake {
  public:
    ServerHandshake(ServerHandshakeOptions options, crypto::Random& random);
    ServerHandshake(ServerHandshakeOptions options, wire::RandomFill random);

    struct Reply {
        std::optional<Packet> packet;
        std::int32_t transport_error = 0;  // nonzero: send this code instead
    };
    Reply on_packet(std::span<const std::uint8_t> packet, TimePoint now);
    bool done() const { return state_ == State::Done; }
    const AuthKeyData& result() const;

  private:
    enum class State { Idle, SentResPq, SentDhParams, Done, Dead };
    void check_options();
    Packet on_req_pq(std::string_view body, TimePoint now);
    Packet on_req_dh(std::string_view body, TimePoint now);
    Packet on_set_client_dh(std::string_view body, TimePoint now);
    Packet message(std::string_view body, TimePoint now);

    ServerHandshakeOptions options_;
    std::unique_ptr<crypto::Random> own_random_;
    crypto::Random* random_;
    session::MsgIdGenerator ids_;
    State state_ = State::Idle;
    Bytes nonce_, server_nonce_, new_nonce_;
    std::uint64_t pq_ = 0, p_ = 0, q_ = 0;
    crypto::AesKeyIv tmp_{};
    Bytes a_;
    Bytes last_req_dh_;
    Packet last_dh_reply_;
    std::int64_t expected_retry_id_ = 0;
    std::int32_t expires_in_ = 0;
    AuthKeyData result_;
};

}  // namespace mtproto::auth
