// Where the client connects and which server keys it trusts.
//
// Production: Telegram's DCs 1-5 on port 443 and its production RSA key. For
// the sandbox and tests two variables of the process environment replace them
// (never read from .env files, so a credentials file cannot redirect the
// account to another server):
//   KORVANA_TELEGRAM_DCS      "1=127.0.0.1:4001,2=127.0.0.1:4002"
//   KORVANA_TELEGRAM_RSA_KEY  path of a PEM RSA public key (PKCS#1 or SPKI)
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "mtproto/client_store.h"

namespace mtproto::net {

inline constexpr const char* DCS_ENV = "KORVANA_TELEGRAM_DCS";
inline constexpr const char* RSA_KEY_ENV = "KORVANA_TELEGRAM_RSA_KEY";

class EndpointError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An RSA public key as the handshake needs it: big-endian modulus and exponent.
struct RsaPublicKey {
    std::string n;
    std::string e;
};

struct Endpoints {
    std::map<int, DcAddress> dcs;
    std::vector<RsaPublicKey> rsa_keys;
    // Set when the environment points the client at a sandbox; DC addresses
    // that the server announces in help.getConfig are then ignored.
    bool overridden = false;

    static Endpoints production();
    // production() with the two environment variables applied; throws
    // EndpointError on a malformed value or an unreadable key file.
    static Endpoints from_environment();

    // Throws EndpointError when the DC is not known.
    const DcAddress& address(int dc_id) const;
};

// "1=127.0.0.1:4001,2=127.0.0.1:4002"; throws EndpointError.
std::map<int, DcAddress> parse_dc_list(std::string_view text);
RsaPublicKey read_rsa_public_key_pem(const std::filesystem::path& path);
RsaPublicKey parse_rsa_public_key_pem(std::string_view pem);

}  // namespace mtproto::net
