// One DC as the client sees it: the auth key, the MTProto session on it, and
// the TCP connection that carries it, kept up by a supervising task.
//
// States (run()):
//   idle -> connecting -> [exchanging key] -> ready -> (connection lost) -> backoff -> connecting ...
//   connecting/exchanging key: connect() then, without a key, the auth key
//       exchange (exchange_key()); a new key is reported through on_new_key.
//       A failed read ends the attempt at once; connect_limit bounds it.
//   ready: read_loop() feeds packets to the session and hands out events;
//       the writer task flushes the session whenever it is woken; every
//       ping_interval from the previous ping a ping_delay_disconnect goes out
//       (PingPlan), and a connection whose ping brings no pong within
//       pong_limit is closed.
//   connection lost (also: a packet failed a check, no pong): the session
//       stays; on the next connection every request still unanswered is
//       resent and the clock is learnt again from its first valid packet
//       (ClientSession::connection_changed), so a clock that stepped costs
//       one reconnect. The backoff grows until a
//       connection brings a valid packet.
//   key refused (-404 on an encrypted packet): the first one only makes the
//       key suspect and the link reconnects; a second -404 before any valid
//       packet on the new connection confirms it: the key and session are
//       dropped, their callers fail with TransportError, on_key_dropped fires,
//       and the next connection exchanges a new key.
//   initConnection: calls are wrapped (wrap_first) until a wrapped one is
//       answered; CONNECTION_NOT_INITED sends the call again, wrapped.
// Invariants: at most one connection at a time; a request's caller always
// resumes exactly once — with its answer, an error, its time limit, or
// cancellation.
//
// Not thread-safe: lives on the client's loop. Owned through shared_ptr by the
// client and by its own tasks, so a task never outlives the state it uses.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mtproto/client_store.h"
#include "mtproto/net/connection.h"
#include "mtproto/net/endpoints.h"
#include "mtproto/net/ping_plan.h"
#include "mtproto/tl/value.h"

namespace mtproto::session {
class ClientSession;
struct SessionEvent;
}  // namespace mtproto::session

namespace mtproto::net {

struct DcLinkConfig {
    int dc_id = 0;
    DcAddress address;
    std::vector<RsaPublicKey> rsa_keys;
    ConnectionOptions transport;
    std::chrono::milliseconds connect_limit{15000};
    std::chrono::milliseconds ping_interval{60000};
    // A connection whose ping brings no pong in this time is taken for dead.
    std::chrono::milliseconds pong_limit{15000};
    // The wall clock messages are stamped with; empty: the system's.
    std::function<std::chrono::system_clock::time_point()> wall_clock;
    // Salts and clock stored with the key passed to the constructor.
    DcServerState server_state;
    // Called when the salt, the clock offset or the announced salts change.
    std::function<void(const DcServerState&)> on_server_state;
    // Wraps the first query of a session (invokeWithLayer + initConnection).
    std::function<tl::Object(tl::Object)> wrap_first;
    std::function<void(const std::string& auth_key)> on_new_key;
    std::function<void()> on_key_dropped;
    std::function<void(const std::string& body)> on_update;
};

class DcLink : public std::enable_shared_from_this<DcLink> {
  public:
    using Deadline = std::chrono::steady_clock::time_point;

    DcLink(asio::any_io_executor executor, DcLinkConfig config, std::optional<std::string> auth_key);
    ~DcLink();

    // Sends `request` and returns the serialized result. Throws RpcError,
    // TimeoutError at `deadline`, CancelledError, TransportError (key
    // refused), ProtocolError (the server refused the message for good).
    asio::awaitable<std::string> call(tl::Object request, Deadline deadline);
    // Resolves once the link is ready (key and connection), or throws as call().
    asio::awaitable<void> wait_ready(Deadline deadline);
    void stop();

    int dc_id() const { return config_.dc_id; }
    bool ready() const { return ready_; }

  private:
    struct Pending;
    struct Waiter;

    void start();
    asio::awaitable<void> run();
    asio::awaitable<void> exchange_key(Connection& conn);
    asio::awaitable<void> read_loop(std::shared_ptr<Connection> conn);
    asio::awaitable<void> write_loop();
    asio::awaitable<void> ping_loop();
    void dispatch(session::SessionEvent& event);
    void drop_key(const char* why);
    void report_state();
    void make_session();
    void wake_writer();
    void notify_state();
    void fail_pending(std::exception_ptr error);
    std::chrono::system_clock::time_point wall_now() const;

    asio::any_io_executor executor_;
    DcLinkConfig config_;
    std::optional<std::string> auth_key_;
    std::int64_t first_salt_ = 0;
    std::optional<std::chrono::seconds> time_offset_;
    std::unique_ptr<session::ClientSession> session_;
    bool session_inited_ = false;
    std::shared_ptr<Connection> conn_;
    bool ready_ = false;
    bool started_ = false;
    bool stopped_ = false;
    std::exception_ptr last_error_;
    bool key_suspect_ = false;  // one -404 seen; the next connection decides
    bool proved_ = false;       // the current connection brought a valid packet
    bool salts_asked_ = false;
    std::size_t refused_packets_ = 0;
    DcServerState reported_state_;
    PingPlan ping_plan_;

    std::map<std::uint64_t, Pending*> pending_;
    std::vector<Waiter*> state_waiters_;
    struct Timers;
    std::unique_ptr<Timers> timers_;
    asio::cancellation_signal stop_signal_;
    std::uint64_t ping_seq_ = 0;
};

}  // namespace mtproto::net
