// The sandbox's encrypted side: the auth keys each DC has issued, one server
// session per key, and the step that turns one client packet into answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api.h"
#include "mtproto/auth/handshake.h"
#include "mtproto/session/server_session.h"

namespace sandbox {

// A key's authorization (`state`) is shared by all its sessions; `session`
// keeps each session's own state.
struct ServerKey {
    mtproto::auth::AuthKeyData data;
    KeyState state;
    std::unique_ptr<mtproto::session::ServerSession> session;
};

// Keys are per DC, as on Telegram: a key made on DC 2 is unknown on DC 1.
class KeyTable {
  public:
    ServerKey* find(int dc, const std::string& auth_key_id);
    ServerKey& add(int dc, const mtproto::auth::AuthKeyData& data, const mtproto::wire::RandomFill& random);

  private:
    std::map<std::pair<int, std::string>, ServerKey> keys_;
};

struct PacketOutcome {
    std::vector<std::vector<std::uint8_t>> packets;
    std::int32_t transport_error = 0;  // nonzero: answer this code and close
    bool drop = false;                 // close after sending `packets`
    bool silent = false;               // ignore the connection from now on, keep it open
    int salt_bounces = 0;              // messages refused with bad_server_salt
    std::int64_t session_id = 0;       // the session the packet belongs to
    // A ping_delay_disconnect came: close the connection this long after it
    // unless another one comes.
    std::optional<std::chrono::seconds> disconnect_delay;
};

// One encrypted client packet on DC `dc`: checks, service messages, API
// calls through `api`, and the packets to send back.
PacketOutcome handle_encrypted(int dc, KeyTable& keys, Api& api, std::span<const std::uint8_t> packet);

}  // namespace sandbox
