// POSIX only: the loopback proxies (microsocks, tinyproxy) are Debian programs.
#ifndef _WIN32
// Our client through real proxies on loopback to the sandbox: Debian's
// microsocks (SOCKS5) and tinyproxy (HTTP CONNECT), started here on free
// ports, and the sandbox's own MTProxy listener with each secret form; then
// the proxy failures a user must be told about as such.
//
// The DC addresses the client is given can be reached only through the
// proxy ("localhost", which the client never resolves itself, or a closed
// port for MTProxy), so a client that went around the proxy fails.
#include <gtest/gtest.h>
#include "base/process.h"

#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include <filesystem>
#include <thread>

#include "mtproto/client.h"
#include "mtproto/errors.h"
#include "mtproto/net/proxy.h"
#include "mtproto/reads.h"
#include "sandbox_direct.h"
#include "sandbox_proxies.h"
#include "sandbox_running.h"

using namespace mtproto;
using sandbox_test::free_port;
using sandbox_test::run_client;
using sandbox_test::RunningSandbox;
using sandbox_test::start_microsocks;
using sandbox_test::start_tinyproxy;
namespace fs = std::filesystem;
using asio::ip::tcp;

namespace {

constexpr const char* PHONE = "+79990000001";  // home DC 2, code 24680
constexpr const char* API_HASH = "0123456789abcdef0123456789abcdef";
const std::string SECRET_HEX = "00112233445566778899aabbccddeeff";

ClientOptions options(std::shared_ptr<const net::ProxyConfig> proxy, std::chrono::milliseconds connect_limit,
                      std::chrono::milliseconds call_limit = std::chrono::seconds(10)) {
    ClientOptions o;
    o.api_id = 12345;
    o.api_hash = API_HASH;
    o.default_dc = 2;
    o.call_limit = call_limit;
    o.connect_limit = connect_limit;
    o.transport.proxy = std::move(proxy);
    return o;
}

fs::path temp_dir() {
    auto d = fs::temp_directory_path() / ("proxy_itest_" + std::to_string(base::current_process_id()) + "_" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

// The sandbox's DCs under a name only a proxy resolves.
net::Endpoints named_endpoints(const RunningSandbox& sb) {
    auto e = sb.endpoints();
    for (auto& [id, a] : e.dcs) a.host = "localhost";
    return e;
}

// DC addresses where nothing listens: only an MTProxy gets through.
net::Endpoints closed_endpoints(const RunningSandbox& sb) {
    auto e = sb.endpoints();
    const int closed = free_port();
    for (auto& [id, a] : e.dcs) a.port = static_cast<std::uint16_t>(closed);
    return e;
}

// Signs in by code and reads the own user: the handshake, a sign-in and a read.
void sign_in_and_read(const net::Endpoints& endpoints, std::shared_ptr<const net::ProxyConfig> proxy) {
    auto store = std::make_shared<MemorySessionStore>();
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(proxy, std::chrono::seconds(10)), store, endpoints);
        tl::Object sent = co_await send_code(client, PHONE, 12345, API_HASH);
        (void)co_await sign_in(client, PHONE, sent["phone_code_hash"].as_string(), "24680");
        tl::Object me = co_await get_self(client);
        EXPECT_EQ(me["id"].as_long(), 5001);
        co_await client.stop();
    });
    EXPECT_EQ(store->load_session().user_id, 5001);
}

std::shared_ptr<const net::ProxyConfig> proxy_of(const std::string& value) {
    return std::make_shared<const net::ProxyConfig>(net::parse_proxy(value));
}

}  // namespace

TEST(ClientProxy, SignsInAndReadsThroughSocks5AndHttpConnect) {
    RunningSandbox sb(sandbox_test::test_world());
    auto dir = temp_dir();
    struct Case {
        const char* name;
        std::function<std::unique_ptr<sandbox_test::ChildProcess>(int)> start;
        std::string url;
    };
    const Case cases[] = {
        {"socks5", [](int p) { return start_microsocks(p); }, "socks5://127.0.0.1:"},
        {"socks5 with a password", [](int p) { return start_microsocks(p, "reader", "pa:ss"); },
         "socks5://reader:pa%3Ass@127.0.0.1:"},
        {"http connect", [&](int p) { return start_tinyproxy(dir, p); }, "http://127.0.0.1:"},
        {"http connect with basic credentials",
         [&](int p) { return start_tinyproxy(dir, p, "reader secret"); }, "http://reader:secret@127.0.0.1:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int port = free_port();
        auto child = c.start(port);
        sb.faults().clear_calls();
        sign_in_and_read(named_endpoints(sb), proxy_of(c.url + std::to_string(port)));
        EXPECT_FALSE(sb.faults().calls().empty());
    }
}

TEST(ClientProxy, SignsInAndReadsThroughAnMtproxyWithEachSecretForm) {
    const std::vector<std::uint8_t> key{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                        0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    struct Case {
        const char* name;
        std::string domain;  // the sandbox's fake-TLS domain, empty for none
        std::string secret;  // as the link carries it
    };
    const Case cases[] = {
        {"plain", "", SECRET_HEX},
        {"dd", "", "dd" + SECRET_HEX},
        {"ee", "example.com", "ee" + SECRET_HEX + "6578616d706c652e636f6d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RunningSandbox sb(sandbox_test::test_world(), 2,
                          [&](sandbox::Sandbox& s) { s.enable_mtproxy(key, c.domain); });
        const std::string link =
            "tg://proxy?server=127.0.0.1&port=" + std::to_string(sb.server().mtproxy_port()) +
            "&secret=" + c.secret;
        sign_in_and_read(closed_endpoints(sb), proxy_of(link));
    }
}

TEST(ClientProxy, AnMtproxyRefusesAnotherSecret) {
    const std::vector<std::uint8_t> key(16, 0x42);
    for (const std::string domain : {"", "example.com"}) {
        SCOPED_TRACE(domain);
        RunningSandbox sb(sandbox_test::test_world(), 2,
                          [&](sandbox::Sandbox& s) { s.enable_mtproxy(key, domain); });
        const std::string secret = domain.empty() ? SECRET_HEX : "ee" + SECRET_HEX + "6578616d706c652e636f6d";
        auto proxy =
            proxy_of("tg://proxy?server=127.0.0.1&port=" + std::to_string(sb.server().mtproxy_port()) +
                     "&secret=" + secret);
        auto endpoints = closed_endpoints(sb);
        bool failed = false;
        run_client([&](asio::io_context& io) -> asio::awaitable<void> {
            Client client(io.get_executor(),
                          options(proxy, std::chrono::milliseconds(1000), std::chrono::milliseconds(2500)),
                          std::make_shared<MemorySessionStore>(), endpoints);
            try {
                co_await client.connect();
            } catch (const std::exception&) {
                failed = true;
            }
            co_await client.stop();
        });
        EXPECT_TRUE(failed);
        EXPECT_TRUE(sb.faults().calls().empty()) << "nothing reached the DC";
    }
}

TEST(ClientProxy, ProxyFailuresAreReportedAsSuch) {
    RunningSandbox sb(sandbox_test::test_world());
    auto dir = temp_dir();
    asio::io_context listeners;
    // One that accepts and closes at once, one that accepts and says nothing.
    tcp::acceptor closing(listeners, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::acceptor silent(listeners, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::vector<tcp::socket> held;
    std::function<void()> accept_closing = [&] {
        closing.async_accept([&](std::error_code ec, tcp::socket s) {
            if (ec) return;
            s.close();
            accept_closing();
        });
    };
    std::function<void()> accept_silent = [&] {
        silent.async_accept([&](std::error_code ec, tcp::socket s) {
            if (ec) return;
            held.push_back(std::move(s));
            accept_silent();
        });
    };
    accept_closing();
    accept_silent();
    std::thread serving([&] { listeners.run(); });

    const int socks_port = free_port();
    auto socks = start_microsocks(socks_port, "reader", "right");
    const int http_port = free_port();
    auto http = start_tinyproxy(dir, http_port, "reader right");

    using K = net::ProxyError::Kind;
    struct Case {
        const char* name;
        std::string url;
        K kind;
        const char* text;
    };
    const Case cases[] = {
        {"socks5, wrong password", "socks5://reader:wrong@127.0.0.1:" + std::to_string(socks_port),
         K::BadCredentials, "Прокси не принял логин и пароль"},
        {"socks5, no password", "socks5://127.0.0.1:" + std::to_string(socks_port), K::BadCredentials,
         "Прокси не принял логин и пароль"},
        {"http, wrong password", "http://reader:wrong@127.0.0.1:" + std::to_string(http_port),
         K::BadCredentials, "Прокси не принял логин и пароль"},
        {"closes at once", "socks5://127.0.0.1:" + std::to_string(closing.local_endpoint().port()),
         K::Refused, "Прокси отклонил подключение"},
        {"never answers", "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), K::Timeout,
         "Прокси не отвечает"},
        {"nothing listens", "socks5://127.0.0.1:" + std::to_string(free_port()), K::Unreachable,
         "Прокси не отвечает"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto proxy = proxy_of(c.url);
        std::optional<net::ProxyError> failure;
        const auto started = std::chrono::steady_clock::now();
        run_client([&](asio::io_context& io) -> asio::awaitable<void> {
            Client client(io.get_executor(), options(proxy, std::chrono::milliseconds(1500)),
                          std::make_shared<MemorySessionStore>(), named_endpoints(sb));
            try {
                co_await client.connect();
            } catch (const net::ProxyError& e) {
                failure = e;
            }
            co_await client.stop();
        });
        ASSERT_TRUE(failure.has_value()) << "not reported as a proxy failure";
        EXPECT_EQ(failure->kind(), c.kind) << failure->what();
        EXPECT_EQ(std::string(failure->what()).rfind(c.text, 0), 0u) << failure->what();
        EXPECT_EQ(std::string(failure->what()).find("wrong"), std::string::npos) << "no password in the text";
        // Said when the proxy said it, not at the call's time limit.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    }
    listeners.stop();
    serving.join();
}
#endif
