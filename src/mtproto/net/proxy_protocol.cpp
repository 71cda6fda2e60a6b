/*
 * Builds and checks the handshake bytes for three kinds of proxy without touching a socket: the
 * caller moves the bytes and calls the functions in protocol order. The SOCKS5 and HTTP CONNECT
 * parts keep no state; they return bytes to send, or throw ProxyProtocolError on an answer that
 * ends the attempt. The fake-TLS part does keep state: Client and Server collect input in pending_
 * until a whole greeting is there, show that they hold the shared secret through an HMAC in the
 * random field, then set established_. From then on unwrap() strips record headers from what
 * arrives and records() adds them to what leaves.
 */
#include "mtproto/net/proxy_protocol.h"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <cstring>

#include "base/base64.h"
#include "mtproto/crypto/hash.h"

namespace mtproto::net {

using Kind = ProxyProtocolError::Kind;

namespace {

[[noreturn]] void malformed(const std::string& what) {
    throw ProxyProtocolError(Kind::Malformed, what);
}

// High byte first, as SOCKS5 ports and TLS lengths are sent: 443 is 0x01BB and goes out as 01 BB.
// Bits above the lowest 16 are dropped, so v must not exceed 65535.
void put16(std::vector<std::uint8_t>& out, std::size_t v) {
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Does no bounds check: the caller must have made sure that b holds at least at + 2 bytes.
std::size_t get16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::size_t>(b[at]) << 8 | b[at + 1];
}

}  // namespace

// ---------------------------------------------------------------- SOCKS5

namespace socks5 {

// The second byte counts the methods after it, so it has to change along with the list.
std::vector<std::uint8_t> greeting(bool with_password) {
    if (with_password) return {0x05, 0x02, 0x00, 0x02};
    return {0x05, 0x01, 0x00};
}

std::uint8_t parse_method(std::span<const std::uint8_t> reply) {
    if (reply.size() != 2 || reply[0] != 0x05) malformed("the proxy does not speak SOCKS5");
    // 0xFF means that no offered method was acceptable. Testing it before the unknown-method check
    // gives the caller BadCredentials, a login problem, and not Malformed.
    if (reply[1] == 0xFF)
        throw ProxyProtocolError(Kind::BadCredentials, "the SOCKS5 proxy accepts none of our methods");
    if (reply[1] != 0x00 && reply[1] != 0x02) malformed("the SOCKS5 proxy chose an unknown method");
    return reply[1];
}

std::vector<std::uint8_t> password_request(std::string_view user, std::string_view password) {
    // Each string is sent behind a single length byte. A longer one would have its length cut by
    // the casts below, and the proxy would split the fields in the wrong place.
    if (user.empty() || user.size() > 255 || password.size() > 255) {
        throw ProxyProtocolError(Kind::BadCredentials, "SOCKS5 user name and password must be 1-255 bytes");
    }
    std::vector<std::uint8_t> out{0x01, static_cast<std::uint8_t>(user.size())};
    out.insert(out.end(), user.begin(), user.end());
    out.push_back(static_cast<std::uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    return out;
}

void check_password_reply(std::span<const std::uint8_t> reply) {
    if (reply.size() != 2 || reply[0] != 0x01) malformed("bad SOCKS5 authentication reply");
    if (reply[1] != 0x00)
        throw ProxyProtocolError(Kind::BadCredentials, "the SOCKS5 proxy refused the credentials");
}

std::vector<std::uint8_t> connect_request(std::string_view host, std::uint16_t port) {
    std::vector<std::uint8_t> out{0x05, 0x01, 0x00};
    std::error_code ec;
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (!ec && addr.is_v4()) {
        out.push_back(0x01);
        auto b = addr.to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else if (!ec && addr.is_v6()) {
        out.push_back(0x04);
        auto b = addr.to_v6().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else {
        if (host.empty() || host.size() > 255) malformed("host name too long for SOCKS5");
        out.push_back(0x03);
        out.push_back(static_cast<std::uint8_t>(host.size()));
        out.insert(out.end(), host.begin(), host.end());
    }
    put16(out, port);
    return out;
}

// Five bytes are the least that settle the length: byte 3 is the address type and, for a name,
// byte 4 is its length. Header, address and port add up to 10, 22, or 7 plus the name length, so a
// 9-byte name makes 16. Reading less would leave reply bytes at the front of the tunnel data.
std::size_t reply_length(std::span<const std::uint8_t> head) {
    if (head.size() < 5 || head[0] != 0x05) malformed("bad SOCKS5 reply");
    switch (head[3]) {
        case 0x01:
            return 4 + 4 + 2;
        case 0x04:
            return 4 + 16 + 2;
        case 0x03:
            return 4 + 1 + head[4] + 2;
        default:
            malformed("bad SOCKS5 reply address");
    }
}

void check_reply(std::span<const std::uint8_t> reply) {
    if (reply.size() < 2 || reply[0] != 0x05) malformed("bad SOCKS5 reply");
    // Indexed by the reply code, so the order is fixed by the protocol: code 5 is "connection
    // refused". Codes from 9 up lie outside the table and get the fallback text.
    static const char* const REASONS[] = {
        "succeeded",           "general failure",       "connection not allowed by ruleset",
        "network unreachable", "host unreachable",      "connection refused",
        "TTL expired",         "command not supported", "address type not supported"};
    if (reply[1] == 0x00) return;
    const char* reason = reply[1] < std::size(REASONS) ? REASONS[reply[1]] : "unknown error";
    throw ProxyProtocolError(Kind::Refused, std::string("SOCKS5 proxy: ") + reason);
}

}  // namespace socks5

// ---------------------------------------------------------- HTTP CONNECT

namespace http_connect {

namespace {
constexpr std::size_t MAX_HEADER = 16 * 1024;
}

std::string request(std::string_view host, std::uint16_t port, std::string_view user,
                    std::string_view password) {
    std::string target = std::string(host);
    // A colon cannot occur in a host name or an IPv4 address, so it marks an IPv6 literal, which
    // needs brackets to keep its colons apart from the port: ::1 with 443 gives [::1]:443. The
    // host must come in without brackets.
    if (target.find(':') != std::string::npos) target = "[" + target + "]";
    target += ":" + std::to_string(port);
    std::string out = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (!user.empty()) {
        out += "Proxy-Authorization: Basic " +
               base::base64_encode(std::string(user) + ":" + std::string(password)) + "\r\n";
    }
    out += "\r\n";
    return out;
}

std::size_t header_length(std::string_view received) {
    const auto end = received.find("\r\n\r\n");
    // Searched before the size check, so a long read that does contain the blank line is accepted.
    // A found end gives at least 4, which leaves 0 free to mean "read more". Bytes past the result
    // are already tunnel data.
    if (end != std::string_view::npos) return end + 4;
    if (received.size() > MAX_HEADER) malformed("the HTTP proxy's answer has no end");
    return 0;
}

void check_response(std::string_view header) {
    // "HTTP/1.x NNN reason"
    if (header.size() < 12 || header.substr(0, 7) != "HTTP/1." || header[8] != ' ') {
        malformed("the proxy does not speak HTTP");
    }
    // Characters 9 to 11, as in "HTTP/1.1 200 OK"; the length check above makes sure they exist.
    const std::string_view code = header.substr(9, 3);
    if (!std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        malformed("bad HTTP status line from the proxy");
    }
    const auto line_end = header.find("\r\n");
    const std::string status_line(header.substr(0, line_end));
    if (code[0] == '2') return;
    // 407 is the standard answer; some proxies (tinyproxy) answer CONNECT with 401.
    if (code == "407" || code == "401")
        throw ProxyProtocolError(Kind::BadCredentials, "HTTP proxy: " + status_line);
    throw ProxyProtocolError(Kind::Refused, "HTTP proxy: " + status_line);
}

}  // namespace http_connect

// -------------------------------------------------------------- fake TLS

namespace fake_tls {

namespace {

// Both hellos begin with the same 5 + 4 + 2 bytes, so one offset serves client and server for
// writing, zeroing and checking the random.
constexpr std::size_t RANDOM_AT = 11;  // record header 5 + handshake header 4 + version 2
constexpr std::size_t RANDOM_SIZE = 32;
constexpr std::size_t HELLO_SIZE = 517;  // what common browsers send
constexpr std::size_t MAX_RECORD = 16384;
constexpr std::uint8_t CHANGE_CIPHER[] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};

std::vector<std::uint8_t> key_of(std::span<const std::uint8_t> secret) {
    if (secret.size() != 16) throw std::invalid_argument("fake TLS needs a 16-byte secret");
    return {secret.begin(), secret.end()};
}

// Hashes a, then b. The server's answer is hashed with the client random in front, which ties it
// to one particular hello; for the hello itself b stays empty.
std::vector<std::uint8_t> hmac(const std::vector<std::uint8_t>& key, std::span<const std::uint8_t> a,
                               std::span<const std::uint8_t> b = {}) {
    auto d = crypto::hmac_sha256(crypto::ByteView(key), {crypto::ByteView(a), crypto::ByteView(b)});
    return {d.begin(), d.end()};
}

void le32_xor(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] ^= static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF);
}

std::uint32_t le32(const std::uint8_t* at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    return v;
}

// The pointer is taken after resize(), since growing the vector may move its storage.
void random_bytes(const transport::RandomFill& random, std::vector<std::uint8_t>& out, std::size_t n) {
    const auto at = out.size();
    out.resize(at + n);
    random(std::span<std::uint8_t>(out.data() + at, n));
}

// Splits `data` into application-data records.
void records(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& wire) {
    // 40000 bytes become records of 16384, 16384 and 7232. Empty data writes no record.
    for (std::size_t at = 0; at < data.size(); at += MAX_RECORD) {
        const std::size_t n = std::min(MAX_RECORD, data.size() - at);
        wire.insert(wire.end(), {0x17, 0x03, 0x03});
        put16(wire, n);
        wire.insert(wire.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                    data.begin() + static_cast<std::ptrdiff_t>(at + n));
    }
}

// Takes complete records off the front of `pending`: application data goes
// to `app`, change-cipher-spec records are skipped, anything else is refused.
void unwrap(std::vector<std::uint8_t>& pending, std::vector<std::uint8_t>& app) {
    // Walks over whole records and drops them with one erase at the end; a partial record stays at
    // the front of pending for the next call.
    std::size_t at = 0;
    while (pending.size() - at >= 5) {
        const std::span<const std::uint8_t> head(pending.data() + at, 5);
        if (head[1] != 0x03 || head[2] != 0x03) malformed("bad TLS record");
        const std::size_t len = get16(head, 3);
        // Checked before waiting for the body, so an impossible length is refused at once. The
        // limit is 256 bytes above the largest record that records() writes.
        if (len > MAX_RECORD + 256) malformed("TLS record too long");
        if (pending.size() - at < 5 + len) break;
        if (head[0] == 0x17) {
            app.insert(app.end(), pending.begin() + static_cast<std::ptrdiff_t>(at + 5),
                       pending.begin() + static_cast<std::ptrdiff_t>(at + 5 + len));
        } else if (head[0] != 0x14) {
            malformed("unexpected TLS record type");
        }
        at += 5 + len;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
}

// The extensions of a TLS 1.3 hello that names `domain`, padded so that the
// whole record is HELLO_SIZE bytes.
void hello_extensions(std::vector<std::uint8_t>& out, std::string_view domain,
                      const transport::RandomFill& random, std::size_t record_so_far) {
    std::vector<std::uint8_t> ext;
    // server_name
    ext.insert(ext.end(), {0x00, 0x00});
    // The nested lengths count inwards: the extension holds list length 2, name type 1, name
    // length 2 and the name, the list 2 bytes less. An 11-byte domain gives 16, 14 and 11.
    put16(ext, domain.size() + 5);
    put16(ext, domain.size() + 3);
    ext.push_back(0x00);
    put16(ext, domain.size());
    ext.insert(ext.end(), domain.begin(), domain.end());
    // supported_groups: x25519
    ext.insert(ext.end(), {0x00, 0x0a, 0x00, 0x04, 0x00, 0x02, 0x00, 0x1d});
    // signature_algorithms: rsa_pss_rsae_sha256, ecdsa_secp256r1_sha256
    ext.insert(ext.end(), {0x00, 0x0d, 0x00, 0x06, 0x00, 0x04, 0x08, 0x04, 0x04, 0x03});
    // key_share: one x25519 share
    ext.insert(ext.end(), {0x00, 0x33, 0x00, 0x26, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20});
    random_bytes(random, ext, 32);
    // supported_versions: TLS 1.3
    ext.insert(ext.end(), {0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04});
    // The 2 is the length field in front of the extensions. hello() passes 86, and the extensions
    // so far take 76 plus the domain, so an 11-byte domain gives used = 175 and pad = 338; with
    // the 4-byte padding header that makes 517.
    const std::size_t used = record_so_far + 2 + ext.size();
    if (used + 4 <= HELLO_SIZE) {
        const std::size_t pad = HELLO_SIZE - used - 4;
        ext.insert(ext.end(), {0x00, 0x15});
        put16(ext, pad);
        ext.insert(ext.end(), pad, 0x00);
    }
    put16(out, ext.size());
    out.insert(out.end(), ext.begin(), ext.end());
}

// The server name of a client hello, "" when it names none.
std::string server_name(std::span<const std::uint8_t> hello) {
    // Starts at the session id. need() checks that a length field is there before it is read, and
    // a jump that goes too far is caught by the next check.
    std::size_t at = 5 + 4 + 2 + RANDOM_SIZE;
    auto need = [&](std::size_t n) {
        if (at + n > hello.size()) malformed("truncated TLS hello");
    };
    need(1);
    at += 1 + hello[at];  // session id
    need(2);
    at += 2 + get16(hello, at);  // cipher suites
    need(1);
    at += 1 + hello[at];  // compression methods
    need(2);
    const std::size_t end = at + 2 + get16(hello, at);
    at += 2;
    if (end > hello.size()) malformed("truncated TLS hello");
    while (at + 4 <= end) {
        const std::size_t type = get16(hello, at), len = get16(hello, at + 2);
        at += 4;
        if (at + len > end) malformed("truncated TLS extension");
        if (type == 0 && len >= 5) {
            const std::size_t name_len = get16(hello, at + 3);
            if (5 + name_len > len) malformed("bad TLS server name");
            return {reinterpret_cast<const char*>(hello.data() + at + 5), name_len};
        }
        at += len;
    }
    return {};
}

}  // namespace

Client::Client(std::span<const std::uint8_t> secret, std::string domain, transport::RandomFill random,
               std::uint32_t unix_time)
    : secret_(key_of(secret)), domain_(std::move(domain)), random_(std::move(random)), unix_time_(unix_time) {
    // 253 bytes is also short enough for padding: the longest domain gives 417 bytes before it,
    // below HELLO_SIZE.
    if (domain_.empty() || domain_.size() > 253) throw std::invalid_argument("fake TLS needs a domain");
}

std::vector<std::uint8_t> Client::hello() {
    std::vector<std::uint8_t> h{0x16, 0x03, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 0x03};
    h.insert(h.end(), RANDOM_SIZE, 0x00);
    h.push_back(0x20);
    random_bytes(random_, h, 32);  // session id
    const std::uint8_t suites[] = {0x00, 0x06, 0x13, 0x01, 0x13, 0x02, 0x13, 0x03};
    h.insert(h.end(), std::begin(suites), std::end(suites));
    h.insert(h.end(), {0x01, 0x00});
    hello_extensions(h, domain_, random_, h.size());
    // For the padded 517 bytes, record is 512 and handshake 508, so h[3..4] become 02 00 and
    // h[6..8] become 00 01 FC. Both must be in place before the HMAC, which covers them.
    const std::size_t record = h.size() - 5, handshake = record - 4;
    h[3] = static_cast<std::uint8_t>(record >> 8);
    h[4] = static_cast<std::uint8_t>(record & 0xFF);
    h[6] = static_cast<std::uint8_t>((handshake >> 16) & 0xFF);
    h[7] = static_cast<std::uint8_t>((handshake >> 8) & 0xFF);
    h[8] = static_cast<std::uint8_t>(handshake & 0xFF);
    auto digest = hmac(secret_, h);
    le32_xor(digest.data() + 28, unix_time_);
    std::copy(digest.begin(), digest.end(), h.begin() + RANDOM_AT);
    // Kept because the server's answer is computed over it. A second hello() replaces it, and an
    // answer to the first would then fail the check.
    client_random_.assign(digest.begin(), digest.end());
    return h;
}

void Client::receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& app) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    if (!established_) {
        if (client_random_.empty()) malformed("fake TLS answer before our hello");
        // ServerHello, ChangeCipherSpec, one application-data record.
        std::size_t at = 0;
        // Checks each header as soon as it is there, but leaves the records in pending_ until all
        // three are complete. A short read just returns, and the next call starts again from the
        // front.
        for (std::uint8_t type : {std::uint8_t{0x16}, std::uint8_t{0x14}, std::uint8_t{0x17}}) {
            if (pending_.size() < at + 5) return;
            if (pending_[at] != type || pending_[at + 1] != 0x03 || pending_[at + 2] != 0x03) {
                malformed("the proxy did not answer as a fake-TLS MTProxy");
            }
            at += 5 + get16(pending_, at + 3);
            if (pending_.size() < at) return;
        }
        // Handshake header 4, version 2 and random 32 make 38, so the random at bytes 11 to 42
        // lies within the first record.
        if (get16(pending_, 3) < 2 + RANDOM_SIZE + 4) malformed("short fake-TLS server hello");
        std::vector<std::uint8_t> answer(pending_.begin(),
                                         pending_.begin() + static_cast<std::ptrdiff_t>(at));
        std::vector<std::uint8_t> server_random(answer.begin() + RANDOM_AT,
                                                answer.begin() + RANDOM_AT + RANDOM_SIZE);
        std::fill_n(answer.begin() + RANDOM_AT, RANDOM_SIZE, 0x00);
        if (hmac(secret_, client_random_, answer) != server_random) {
            malformed("the proxy's fake-TLS answer does not match the secret");
        }
        // Bytes after the greeting stay in pending_ and go through unwrap() in this same call, so
        // transport data that came along with it is not lost.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
        established_ = true;
    }
    unwrap(pending_, app);
}

void Client::wrap(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& wire) {
    if (!sent_change_cipher_) {
        wire.insert(wire.end(), std::begin(CHANGE_CIPHER), std::end(CHANGE_CIPHER));
        sent_change_cipher_ = true;
    }
    records(data, wire);
}

// Unlike Client, this takes an empty domain, which turns the server-name check off.
Server::Server(std::span<const std::uint8_t> secret, std::string domain, transport::RandomFill random,
               std::uint32_t unix_time, std::uint32_t max_skew_seconds)
    : secret_(key_of(secret)),
      domain_(std::move(domain)),
      random_(std::move(random)),
      unix_time_(unix_time),
      max_skew_(max_skew_seconds) {}

void Server::receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& app,
                     std::vector<std::uint8_t>& reply) {
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    if (!established_) {
        if (pending_.size() < 5) return;
        if (pending_[0] != 0x16 || pending_[1] != 0x03 || pending_[2] != 0x01) malformed("not a TLS hello");
        const std::size_t len = get16(pending_, 3);
        // The lower bound, 39, reaches through the session id's length byte, so hello[43] can be
        // read below. The upper one limits what is buffered before the client has shown the
        // secret.
        if (len < 4 + 2 + RANDOM_SIZE + 1 || len > 4096) malformed("bad TLS hello length");
        if (pending_.size() < 5 + len) return;
        std::vector<std::uint8_t> hello(pending_.begin(),
                                        pending_.begin() + static_cast<std::ptrdiff_t>(5 + len));
        std::vector<std::uint8_t> client_random(hello.begin() + RANDOM_AT,
                                                hello.begin() + RANDOM_AT + RANDOM_SIZE);
        std::fill_n(hello.begin() + RANDOM_AT, RANDOM_SIZE, 0x00);
        const auto expected = hmac(secret_, hello);
        // The last 4 bytes are left out because the client XORed its time into them; XORing them
        // with the expected ones below gives that time back.
        if (!std::equal(expected.begin(), expected.begin() + 28, client_random.begin())) {
            malformed("fake-TLS hello made with another secret");
        }
        const std::uint32_t sent_time = le32(expected.data() + 28) ^ le32(client_random.data() + 28);
        // Subtracts the smaller from the larger, as the unsigned difference would otherwise wrap.
        // 1000 against 1090 gives 90 either way round.
        const std::uint32_t skew = sent_time > unix_time_ ? sent_time - unix_time_ : unix_time_ - sent_time;
        if (skew > max_skew_) malformed("fake-TLS hello too old or from the future");
        if (!domain_.empty() && server_name(hello) != domain_) malformed("fake-TLS hello for another domain");
        const std::size_t sid_at = RANDOM_AT + RANDOM_SIZE;
        const std::size_t sid_len = hello[sid_at];
        if (sid_len > 32 || sid_at + 1 + sid_len > hello.size()) malformed("bad TLS session id");

        std::vector<std::uint8_t> body{0x03, 0x03};
        body.insert(body.end(), RANDOM_SIZE, 0x00);
        body.push_back(static_cast<std::uint8_t>(sid_len));
        body.insert(body.end(), hello.begin() + static_cast<std::ptrdiff_t>(sid_at + 1),
                    hello.begin() + static_cast<std::ptrdiff_t>(sid_at + 1 + sid_len));
        body.insert(body.end(), {0x13, 0x01, 0x00});
        std::vector<std::uint8_t> ext{0x00, 0x33, 0x00, 0x24, 0x00, 0x1d, 0x00, 0x20};
        random_bytes(random_, ext, 32);
        ext.insert(ext.end(), {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04});
        put16(body, ext.size());
        body.insert(body.end(), ext.begin(), ext.end());

        std::vector<std::uint8_t> answer{0x16, 0x03, 0x03};
        // The body plus 4 bytes of handshake header: with a 32-byte session id, 118 + 4 = 122.
        put16(answer, body.size() + 4);
        answer.push_back(0x02);
        answer.push_back(0x00);
        put16(answer, body.size());
        answer.insert(answer.end(), body.begin(), body.end());
        answer.insert(answer.end(), std::begin(CHANGE_CIPHER), std::end(CHANGE_CIPHER));
        std::uint8_t size_draw[2];
        random_(size_draw);
        // Gives 1024 to 4095 bytes, so the answer's length varies. A draw of 0x1234 is 4660, which
        // modulo 3072 is 1588, so the record holds 2612.
        const std::size_t filler = 1024 + (static_cast<std::size_t>(size_draw[0]) << 8 | size_draw[1]) % 3072;
        answer.insert(answer.end(), {0x17, 0x03, 0x03});
        put16(answer, filler);
        random_bytes(random_, answer, filler);
        // All three records must be complete and the random still zero here, as Client::receive()
        // hashes them in that form; the digest is copied in afterwards.
        const auto server_random = hmac(secret_, client_random, answer);
        std::copy(server_random.begin(), server_random.end(), answer.begin() + RANDOM_AT);
        reply.insert(reply.end(), answer.begin(), answer.end());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(5 + len));
        established_ = true;
    }
    unwrap(pending_, app);
}

// Needs no ChangeCipherSpec of its own, since the answer to the hello carried one.
void Server::wrap(std::span<const std::uint8_t> data, std::vector<std::uint8_t>& wire) {
    records(data, wire);
}

}  // namespace fake_tls

}  // namespace mtproto::net
