#include "mtproto/net/endpoints.h"

#include "base/paths.h"
#include "base/process_env.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace mtproto::net {

namespace {

// IPv4 addresses of the production DCs as built into Telegram's own clients;
// help.getConfig may announce newer ones.
struct BuiltinDc {
    int id;
    const char* host;
};
constexpr BuiltinDc PRODUCTION_DCS[] = {
    {1, "149.154.175.50"}, {2, "149.154.167.51"}, {3, "149.154.175.100"},
    {4, "149.154.167.91"}, {5, "149.154.171.5"},
};
constexpr std::uint16_t PRODUCTION_PORT = 443;

// Telegram's production server key (fingerprint 0xd09d1d85de64fd85).
constexpr const char* PRODUCTION_RSA_N =
    "e8bb3305c0b52c6cf2afdf7637313489e63e05268e5badb601af417786472e5f93b85438968e20e6729a301c0afc121bf7151f83"
    "4436f7"
    "fda680847a66bf64accec78ee21c0b316f0edafe2f41908da7bd1f4a5107638eeb67040ace472a14f90d9f7c2b7def99688ba307"
    "3adb57"
    "50bb02964902a359fe745d8170e36876d4fd8a5d41b2a76cbff9a13267eb9580b2d06d10357448d20d9da2191cb5d8c93982961c"
    "dfde"
    "da629e37f1fb09a0722027696032fe61ed663db7a37f6f263d370f69db53a0dc0a1748bdaaff6209d5645485e6e001d195325575"
    "7e4b8e"
    "42813347b11da6ab500fd0ace7e6dfa3736199ccaf9397ed0745a427dcfa6cd67bcb1acff3";

// Takes digits in pairs, so "e8bb" becomes the two bytes E8 BB. Bad digits are not reported, so
// the input must be an even run of hex digits.
std::string from_hex(std::string_view hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        unsigned v = 0;
        std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
        out.push_back(static_cast<char>(v));
    }
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

template <typename T>
bool parse_int(std::string_view s, T& out) {
    // Checking p as well as ec demands that the whole text is a number: "80x" parses as 80 but
    // stops short of the end. Empty text fails, and so does overflow, such as 70000 into a 16-bit
    // port.
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

std::string bn_bytes(const BIGNUM* bn) {
    // BN_num_bytes gives the shortest length, so there are no leading zero bytes: 65537 comes out
    // as 01 00 01.
    std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
    BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

}  // namespace

Endpoints Endpoints::production() {
    Endpoints e;
    for (const auto& dc : PRODUCTION_DCS) e.dcs[dc.id] = DcAddress{dc.id, dc.host, PRODUCTION_PORT};
    // The length 3 must be passed because the middle byte is zero; without it the string would end
    // after the first byte.
    e.rsa_keys.push_back({from_hex(PRODUCTION_RSA_N), std::string("\x01\x00\x01", 3)});
    return e;
}

Endpoints Endpoints::from_environment() {
    Endpoints e = production();
    if (const auto dcs = base::get_process_env(DCS_ENV); dcs && !dcs->empty()) {
        e.dcs = parse_dc_list(*dcs);
        e.overridden = true;
    }
    if (const auto key = base::get_process_env(RSA_KEY_ENV); key && !key->empty()) {
        e.rsa_keys = {read_rsa_public_key_pem(base::u8path(*key))};
        e.overridden = true;
    }
    return e;
}

// The reference points into dcs, so it must not be used after the entry or the Endpoints object is
// gone.
const DcAddress& Endpoints::address(int dc_id) const {
    auto it = dcs.find(dc_id);
    if (it == dcs.end()) throw EndpointError("no address for DC " + std::to_string(dc_id));
    return it->second;
}

std::map<int, DcAddress> parse_dc_list(std::string_view text) {
    std::map<int, DcAddress> out;
    while (!text.empty()) {
        auto comma = text.find(',');
        std::string_view item = trim(text.substr(0, comma));
        // The text has to advance before the continue below, or an empty item as in "1=a:1,,2=b:2"
        // would loop forever.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        // The last colon starts the port, so an IPv6 host keeps its own colons, as in
        // "1=[::1]:443".
        auto colon = item.rfind(':');
        int id = 0;
        std::uint16_t port = 0;
        // The separator positions are tested first because the substr calls after them rely on
        // both being found. The last test, colon == eq + 1, catches an empty host as in "1=:4001".
        if (eq == std::string_view::npos || colon == std::string_view::npos || colon < eq ||
            !parse_int(trim(item.substr(0, eq)), id) || !parse_int(item.substr(colon + 1), port) || id <= 0 ||
            port == 0 || colon == eq + 1) {
            throw EndpointError(std::string(DCS_ENV) + ": expected id=host:port, got \"" + std::string(item) +
                                "\"");
        }
        std::string host(trim(item.substr(eq + 1, colon - eq - 1)));
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        // When an id is repeated, the last entry wins.
        out[id] = DcAddress{id, host, port};
    }
    if (out.empty()) throw EndpointError(std::string(DCS_ENV) + " names no DC");
    return out;
}

RsaPublicKey parse_rsa_public_key_pem(std::string_view pem) {
    // The decoder takes both SPKI "BEGIN PUBLIC KEY" and the PKCS#1
    // "BEGIN RSA PUBLIC KEY" form Telegram publishes its keys in.
    EVP_PKEY* raw = nullptr;
    // The decoder stores the key through raw. It stays null if the context cannot be created or
    // the decoding fails, so the one test of raw below covers both.
    OSSL_DECODER_CTX* dctx =
        OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
    if (dctx) {
        const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
        std::size_t len = pem.size();
        OSSL_DECODER_from_data(dctx, &data, &len);
        OSSL_DECODER_CTX_free(dctx);
    }
    if (!raw) throw EndpointError("not a PEM RSA public key");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    if (!EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n) ||
        !EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e)) {
        // The modulus may have been allocated before the exponent failed, so both are freed;
        // BN_free accepts null.
        BN_free(n);
        BN_free(e);
        throw EndpointError("not an RSA key");
    }
    RsaPublicKey out{bn_bytes(n), bn_bytes(e)};
    BN_free(n);
    BN_free(e);
    return out;
}

RsaPublicKey read_rsa_public_key_pem(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw EndpointError(std::string(RSA_KEY_ENV) + ": cannot read " + base::path_text(path));
    std::stringstream ss;
    ss << in.rdbuf();
    return parse_rsa_public_key_pem(ss.str());
}

}  // namespace mtproto::net
