// Signing the primary account in by a QR code scanned in the Telegram app,
// with the two-step password when Telegram asks for it.
//
// Runs for up to a few minutes on the caller's (worker) thread with its own
// loop and client, and talks back through callbacks called on that thread:
// `on_qr` with each step report (must return quickly), `on_password` for the
// two-step password (may block), `should_stop` at the start of every turn of
// the refresh loop (at least every 3 seconds while waiting for a scan).
// Missing API credentials throw std::runtime_error; every other outcome is a
// result record. Must not run at the same time as a code sign-in step.
#pragma once

#include "app/environment.h"
#include "telegram/auth_client.h"
#include "telegram/code_sign_in.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace telegram {

struct QrReport {
    std::string step;  // connect, token, scan, password
    std::string message;
    std::optional<std::string> url;         // scan only: the login link
    std::optional<std::int64_t> expiresAt;  // scan only: Unix seconds
};

using QrCallback = std::function<void(const QrReport&)>;
using StopCallback = std::function<bool()>;

inline constexpr const char* QR_PASSWORD_PROMPT = "Введите пароль двухэтапной защиты Telegram.";
inline constexpr int QR_DEFAULT_TIMEOUT_SECONDS = 180;
inline constexpr int QR_MIN_TIMEOUT_SECONDS = 30;

// tg://login?token= and the token in URL-safe Base64 without padding.
std::string qr_login_url(const std::string& token);

SignInResult run_telegram_qr_authorization(const QrCallback& on_qr, const PasswordCallback& on_password = {},
                                           const StopCallback& should_stop = {},
                                           int timeout_seconds = QR_DEFAULT_TIMEOUT_SECONDS,
                                           bool force_reauth = false,
                                           const app::EnvLocations& where = app::current_env_locations(),
                                           const AuthClientFactory& factory = default_auth_client_factory());

}  // namespace telegram
