#include "mtproto/net/proxy_connect.h"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <memory>

#include "base/log.h"
#include "base/pacer.h"
#include "mtproto/errors.h"
#include "mtproto/net/proxy_protocol.h"

namespace mtproto::net {

namespace {

constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

ProxyError proxy_failure(ProxyError::Kind kind, const ProxyConfig& proxy, const std::string& detail) {
    const std::string where = proxy.describe();
    std::string text;
    switch (kind) {
        case ProxyError::Kind::Unreachable:
            text = "Прокси не отвечает (" + where + ")";
            break;
        case ProxyError::Kind::Timeout:
            text = "Прокси не отвечает (" + where + "): время ожидания истекло";
            break;
        case ProxyError::Kind::Refused:
            text = "Прокси отклонил подключение (" + where + ")";
            break;
        case ProxyError::Kind::BadCredentials:
            text = "Прокси не принял логин и пароль (" + where + ")";
            break;
        case ProxyError::Kind::Malformed:
            text = "Прокси ответил не по протоколу (" + where + ")";
            break;
    }
    if (!detail.empty()) text += ": " + detail;
    return ProxyError(kind, text);
}

namespace {

using asio::ip::tcp;

// Gives every wait of one handshake the same deadline by closing the socket
// when it passes; the waits then fail and report the time-out.
class Deadline {
  public:
    Deadline(tcp::socket& socket, std::chrono::milliseconds limit)
        : timer_(socket.get_executor()), fired_(std::make_shared<bool>(false)) {
        timer_.expires_after(limit);
        timer_.async_wait([fired = fired_, &socket](std::error_code ec) {
            if (ec) return;
            *fired = true;
            std::error_code ignored;
            socket.close(ignored);
        });
    }
    ~Deadline() { timer_.cancel(); }
    bool fired() const { return *fired_; }

  private:
    asio::steady_timer timer_;
    std::shared_ptr<bool> fired_;
};

struct Handshake {
    tcp::socket& socket;
    const ProxyConfig& proxy;
    Deadline& deadline;

    [[noreturn]] void fail_io(const std::error_code& ec, const char* step) {
        if (deadline.fired()) throw proxy_failure(ProxyError::Kind::Timeout, proxy, "");
        if (ec == asio::error::operation_aborted) throw CancelledError();
        if (ec == asio::error::eof || ec == asio::error::connection_reset) {
            throw proxy_failure(ProxyError::Kind::Refused, proxy,
                                std::string("соединение закрыто (") + step + ")");
        }
        throw proxy_failure(ProxyError::Kind::Unreachable, proxy, ec.message());
    }

    asio::awaitable<void> write(const void* data, std::size_t size, const char* step) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data, size), as_tuple_awaitable);
        if (ec) fail_io(ec, step);
    }
    asio::awaitable<std::vector<std::uint8_t>> read_exactly(std::size_t size, const char* step) {
        std::vector<std::uint8_t> out(size);
        auto [ec, n] = co_await asio::async_read(socket, asio::buffer(out), as_tuple_awaitable);
        if (ec) fail_io(ec, step);
        co_return out;
    }

    asio::awaitable<void> socks5(const std::string& host, std::uint16_t port) {
        const bool with_password = !proxy.username.empty();
        auto hello = socks5::greeting(with_password);
        co_await write(hello.data(), hello.size(), "SOCKS5");
        auto method = socks5::parse_method(co_await read_exactly(2, "SOCKS5"));
        if (method == 0x02) {
            if (!with_password) {
                throw proxy_failure(ProxyError::Kind::BadCredentials, proxy, "прокси требует логин и пароль");
            }
            auto auth = socks5::password_request(proxy.username, proxy.password);
            co_await write(auth.data(), auth.size(), "SOCKS5");
            socks5::check_password_reply(co_await read_exactly(2, "SOCKS5"));
        }
        auto request = socks5::connect_request(host, port);
        co_await write(request.data(), request.size(), "SOCKS5");
        auto reply = co_await read_exactly(5, "SOCKS5");
        const std::size_t total = socks5::reply_length(reply);
        auto tail = co_await read_exactly(total - 5, "SOCKS5");
        reply.insert(reply.end(), tail.begin(), tail.end());
        socks5::check_reply(reply);
    }

    asio::awaitable<ProxyTunnel> fake_tls(transport::RandomFill random) {
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(base::pacer().now().time_since_epoch());
        ProxyTunnel tunnel;
        tunnel.tls = std::make_unique<fake_tls::Client>(proxy.secret, proxy.tls_domain, std::move(random),
                                                        static_cast<std::uint32_t>(now.count()));
        auto hello = tunnel.tls->hello();
        co_await write(hello.data(), hello.size(), "fake TLS");
        std::array<std::uint8_t, 4096> chunk{};
        while (!tunnel.tls->established()) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_tuple_awaitable);
            if (ec) fail_io(ec, "fake TLS");
            tunnel.tls->receive(std::span<const std::uint8_t>(chunk.data(), n), tunnel.early);
        }
        co_return tunnel;
    }

    asio::awaitable<void> http(const std::string& host, std::uint16_t port) {
        const std::string request = http_connect::request(host, port, proxy.username, proxy.password);
        co_await write(request.data(), request.size(), "HTTP CONNECT");
        std::string received;
        std::array<char, 1024> chunk{};
        for (;;) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_tuple_awaitable);
            if (ec) fail_io(ec, "HTTP CONNECT");
            received.append(chunk.data(), n);
            if (const std::size_t len = http_connect::header_length(received)) {
                http_connect::check_response(std::string_view(received).substr(0, len));
                // Telegram's servers never speak first, so anything more is not ours.
                if (received.size() != len) {
                    throw proxy_failure(ProxyError::Kind::Malformed, proxy, "лишние данные после ответа");
                }
                co_return;
            }
        }
    }
};

}  // namespace

asio::awaitable<ProxyTunnel> connect_through_proxy(tcp::socket& socket, const ProxyConfig& proxy,
                                                   std::string host, std::uint16_t port,
                                                   std::chrono::milliseconds limit,
                                                   transport::RandomFill random) {
    Deadline deadline(socket, limit);
    Handshake hs{socket, proxy, deadline};
    tcp::resolver resolver(socket.get_executor());
    auto [rec, endpoints] =
        co_await resolver.async_resolve(proxy.host, std::to_string(proxy.port), as_tuple_awaitable);
    if (rec) {
        if (deadline.fired()) throw proxy_failure(ProxyError::Kind::Timeout, proxy, "");
        if (rec == asio::error::operation_aborted) throw CancelledError();
        throw proxy_failure(ProxyError::Kind::Unreachable, proxy, "адрес не найден");
    }
    auto [cec, ep] = co_await asio::async_connect(socket, endpoints, as_tuple_awaitable);
    if (cec) {
        if (cec == asio::error::connection_refused) {
            throw proxy_failure(ProxyError::Kind::Unreachable, proxy, "в подключении отказано");
        }
        hs.fail_io(cec, "connect");
    }
    socket.set_option(tcp::no_delay(true));
    ProxyTunnel tunnel;
    try {
        switch (proxy.kind) {
            case ProxyKind::Socks5:
                co_await hs.socks5(host, port);
                break;
            case ProxyKind::HttpConnect:
                co_await hs.http(host, port);
                break;
            case ProxyKind::MtProxy:
                if (proxy.mode == MtProxyMode::FakeTls) tunnel = co_await hs.fake_tls(std::move(random));
                break;
        }
    } catch (const ProxyProtocolError& e) {
        const auto kind = e.kind() == ProxyProtocolError::Kind::Refused ? ProxyError::Kind::Refused
                          : e.kind() == ProxyProtocolError::Kind::BadCredentials
                              ? ProxyError::Kind::BadCredentials
                              : ProxyError::Kind::Malformed;
        throw proxy_failure(kind, proxy, e.what());
    }
    ZK_LOG_DEBUG("mtproto.transport: tunnel to {}:{} through {}", host, port, proxy.describe());
    co_return tunnel;
}

}  // namespace mtproto::net
