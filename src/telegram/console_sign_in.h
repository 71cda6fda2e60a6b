// The console sign-in dialogue of the `_auth_single` helper: request a code,
// read it, ask for the two-step password when Telegram wants it, and leave
// the signed-in session file behind.
#pragma once

#include "telegram/code_sign_in.h"

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace telegram {

// Reads a line without echoing it; nothing at the end of input.
using SecretReader = std::function<std::optional<std::string>(const std::string& prompt)>;

// The terminal's own hidden input (echo off while typing).
SecretReader terminal_secret_reader(std::istream& in, std::ostream& out);

// What the helper signs in with.
struct HelperCredentials {
    std::string api_id;
    std::string api_hash;
    std::string phone;
    std::string session;
};

// The helper's command line (without the program name): API ID, API hash,
// phone and session name; or the session name alone, with the other three
// from the process environment (AUTH_ENV_* of authorization_launch.h), which
// are then removed from it so that nothing the helper starts inherits them.
// Nothing when neither form is complete.
std::optional<HelperCredentials> helper_credentials(const std::vector<std::string>& args);

// 0 when the account signed in, 1 otherwise.
int run_console_sign_in(const SignInTarget& target, std::istream& in, std::ostream& out,
                        const SecretReader& read_secret,
                        const AuthClientFactory& factory = default_auth_client_factory());

}  // namespace telegram
