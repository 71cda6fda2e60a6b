// One TCP connection to a DC carrying MTProto packets through a transport
// (abridged, intermediate, padded intermediate, each optionally obfuscated).
//
// Ownership: owned by its DC session, used on that session's loop only (not
// thread-safe). Writes are serialised internally, so several coroutines may
// send at once.
// Errors: connect/send/receive throw TransportError for a transport error
// code from the server, ProtocolError for a broken stream and
// std::system_error for socket failures; after any of them the connection is
// closed and must be replaced.
// Cancellation: every wait honours the awaiting coroutine's cancellation slot
// and then throws CancelledError.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "mtproto/net/proxy.h"
#include "mtproto/transport/transport.h"

namespace mtproto::net {

struct ConnectionOptions {
    transport::Kind kind = transport::Kind::PaddedIntermediate;
    bool obfuscated = true;
    // Every connection goes through it when set; never around it.
    std::shared_ptr<const ProxyConfig> proxy;
};

class Connection {
  public:
    Connection(asio::any_io_executor executor, ConnectionOptions options, transport::RandomFill random);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // `dc_id` goes into the obfuscation header. Gives up after `limit`
    // with TimeoutError (ProxyError when going through a proxy).
    asio::awaitable<void> connect(std::string host, std::uint16_t port, std::int16_t dc_id,
                                  std::chrono::milliseconds limit);
    // Queues one MTProto packet and returns once it is written.
    asio::awaitable<void> send(std::vector<std::uint8_t> packet);
    // The next packet from the server (quick acks are skipped).
    asio::awaitable<std::vector<std::uint8_t>> receive();

    // Closes the socket; pending waits end with an error. Idempotent.
    void close();
    bool is_open() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace mtproto::net
