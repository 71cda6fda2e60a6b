// Proxy settings as users paste them, and the bytes of the SOCKS5, HTTP
// CONNECT and fake-TLS handshakes, checked without sockets.
#include <gtest/gtest.h>

#include <random>

#include "base/base64.h"
#include "mtproto/net/proxy.h"
#include "mtproto/net/proxy_protocol.h"

using namespace mtproto::net;

namespace {

const std::string KEY_HEX = "00112233445566778899aabbccddeeff";

std::string hex_of(std::string_view s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

mtproto::transport::RandomFill seeded(std::uint32_t seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    return [rng](std::span<std::uint8_t> out) {
        for (auto& b : out) b = static_cast<std::uint8_t>((*rng)());
    };
}

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

}  // namespace

TEST(ProxySetting, AcceptsTheFormsUsersPaste) {
    const std::string ee_secret =
        "\xee" + std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16) +
        "example.com";
    struct Case {
        std::string value;
        ProxyKind kind;
        std::string host;
        std::uint16_t port;
        std::string user, password;
        MtProxyMode mode;
        std::string domain;
    };
    const Case cases[] = {
        {"socks5://127.0.0.1:1080", ProxyKind::Socks5, "127.0.0.1", 1080, "", "", MtProxyMode::Obfuscated,
         ""},
        {"  SOCKS5h://proxy.local:9050/ ", ProxyKind::Socks5, "proxy.local", 9050, "", "",
         MtProxyMode::Obfuscated, ""},
        {"socks5://user:p%40ss:w@proxy.local:1080", ProxyKind::Socks5, "proxy.local", 1080, "user", "p@ss:w",
         MtProxyMode::Obfuscated, ""},
        {"http://u:p@[::1]:3128", ProxyKind::HttpConnect, "::1", 3128, "u", "p", MtProxyMode::Obfuscated, ""},
        {"tg://socks?server=10.0.0.1&port=1080&user=a&pass=b%20c", ProxyKind::Socks5, "10.0.0.1", 1080, "a",
         "b c", MtProxyMode::Obfuscated, ""},
        {"tg://proxy?server=mt.example&port=443&secret=" + KEY_HEX, ProxyKind::MtProxy, "mt.example", 443, "",
         "", MtProxyMode::Obfuscated, ""},
        {"https://t.me/proxy?server=mt.example&port=8443&secret=DD" + KEY_HEX, ProxyKind::MtProxy,
         "mt.example", 8443, "", "", MtProxyMode::Padded, ""},
        {"tg://proxy?port=443&server=1.2.3.4&secret=ee" + KEY_HEX + hex_of("example.com"), ProxyKind::MtProxy,
         "1.2.3.4", 443, "", "", MtProxyMode::FakeTls, "example.com"},
        {"tg://proxy?server=1.2.3.4&port=443&secret=" +
             base::base64_encode(ee_secret, base::Base64Alphabet::UrlSafe),
         ProxyKind::MtProxy, "1.2.3.4", 443, "", "", MtProxyMode::FakeTls, "example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        ProxyConfig p = parse_proxy(c.value);
        EXPECT_EQ(p.kind, c.kind);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.username, c.user);
        EXPECT_EQ(p.password, c.password);
        if (c.kind == ProxyKind::MtProxy) {
            EXPECT_EQ(p.mode, c.mode);
            EXPECT_EQ(p.tls_domain, c.domain);
            ASSERT_EQ(p.secret.size(), 16u);
            EXPECT_EQ(p.secret[1], 0x11);
        }
        // What may reach a log or a screen.
        EXPECT_EQ(p.describe().find("@"), std::string::npos);
        if (p.password.size() > 3) {
            EXPECT_EQ(p.describe().find(p.password), std::string::npos);
        }
    }
}

TEST(ProxySetting, RefusesMalformedValuesNamingTheKeyButNotTheSecret) {
    const char* cases[] = {
        "proxy.local:1080",                                    // no scheme
        "ftp://proxy.local:21",                                // unknown scheme
        "socks5://proxy.local",                                // no port
        "socks5://proxy.local:0",                              // port out of range
        "socks5://proxy.local:70000",                          //
        "socks5://proxy.local:10x0",                           //
        "socks5://:hunter2@proxy.local:1080",                  // empty user name
        "http://user:hunter2@:3128",                           // no host
        "http://user:hunter2@proxy.local:3128/path",           // more after the port
        "socks5://us%zzer:hunter2@proxy.local:1080",           // bad escape
        "tg://proxy?server=h&port=443",                        // no secret
        "tg://proxy?server=h&port=443&secret=hunter2hunter2",  // not hex, not Base64 of a secret
        "tg://proxy?server=h&port=443&secret=0011223344",      // too short
        "tg://proxy?server=h&port=443&secret=ff"
        "00112233445566778899aabbccddeeff",                             // unknown selector
        "tg://proxy?port=443&secret=00112233445566778899aabbccddeeff",  // no server
        "tg://proxy",                                                   // no query
    };
    for (const char* value : cases) {
        SCOPED_TRACE(value);
        try {
            parse_proxy(value);
            ADD_FAILURE() << "accepted";
        } catch (const ProxyConfigError& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("Неверное значение TELEGRAM_PROXY: ", 0), 0u) << text;
            EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        }
    }
}

TEST(ProxyProtocol, Socks5Bytes) {
    EXPECT_EQ(parse_proxy("socks5://user:secret@proxy.local:1080").describe(), "socks5://proxy.local:1080");
    EXPECT_EQ(parse_proxy("http://u:p@[::1]:3128").describe(), "http://[::1]:3128");
    EXPECT_EQ(parse_proxy("tg://proxy?server=h&port=1&secret=" + KEY_HEX).describe(), "MTProxy h:1");
    EXPECT_EQ(socks5::greeting(false), (std::vector<std::uint8_t>{5, 1, 0}));
    EXPECT_EQ(socks5::greeting(true), (std::vector<std::uint8_t>{5, 2, 0, 2}));
    EXPECT_EQ(socks5::connect_request("149.154.167.50", 443),
              (std::vector<std::uint8_t>{5, 1, 0, 1, 149, 154, 167, 50, 0x01, 0xBB}));
    auto named = socks5::connect_request("dc.example", 80);
    EXPECT_EQ(named[3], 3);
    EXPECT_EQ(named[4], 10);
    EXPECT_EQ(std::string(named.begin() + 5, named.begin() + 15), "dc.example");
    EXPECT_EQ(socks5::password_request("ab", "c"), (std::vector<std::uint8_t>{1, 2, 'a', 'b', 1, 'c'}));

    const std::uint8_t v4_reply[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 80};
    EXPECT_EQ(socks5::reply_length(v4_reply), 10u);
    EXPECT_NO_THROW(socks5::check_reply(v4_reply));
    const std::uint8_t name_head[] = {5, 0, 0, 3, 7};
    EXPECT_EQ(socks5::reply_length(name_head), 4u + 1 + 7 + 2);

    using K = ProxyProtocolError::Kind;
    struct Failure {
        std::vector<std::uint8_t> bytes;
        int step;  // 0 method, 1 password reply, 2 connect reply
        K kind;
    };
    const Failure failures[] = {
        {{5, 0xFF}, 0, K::BadCredentials},
        {{4, 0}, 0, K::Malformed},
        {{1, 1}, 1, K::BadCredentials},
        {{5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, 2, K::Refused},
        {{5, 2, 0, 1, 0, 0, 0, 0, 0, 0}, 2, K::Refused},
    };
    for (const auto& f : failures) {
        try {
            if (f.step == 0) socks5::parse_method(f.bytes);
            if (f.step == 1) socks5::check_password_reply(f.bytes);
            if (f.step == 2) socks5::check_reply(f.bytes);
            ADD_FAILURE() << "accepted step " << f.step;
        } catch (const ProxyProtocolError& e) {
            EXPECT_EQ(e.kind(), f.kind) << e.what();
        }
    }
}

TEST(ProxyProtocol, HttpConnectBytes) {
    EXPECT_EQ(http_connect::request("1.2.3.4", 443, "", ""),
              "CONNECT 1.2.3.4:443 HTTP/1.1\r\nHost: 1.2.3.4:443\r\n\r\n");
    EXPECT_EQ(http_connect::request("::1", 80, "u", "p"),
              "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
    EXPECT_EQ(http_connect::header_length("HTTP/1.1 200 OK\r\n"), 0u);
    EXPECT_EQ(http_connect::header_length("HTTP/1.1 200 OK\r\nX: y\r\n\r\n"), 25u);
    EXPECT_THROW(http_connect::header_length(std::string(20000, 'a')), ProxyProtocolError);
    EXPECT_NO_THROW(http_connect::check_response("HTTP/1.0 200 Connection established\r\n\r\n"));
    using K = ProxyProtocolError::Kind;
    const std::pair<const char*, K> failures[] = {
        {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", K::BadCredentials},
        {"HTTP/1.0 401 Unauthorized\r\n\r\n", K::BadCredentials},
        {"HTTP/1.1 403 Access violation\r\n\r\n", K::Refused},
        {"SSH-2.0-OpenSSH\r\n\r\n", K::Malformed},
    };
    for (const auto& [answer, kind] : failures) {
        try {
            http_connect::check_response(answer);
            ADD_FAILURE() << answer;
        } catch (const ProxyProtocolError& e) {
            EXPECT_EQ(e.kind(), kind) << answer;
        }
    }
}

TEST(ProxyProtocol, FakeTlsCarriesBytesBothWaysInAnyChunking) {
    const auto secret =
        bytes_of(std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16));
    const std::uint32_t now = 1765000000;
    fake_tls::Client client(secret, "example.com", seeded(1), now);
    fake_tls::Server server(secret, "example.com", seeded(2), now + 30);

    auto hello = client.hello();
    EXPECT_EQ(hello.size(), 517u);
    std::vector<std::uint8_t> app, reply;
    // One byte at a time: nothing is lost at record edges.
    for (auto b : hello) server.receive(std::span<const std::uint8_t>(&b, 1), app, reply);
    ASSERT_TRUE(server.established());
    EXPECT_TRUE(app.empty());
    for (auto b : reply) client.receive(std::span<const std::uint8_t>(&b, 1), app);
    ASSERT_TRUE(client.established());

    std::vector<std::uint8_t> big(40000);
    seeded(3)(big);
    std::vector<std::uint8_t> wire;
    client.wrap(big, wire);
    EXPECT_EQ(std::vector<std::uint8_t>(wire.begin(), wire.begin() + 6),
              (std::vector<std::uint8_t>{0x14, 0x03, 0x03, 0x00, 0x01, 0x01}));
    std::vector<std::uint8_t> got, ignored;
    for (std::size_t at = 0; at < wire.size(); at += 777) {
        server.receive(
            std::span<const std::uint8_t>(wire.data() + at, std::min<std::size_t>(777, wire.size() - at)),
            got, ignored);
    }
    EXPECT_EQ(got, big);
    EXPECT_TRUE(ignored.empty());

    wire.clear();
    got.clear();
    server.wrap(big, wire);
    client.receive(wire, got);
    EXPECT_EQ(got, big);
}

TEST(ProxyProtocol, FakeTlsRefusesAnotherSecretDomainOrTime) {
    const auto secret = bytes_of(std::string(16, '\x42'));
    const auto other = bytes_of(std::string(16, '\x43'));
    const std::uint32_t now = 1765000000;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> server_secret;
        std::string server_domain;
        std::uint32_t server_time;
    };
    const Case cases[] = {
        {"another secret", other, "example.com", now},
        {"another domain", secret, "example.org", now},
        {"an old hello", secret, "example.com", now + 3600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake_tls::Client client(secret, "example.com", seeded(1), now);
        fake_tls::Server server(c.server_secret, c.server_domain, seeded(2), c.server_time);
        std::vector<std::uint8_t> app, reply;
        EXPECT_THROW(server.receive(client.hello(), app, reply), ProxyProtocolError);
        EXPECT_TRUE(reply.empty());
    }

    // A server that does not hold the secret cannot answer for it either.
    fake_tls::Client client(secret, "example.com", seeded(1), now);
    std::vector<std::uint8_t> app, reply;
    auto hello = client.hello();
    fake_tls::Server real(secret, "", seeded(2), now);
    real.receive(hello, app, reply);
    reply[20] ^= 1;  // inside the server random
    EXPECT_THROW(client.receive(reply, app), ProxyProtocolError);
}
