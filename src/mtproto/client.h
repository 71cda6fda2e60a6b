// The Telegram client: one account, its session store, a connection per DC it
// talks to, and `co_await client.invoke(request)` on top.
//
//   mtproto::Client client(io.get_executor(), options, store, Endpoints::from_environment());
//   co_await client.connect();                       // home DC, auth key if none
//   tl::Value r = co_await client.invoke(request);   // decoded reply
//   co_await client.stop();
//
// What invoke does for the caller: creates the auth key of a DC on first use
// (and stores it), wraps the first call of each connection in
// invokeWithLayer(223, initConnection(...)), follows PHONE_MIGRATE_X /
// USER_MIGRATE_X / NETWORK_MIGRATE_X to DC X (exporting the authorization for
// a signed-in account), reconnects after a dropped or silently dead
// connection and resends what was not answered, records the signed-in user
// from auth.authorization (and forgets it on AUTH_KEY_UNREGISTERED from the
// home DC), keeps each DC's salts and clock offset with its key, and saves the
// peers of every reply with their access hashes.
//
// What it leaves to the caller: FLOOD_WAIT_X comes back as RpcError with
// wait_seconds() = X; the client never sleeps on it. It remembers it though
// (flood_memory.h, kept in the session store): until the wait has run out, a
// call of that method is not sent and fails at once with FLOOD_WAIT_<what is
// left>, in this process and the next; after a short wait every call of the
// method is preceded by a pause that shrinks back slowly.
//
// Errors: RpcError (Telegram's name, code, wait seconds), TimeoutError when
// the call's limit runs out (connecting and resending count against it),
// CancelledError when the awaiting task is cancelled, ProtocolError /
// TransportError when a DC misbehaves.
//
// Threads: everything runs on the executor's loop; no method may be called
// from another thread. The raw-update handler runs on that loop too.
// Lifetime: stop() cancels every task the client started; destroying a
// client that was not stopped closes its sockets at once.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mtproto/client_caller.h"
#include "mtproto/client_store.h"
#include "mtproto/flood_memory.h"
#include "mtproto/net/connection.h"
#include "mtproto/net/endpoints.h"
#include "mtproto/tl/value.h"

namespace mtproto {

namespace net {
class DcLink;
}

struct ClientOptions {
    int api_id = 0;
    std::string api_hash;
    std::string device_model = "Desktop";
    std::string system_version = "Linux";
    std::string app_version = "0.1.0";
    std::string system_lang_code = "ru";
    std::string lang_code = "ru";

    net::ConnectionOptions transport;
    // DC of a session that has none stored yet.
    int default_dc = 2;
    // Default time limit of one call, connecting and resending included.
    std::chrono::milliseconds call_limit{std::chrono::seconds(30)};
    // Time limit of the TCP connect plus the auth key exchange.
    std::chrono::milliseconds connect_limit{std::chrono::seconds(15)};
    // Pings go out this often, each asking the server to close the connection
    // 15 s after the next one is due.
    std::chrono::milliseconds ping_interval{std::chrono::seconds(60)};
    // No pong within this time after a ping: the connection is taken for dead.
    std::chrono::milliseconds pong_limit{std::chrono::seconds(15)};
    // The wall clock messages are stamped with; empty: the system's. Tests
    // step it.
    std::function<std::chrono::system_clock::time_point()> wall_clock;
};

class Client final : public ApiCaller {
  public:
    using UpdateHandler = std::function<void(const tl::Object& update)>;

    Client(asio::any_io_executor executor, ClientOptions options, std::shared_ptr<SessionStore> store,
           net::Endpoints endpoints);
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Connects the home DC (creating its auth key when the session has none)
    // and initialises the connection with help.getConfig.
    asio::awaitable<void> connect();
    asio::awaitable<tl::Value> invoke(tl::Object request,
                                      std::optional<std::chrono::milliseconds> limit = std::nullopt) override;
    asio::awaitable<tl::HotReply> invoke_hot(
        tl::Object request, std::optional<std::chrono::milliseconds> limit = std::nullopt) override;
    SessionStore& peers() override { return *store_; }
    // Cancels everything and closes every connection.
    asio::awaitable<void> stop();

    bool signed_in() const { return session_.user_id.has_value(); }
    std::optional<std::int64_t> user_id() const { return session_.user_id; }
    int home_dc() const { return session_.home_dc; }
    // Raw updates: every server message that is not an answer (updateShort,
    // updates, updatesTooLong, ...), decoded.
    void on_update(UpdateHandler handler) { update_handler_ = std::move(handler); }
    // Told of every FLOOD_WAIT a call met (not of those remembered), after
    // it is stored; runs on the client's loop and must not throw.
    void on_flood(std::function<void(const FloodNotice&)> handler) { flood_handler_ = std::move(handler); }
    const AccountLimits& limits() const { return flood_.limits(); }
    // Calls sent so far, by method (a run measures what it asked of Telegram).
    std::map<std::string, std::int64_t> calls_sent() const;

  private:
    net::DcLink& link(int dc);
    asio::awaitable<tl::Value> invoke_on(int dc, const tl::Object& request,
                                         std::chrono::steady_clock::time_point deadline);
    // The flood memory, the call and the moves between DCs: the reply's bytes.
    asio::awaitable<std::string> call(const tl::Object& request,
                                      std::optional<std::chrono::milliseconds> limit);
    asio::awaitable<void> move_home(int new_dc, std::chrono::steady_clock::time_point deadline);
    void remember_reply(const tl::Value& reply);
    void remember_peers(const std::vector<PeerRecord>& peers);
    void save_session();

    asio::any_io_executor executor_;
    ClientOptions options_;
    std::shared_ptr<SessionStore> store_;
    net::Endpoints endpoints_;
    StoredSession session_;
    std::map<int, std::shared_ptr<net::DcLink>> links_;
    UpdateHandler update_handler_;
    FloodGuard flood_;
    std::function<void(const FloodNotice&)> flood_handler_;
    bool stopped_ = false;
    mutable std::mutex calls_mutex_;
    std::map<std::string, std::int64_t> calls_sent_;
};

}  // namespace mtproto
