// Base64 as the outside world writes it: the standard alphabet for HTTP
// credentials, the URL-safe one without padding for Telegram links.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

enum class Base64Alphabet { Standard, UrlSafe };

// Standard output is padded with "="; URL-safe output is not.
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);
// Accepts either alphabet, with or without padding; nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace base
