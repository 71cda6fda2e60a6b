// Russian messages for Telegram failures: the live connection check, the
// reader session and both ways of signing in share these tables.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace telegram {

// Eleven lines about clock and network trouble, shown when Telegram is slow.
std::string _telegram_connection_help_message();

// The text a failure is judged by: its message with white space collapsed;
// empty for a time limit that ran out.
std::string failure_text(const std::exception& failure);

// The live check's message for a failure text.
std::string _telegram_error_message(std::string_view failure_text);
std::string _telegram_error_message(const std::exception& failure);

bool _is_session_password_needed(const std::exception& failure);

// The sign-in failure table.
std::string _telegram_auth_error(const std::exception& failure);

}  // namespace telegram
