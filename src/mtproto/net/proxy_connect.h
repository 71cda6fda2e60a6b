// The connecting half of a proxy, for the connection's own use.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mtproto/net/proxy.h"
#include "mtproto/net/proxy_protocol.h"

namespace mtproto::net {

// Connects `socket` to the proxy (its host name resolved here) and, for
// SOCKS5 and HTTP, asks it for a tunnel to host:port (an address or a name
// the proxy resolves). An MTProxy needs nothing more here: its handshake is
// the obfuscated2 header, after the fake-TLS greeting for an "ee" secret.
// All of it within `limit`. Throws ProxyError, or CancelledError when
// cancelled.
struct ProxyTunnel {
    std::unique_ptr<fake_tls::Client> tls;  // set for a fake-TLS MTProxy, established
    std::vector<std::uint8_t> early;        // transport bytes that came with its greeting
};
asio::awaitable<ProxyTunnel> connect_through_proxy(asio::ip::tcp::socket& socket, const ProxyConfig& proxy,
                                                   std::string host, std::uint16_t port,
                                                   std::chrono::milliseconds limit,
                                                   transport::RandomFill random);

// Russian text for a proxy that broke off or refused, by kind.
ProxyError proxy_failure(ProxyError::Kind kind, const ProxyConfig& proxy, const std::string& detail);

}  // namespace mtproto::net
