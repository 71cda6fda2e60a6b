#pragma once
// The bytes of the proxy handshakes, sans-IO: SOCKS5 (RFC 1928, with the
// user name and password of RFC 1929), HTTP CONNECT with Basic credentials,
// and MTProxy's fake-TLS layer that carries the obfuscated2 stream inside
// TLS records.
//
// Fake TLS, as an MTProxy with an "ee" secret expects it:
//   client -> ClientHello record whose 32-byte random is
//             HMAC-SHA256(secret, hello with the random zeroed), its last
//             four bytes XORed with the Unix time (little endian)
//   server -> ServerHello, ChangeCipherSpec and one application-data record;
//             the server random is HMAC-SHA256(secret, client random ||
//             these records with the server random zeroed)
//   then   -> both sides send application-data records (17 03 03 len data);
//             the client's first one is preceded by a ChangeCipherSpec.
//
// Errors: ProxyProtocolError with the kind a caller reports differently.
// Not thread-safe: one connection, one loop.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mtproto/transport/framing.h"

namespace mtproto::net {

class ProxyProtocolError : public std::runtime_error {
  public:
    enum class Kind {
        Refused,         // the proxy answered but will not connect us
        BadCredentials,  // the proxy refused the user name and password (or wants some)
        Malformed,       // the peer does not speak the protocol (or a check failed)
    };
    ProxyProtocolError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

  private:
    Kind kind_;
};

namespace socks5 {

// Offers "no authentication", and "user name and password" when `with_password`.
std::vector<std::uint8_t> greeting(bool with_password);
// The server's method choice (2 bytes): 0x00 none, 0x02 user and password.
std::uint8_t parse_method(std::span<const std::uint8_t> reply);
std::vector<std::uint8_t> password_request(std::string_view user, std::string_view password);
void check_password_reply(std::span<const std::uint8_t> reply);
// CONNECT to an IPv4/IPv6 literal, or to a host name that the proxy resolves.
std::vector<std::uint8_t> connect_request(std::string_view host, std::uint16_t port);
// The whole reply's length once its first 5 bytes are known.
std::size_t reply_length(std::span<const std::uint8_t> head);
void check_reply(std::span<const std::uint8_t> reply);

}  // namespace socks5

namespace http_connect {

// "CONNECT host:port HTTP/1.1" with Host and, when `user` is not empty,
// Proxy-Authorization: Basic.
std::string request(std::string_view host, std::uint16_t port, std::string_view user,
                    std::string_view password);
// The length of the response header (through the blank line), or 0 while
// incomplete; throws Malformed past 16 KiB without one.
std::size_t header_length(std::string_view received);
// Throws unless the status is 2xx: 407 and 401 are BadCredentials, others Refused.
void check_response(std::string_view header);

}  // namespace http_connect

namespace fake_tls {

// Client end: first hello(), then every byte from the server goes through
// receive(); once established(), wrap() turns transport bytes into records.
class Client {
  public:
    Client(std::span<const std::uint8_t> secret, std::string domain, transport::RandomFill random,
           std::uint32_t unix_time);

    std::vector<std::uint8_t> hello();
    // Appends the application data of complete records to `app`; throws
    // Malformed when the server's answer fails the HMAC check.
    void receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& app);
    bool established() const { return established_; }
    void wrap(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& wire);

  private:
    std::vector<std::uint8_t> secret_;
    std::string domain_;
    transport::RandomFill random_;
    std::uint32_t unix_time_;
    std::vector<std::uint8_t> client_random_;
    std::vector<std::uint8_t> pending_;
    bool established_ = false;
    bool sent_change_cipher_ = false;
};

// Server end (the sandbox's MTProxy): checks the hello's HMAC, its time
// (within `max_skew_seconds` of `unix_time`) and its server name.
class Server {
  public:
    Server(std::span<const std::uint8_t> secret, std::string domain, transport::RandomFill random,
           std::uint32_t unix_time, std::uint32_t max_skew_seconds = 120);

    // Before the hello is accepted, appends the server's answer to `reply`;
    // afterwards appends the application data of complete records to `app`.
    void receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& app,
                 std::vector<std::uint8_t>& reply);
    bool established() const { return established_; }
    void wrap(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& wire);

  private:
    std::vector<std::uint8_t> secret_;
    std::string domain_;
    transport::RandomFill random_;
    std::uint32_t unix_time_;
    std::uint32_t max_skew_;
    std::vector<std::uint8_t> pending_;
    bool established_ = false;
};

}  // namespace fake_tls

}  // namespace mtproto::net
