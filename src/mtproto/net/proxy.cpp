#include "mtproto/net/proxy.h"

#include <algorithm>
#include <cctype>

#include "base/base64.h"

namespace mtproto::net {

namespace {

const std::string FORMS =
    "ожидается socks5://[логин:пароль@]хост:порт, http://[логин:пароль@]хост:порт или ссылка "
    "tg://proxy?server=…&port=…&secret=…";

// Callers rely on this not returning: they use the checked value right after the call, with no
// else or return.
[[noreturn]] void bad(const std::string& reason) {
    // The value itself is never repeated: it may hold a password or a secret.
    throw ProxyConfigError(std::string("Неверное значение ") + PROXY_KEY + ": " + reason + " (" + FORMS +
                           ")");
}

std::string trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return std::string(s);
}

std::string lower(std::string s) {
    // The cast is needed because std::tolower is undefined for negative values, which bytes above
    // 0x7F are where char is signed.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gives 0 to 15, or -1 for anything else; callers must test for -1 before they combine two digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The calls here pass false for plus_is_space, so a '+' in a password or a Base64 secret stays a
// '+'.
std::string percent_decode(std::string_view s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // Both digits must lie inside the text: "%40" gives '@', while "%4" at the end is
            // refused.
            if (i + 2 >= s.size()) bad("неверная %-последовательность");
            const int hi = hex_digit(s[i + 1]), lo = hex_digit(s[i + 2]);
            if (hi < 0 || lo < 0) bad("неверная %-последовательность");
            out += static_cast<char>(hi * 16 + lo);
            // Skips the two digits; the loop's own step then moves past the last of them.
            i += 2;
        } else if (plus_is_space && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

std::uint16_t parse_port(std::string_view text) {
    if (text.empty()) bad("не указан порт");
    // At most five digits get through, so std::stoi cannot overflow; 99999 still reaches the range
    // check and fails there. Signs and spaces are refused too.
    if (text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        bad("неверный порт");
    }
    const int port = std::stoi(std::string(text));
    if (port < 1 || port > 65535) bad("порт должен быть от 1 до 65535");
    return static_cast<std::uint16_t>(port);
}

// Colons are let through on purpose, since an IPv6 address arrives here already without its
// brackets.
void check_host(const std::string& host) {
    if (host.empty()) bad("не указан адрес прокси");
    for (char c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || c == '/' || c == '?' || c == '#' || c == '@' || u == 0x7F)
            bad("неверный адрес прокси");
    }
}

// "host:port" or "[v6]:port"
void parse_host_port(std::string_view text, ProxyConfig& out) {
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) bad("неверный адрес прокси");
        out.host = std::string(text.substr(1, close - 1));
        // What follows the bracket must be the port part: "[::1]:1080" leaves host "::1" and
        // ":1080".
        text.remove_prefix(close + 1);
        if (text.empty() || text.front() != ':') bad("не указан порт");
        out.port = parse_port(text.substr(1));
    } else {
        // Splits at the last colon, so an IPv6 address without brackets also works if a port
        // follows: "::1:1080" gives "::1" and 1080.
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) bad("не указан порт");
        out.host = std::string(text.substr(0, colon));
        out.port = parse_port(text.substr(colon + 1));
    }
    check_host(out.host);
}

std::vector<std::uint8_t> decode_secret(const std::string& text) {
    std::string bytes;
    // Hex has to be tried before Base64 because hex digits are valid Base64 characters as well: 32
    // of them mean 16 bytes here, but would decode to 24 as Base64. An odd length or another
    // character sends the text to Base64.
    const bool hex = !text.empty() && text.size() % 2 == 0 &&
                     std::all_of(text.begin(), text.end(), [](char c) { return hex_digit(c) >= 0; });
    if (hex) {
        for (std::size_t i = 0; i < text.size(); i += 2)
            bytes += static_cast<char>(hex_digit(text[i]) * 16 + hex_digit(text[i + 1]));
    } else if (auto b = base::base64_decode(text)) {
        bytes = std::move(*b);
    } else {
        bad("неверный секрет MTProxy");
    }
    return {bytes.begin(), bytes.end()};
}

}  // namespace

void parse_mtproxy_secret(std::string_view raw, ProxyConfig& out) {
    const std::string text(raw);
    if (text.empty()) bad("не указан секрет MTProxy");
    auto s = decode_secret(text);
    // The length decides before the first byte does, since a plain 16-byte key may itself begin
    // with DD or EE.
    if (s.size() == 16) {
        out.mode = MtProxyMode::Obfuscated;
        out.secret = std::move(s);
    } else if (s.size() == 17 && s[0] == 0xDD) {
        out.mode = MtProxyMode::Padded;
        out.secret.assign(s.begin() + 1, s.end());
    } else if (s.size() > 17 && s[0] == 0xEE) {
        out.mode = MtProxyMode::FakeTls;
        // Byte 0 is the marker, bytes 1 to 16 are the key and the rest is the domain. A secret for
        // "a.com" therefore has 1 + 16 + 5 = 22 bytes.
        out.secret.assign(s.begin() + 1, s.begin() + 17);
        out.tls_domain.assign(s.begin() + 17, s.end());
        const bool printable = std::all_of(out.tls_domain.begin(), out.tls_domain.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
        });
        // 253 characters is the longest a DNS name can be in text form.
        if (!printable || out.tls_domain.size() > 253) bad("неверный домен в секрете MTProxy");
    } else {
        bad("секрет MTProxy должен быть 16 байтами в hex, dd и 16 байт или ee, 16 байт и домен");
    }
}

namespace {

// The query of a tg://proxy or tg://socks link.
void parse_link_query(std::string_view query, bool socks, ProxyConfig& out) {
    std::string server, port, secret, user, pass;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // The query advances before the continue below, so a pair without '=' is skipped and the
        // loop still ends.
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key = lower(std::string(pair.substr(0, eq)));
        // Decoding comes after the split, so "%26" in a value becomes '&' without starting a new
        // pair. Unknown keys are ignored, and a repeated key keeps its last value.
        std::string value = percent_decode(pair.substr(eq + 1), false);
        if (key == "server")
            server = std::move(value);
        else if (key == "port")
            port = std::move(value);
        else if (key == "secret")
            secret = std::move(value);
        else if (key == "user")
            user = std::move(value);
        else if (key == "pass")
            pass = std::move(value);
    }
    // A missing parameter is still an empty string here, and the checks for host, port and secret
    // each refuse that.
    out.host = server;
    check_host(out.host);
    out.port = parse_port(port);
    if (socks) {
        out.kind = ProxyKind::Socks5;
        out.username = std::move(user);
        out.password = std::move(pass);
    } else {
        out.kind = ProxyKind::MtProxy;
        parse_mtproxy_secret(secret, out);
    }
}

}  // namespace

std::string ProxyConfig::describe() const {
    // Puts back the brackets that parsing removed, so the port stays distinct: "::1" and 1080
    // become "[::1]:1080".
    const std::string where =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    switch (kind) {
        case ProxyKind::Socks5:
            return "socks5://" + where;
        case ProxyKind::HttpConnect:
            return "http://" + where;
        case ProxyKind::MtProxy:
            return "MTProxy " + where;
    }
    return where;
}

ProxyConfig parse_proxy(std::string_view raw) {
    // The views below point into this string, so it must live until the end of the function; what
    // the result keeps is copied.
    const std::string value = trim(raw);
    ProxyConfig out;
    const auto scheme_end = value.find("://");
    if (scheme_end == std::string::npos) bad("не указана схема");
    const std::string scheme = lower(value.substr(0, scheme_end));
    std::string_view rest = std::string_view(value).substr(scheme_end + 3);

    // Links as Telegram shares them.
    const auto q = rest.find('?');
    // Only this copy is lowercased for matching. The query keeps its case, which matters for
    // passwords and Base64 secrets.
    const std::string path = lower(std::string(rest.substr(0, q)));
    if (scheme == "tg" && (path == "proxy" || path == "socks")) {
        if (q == std::string_view::npos) bad("в ссылке нет параметров");
        parse_link_query(rest.substr(q + 1), path == "socks", out);
        return out;
    }
    if ((scheme == "https" || scheme == "http") &&
        (path == "t.me/proxy" || path == "t.me/socks" || path == "telegram.me/proxy" ||
         path == "telegram.me/socks")) {
        if (q == std::string_view::npos) bad("в ссылке нет параметров");
        parse_link_query(rest.substr(q + 1), path.ends_with("socks"), out);
        return out;
    }

    // Both spellings act alike because the target host name goes to the proxy unresolved.
    if (scheme == "socks5" || scheme == "socks5h") {
        out.kind = ProxyKind::Socks5;
    } else if (scheme == "http") {
        out.kind = ProxyKind::HttpConnect;
    } else {
        bad("неизвестная схема «" + scheme.substr(0, 16) + "»");
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Runs before the credentials are cut off, so a '/', '?' or '#' in a password has to be
    // percent-encoded.
    if (rest.find_first_of("/?#") != std::string_view::npos) bad("лишняя часть после порта");
    // The last '@' ends the credentials and the first colon ends the login. "u:p@s:s@h:1"
    // therefore gives login "u", password "p@s:s" and host "h".
    const auto at = rest.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view info = rest.substr(0, at);
        const auto colon = info.find(':');
        out.username = percent_decode(info.substr(0, colon), false);
        if (colon != std::string_view::npos) out.password = percent_decode(info.substr(colon + 1), false);
        if (out.username.empty()) bad("пустой логин прокси");
        // SOCKS5 sends each length in a single byte; the sizes are measured after
        // percent-decoding, as the bytes go out.
        if (out.kind == ProxyKind::Socks5 && (out.username.size() > 255 || out.password.size() > 255)) {
            bad("логин и пароль SOCKS5 — не длиннее 255 байт");
        }
        rest.remove_prefix(at + 1);
    }
    parse_host_port(rest, out);
    return out;
}

}  // namespace mtproto::net
