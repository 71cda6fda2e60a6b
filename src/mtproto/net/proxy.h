// A proxy on the way to Telegram: SOCKS5, HTTP CONNECT or MTProxy, as the
// user writes it in TELEGRAM_PROXY:
//   socks5://[user:pass@]host:port
//   http://[user:pass@]host:port
//   tg://proxy?server=HOST&port=PORT&secret=SECRET   (or https://t.me/proxy?...)
// An MTProxy secret is 16 bytes in hex (plain obfuscation), "dd" and 16 bytes
// (padded intermediate) or "ee", 16 bytes and the domain (fake TLS); the "ee"
// form may also come in URL-safe Base64.
//
// Credentials never leave this type in text: describe() leaves them out.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mtproto::net {

inline constexpr const char* PROXY_KEY = "TELEGRAM_PROXY";

enum class ProxyKind { Socks5, HttpConnect, MtProxy };
enum class MtProxyMode { Obfuscated, Padded, FakeTls };

struct ProxyConfig {
    ProxyKind kind = ProxyKind::Socks5;
    std::string host;
    std::uint16_t port = 0;
    std::string username;  // SOCKS5 and HTTP only
    std::string password;
    std::vector<std::uint8_t> secret;  // MTProxy: the 16-byte key
    MtProxyMode mode = MtProxyMode::Obfuscated;
    std::string tls_domain;  // MTProxy fake TLS

    // "socks5://host:port", "http://host:port", "MTProxy host:port": never
    // the credentials or the secret.
    std::string describe() const;
};

// A TELEGRAM_PROXY value the program cannot use; what() is the Russian text
// for the user and names the key.
class ProxyConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A proxy that did not let us through; what() is the Russian text for the
// user ("прокси не отвечает", "прокси отклонил подключение", ...).
class ProxyError : public std::runtime_error {
  public:
    enum class Kind { Unreachable, Timeout, Refused, BadCredentials, Malformed };
    ProxyError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

  private:
    Kind kind_;
};

// Throws ProxyConfigError; an empty or blank value is not a proxy and is the
// caller's to handle (it means "connect directly").
ProxyConfig parse_proxy(std::string_view value);

// An MTProxy secret as links carry it (hex, or URL-safe Base64): sets
// `mode`, `secret` and `tls_domain` of `out`. Throws ProxyConfigError.
void parse_mtproxy_secret(std::string_view text, ProxyConfig& out);

}  // namespace mtproto::net
