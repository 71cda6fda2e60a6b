// One DC as the client sees it: the auth key, the MTProto session on it, and
// the TCP connection that carries it, kept up by a supervising task.
//
// States (run()):
//   idle -> connecting -> [exchanging key] -> ready -> (connection lost) -> backoff -> connecting ...
//   connecting/exchanging key: connect() then, without a key, the auth key
//       exchange (exchange_key()); a new key is reported through on_new_key.
//   ready: read_loop() feeds packets to the session and hands out events;
//       the writer task flushes the session whenever it is woken.
//   connection lost: the session stays; on the next connection every request
//       still unanswered is resent (ClientSession::resend_unanswered).
//   key refused (-404 on an encrypted packet): the key and session are
//       dropped, their callers fail with TransportError, on_key_dropped fires,
//       and the next connection exchanges a new key.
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
    void drop_key();
    void wake_writer();
    void notify_state();
    void fail_pending(std::exception_ptr error);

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

    std::map<std::uint64_t, Pending*> pending_;
    std::vector<Waiter*> state_waiters_;
    struct Timers;
    std::unique_ptr<Timers> timers_;
    asio::cancellation_signal stop_signal_;
    std::uint64_t ping_seq_ = 0;
};

}  // namespace mtproto::net
