// A loopback Telegram: one MTProto server per DC on 127.0.0.1 (free ports),
// all DCs on one io_context thread, an RSA key generated at start, the HTTP
// control port on its own thread, answers from a World.
//
//   sandbox::Sandbox sb(World::load_file("world.json"), 2);
//   sb.start();                       // returns once every port listens
//   sb.dc_addresses();                // [{1, "127.0.0.1", p1}, {2, ...}]
//   sb.public_key_pem();              // what clients must trust
//   sb.stop();                        // closes everything, joins threads
//
// Every connection accepts any of the four transports (detected from its
// first bytes), runs the server end of the auth-key exchange, then the
// encrypted session: new_session_created, acks, containers, gzip_packed,
// salts, pings, msg_id and seq_no checks, rpc_result / rpc_error.
//
// Thread safety: start/stop from one thread; faults() may be used from any.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "faults.h"
#include "mtproto/client_store.h"
#include "mtproto/tl/value.h"
#include "world.h"

namespace sandbox {

class Sandbox {
  public:
    Sandbox(World world, int dc_count);
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    // Before start(): also listen as an MTProxy that takes obfuscated
    // connections made with `secret` (16 bytes) and serves the DC named in
    // their header; with a `tls_domain`, only behind the fake-TLS greeting
    // for that domain.
    void enable_mtproxy(std::vector<std::uint8_t> secret, std::string tls_domain = {});
    int mtproxy_port() const;  // 0 when not enabled

    // Throws std::runtime_error when a port cannot be bound.
    void start();
    void stop();

    std::vector<mtproto::DcAddress> dc_addresses() const;
    std::string public_key_pem() const;
    int control_port() const;
    FaultBoard& faults();
    // Sends `update` (a boxed Updates object) to every connection of DC `dc`
    // that has an encrypted session, as a server-initiated message; returns
    // how many got it. Safe from any thread but the sandbox's own.
    std::size_t push_update(int dc, const mtproto::tl::Object& update);
    // Private messages from `from_id` to the account `user_id` (both world
    // users), each with the next pts of the account: every connection signed
    // in as the account gets them pushed as `updates`, or with `too_long`
    // only updatesTooLong, after which updates.getDifference hands them out.
    // Returns how many connections got the push; throws mtproto::RpcError
    // USER_ID_INVALID. Any thread but the sandbox's own.
    std::size_t deliver_messages(std::int64_t user_id, std::int64_t from_id,
                                 const std::vector<std::string>& texts, bool too_long);
    // The phone side of a QR login: `user_id` accepts the login token (raw
    // bytes), and the sessions of the key that exported it get
    // updateLoginToken. Returns how many connections got it; throws
    // mtproto::RpcError (AUTH_TOKEN_INVALID, AUTH_TOKEN_EXPIRED,
    // AUTH_TOKEN_ALREADY_ACCEPTED, USER_ID_INVALID). Any thread but the
    // sandbox's own.
    std::size_t scan_login_token(const std::string& token, std::int64_t user_id);

    // The ready file's text: {"dcs": [{"id", "host", "port"}],
    // "rsa_public_key": path, "control_port"} and "mtproxy_port" when enabled.
    std::string ready_text(const std::string& public_key_path) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sandbox
