// Signing the primary account in with a login code sent by Telegram, then the
// two-step password when the account has one.
//
// Three synchronous steps that the sign-in dialog calls in turn, each on a
// worker thread with its own short-lived loop and client; nothing stays in
// memory between them (the dialog carries the phone code hash, the session
// file the auth key). A missing precondition throws std::runtime_error with
// the Russian text to show; every later failure is answered as a record with
// `ok` false. Must not run at the same time as another sign-in step.
#pragma once

#include "app/environment.h"
#include "telegram/auth_client.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace telegram {

struct Delivery {
    std::string type;  // APP, SMS, CALL, ..., UNKNOWN
    std::string label;
    std::string instruction;
};

// From a sent-code or code type constructor ("auth.sentCodeTypeApp",
// "auth.codeTypeCall"); an empty name gives UNKNOWN.
Delivery delivery_from_type(std::string_view constructor_name);

struct CodeRequestResult {
    bool ok = false;
    std::string phone;
    std::string phoneCodeHash;
    Delivery delivery;
    std::optional<Delivery> nextDelivery;
    std::optional<int> timeout;
    std::string message;
};

std::string _sent_code_message(const CodeRequestResult& sent, bool repeated);

struct SignInResult {
    bool ok = false;
    bool needsPassword = false;
    bool cancelled = false;
    std::string name;
    std::string username;
    std::string message;
};

// Answers the password, or nothing / "" when the user gave none. May block.
using PasswordCallback = std::function<std::optional<std::string>(const std::string& prompt)>;

inline constexpr const char* CODE_PASSWORD_PROMPT = "Введите пароль двухфакторной защиты Telegram.";

// Whom to sign in and where the session goes. The settings operations below
// use the primary account's (session_account_1 in the data directory); the
// console helper passes its own.
struct SignInTarget {
    std::string api_id;
    std::string api_hash;
    std::string phone;
    std::string session_name;
    std::filesystem::path working_dir;  // where the new session file is made
    app::EnvLocations roots;            // old session files are deleted in all of these
};
SignInTarget primary_sign_in_target(const app::EnvLocations& where = app::current_env_locations());

CodeRequestResult request_login_code(const SignInTarget& target,
                                     const AuthClientFactory& factory = default_auth_client_factory());
CodeRequestResult resend_login_code(const SignInTarget& target, std::string_view phone_code_hash,
                                    const AuthClientFactory& factory = default_auth_client_factory());
SignInResult confirm_login_code(const SignInTarget& target, std::string_view phone_code_hash,
                                std::string_view code, const std::string& password = "",
                                const PasswordCallback& on_password = {},
                                const AuthClientFactory& factory = default_auth_client_factory());

// Deletes the old session files and asks for a code on a fresh session.
CodeRequestResult request_telegram_login_code(
    const app::EnvLocations& where = app::current_env_locations(),
    const AuthClientFactory& factory = default_auth_client_factory());

CodeRequestResult resend_telegram_login_code(
    std::string_view phone_code_hash, const app::EnvLocations& where = app::current_env_locations(),
    const AuthClientFactory& factory = default_auth_client_factory());

SignInResult complete_telegram_authorization(
    std::string_view phone_code_hash, std::string_view code, const std::string& password = "",
    const PasswordCallback& on_password = {}, const app::EnvLocations& where = app::current_env_locations(),
    const AuthClientFactory& factory = default_auth_client_factory());

}  // namespace telegram
