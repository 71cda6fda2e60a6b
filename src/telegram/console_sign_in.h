// The console sign-in dialogue of the `_auth_single` helper: request a code,
// read it, ask for the two-step password when Telegram wants it, and leave
// the signed-in session file behind.
#pragma once

#include "telegram/code_sign_in.h"

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace telegram {

// Reads a line without echoing it; nothing at the end of input.
using SecretReader = std::function<std::optional<std::string>(const std::string& prompt)>;

// The terminal's own hidden input (echo off while typing).
SecretReader terminal_secret_reader(std::istream& in, std::ostream& out);

// 0 when the account signed in, 1 otherwise.
int run_console_sign_in(const SignInTarget& target, std::istream& in, std::ostream& out,
                        const SecretReader& read_secret,
                        const AuthClientFactory& factory = default_auth_client_factory());

}  // namespace telegram
