// The primary Telegram account: its credentials in the environment file, the
// status records of the settings page and the readiness summary, the cached
// live connection check, and the accounts a run may read through.
//
// Every function takes the three locations (application root, working
// directory, data directory) as a last argument that defaults to the
// process's own; tests pass temporary folders.
// Thread-safety: all functions may be called from any thread; the cached
// connection check is guarded by a lock and replaced whole.
#pragma once

#include "app/environment.h"
#include "app/readiness_item.h"
#include "base/json_fwd.h"
#include "mtproto/net/proxy.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telegram {

inline constexpr int PRIMARY_INDEX = 1;
inline constexpr const char* PRIMARY_SESSION = "session_account_1";
inline constexpr const char* LEGACY_SESSION = "korvana_session";
// Creating an auth key on a slow link takes most of this.
inline constexpr std::chrono::seconds TELEGRAM_AUTH_CONNECT_TIMEOUT{90};
// Each of the two steps of the live check.
inline constexpr std::chrono::seconds TELEGRAM_SESSION_CHECK_TIMEOUT{30};
inline constexpr int MAX_COUNTED_ACCOUNT_INDEX = 20;

std::string _normalize_phone(std::string_view phone);

struct ConnectionCheck {
    bool ok = false;
    std::string status;  // connected, needs_auth, missing, error
    std::string statusLabel;
    std::string message;
    base::Json to_json() const;
};

struct TelegramSettings {
    int index = PRIMARY_INDEX;
    std::string apiId;
    bool apiHashSet = false;
    std::string apiHashPreview;
    std::string phone;
    std::string sessionName = PRIMARY_SESSION;
    std::string status;  // connected, needs_auth, missing
    std::string statusLabel;
    std::string message;
    bool credentialsReady = false;
    bool sessionFileExists = false;
    bool sessionValid = false;
    bool canAuthorize = false;
    std::optional<ConnectionCheck> connection;  // only when validated
    base::Json to_json() const;
};

using app::ReadinessItem;

struct TelegramCredentialsPayload {
    std::string apiId;
    std::string apiHash;  // empty: keep the stored hash
    std::string phone;
};

// The primary credentials as sign-in uses them: id and hash trimmed, phone
// normalised.
struct PrimaryCredentials {
    std::string api_id;
    std::string api_hash;
    std::string phone;
    bool ready() const { return !api_id.empty() && !api_hash.empty() && !phone.empty(); }
};
PrimaryCredentials primary_credentials(const app::EnvLocations& where = app::current_env_locations());

// What the live check is given.
struct LiveCheckRequest {
    std::string session_name;
    std::string api_id;
    std::string api_hash;
    std::string phone;
    std::filesystem::path working_dir;
    std::shared_ptr<const mtproto::net::ProxyConfig> proxy;
};
// Answers connected or needs_auth; throws on any failure (Telegram, network,
// a time limit, an API ID that is not a number).
using LiveCheck = std::function<ConnectionCheck(const LiveCheckRequest&)>;

// The check against Telegram: connect with the stored key, then ask for the
// signed-in user, each step within TELEGRAM_SESSION_CHECK_TIMEOUT.
ConnectionCheck run_live_check(const LiveCheckRequest& request);

TelegramSettings telegram_settings(bool validate = false,
                                   const app::EnvLocations& where = app::current_env_locations());

// Throws when the environment file cannot be written.
TelegramSettings save_telegram_settings(const TelegramCredentialsPayload& payload,
                                        const app::EnvLocations& where = app::current_env_locations());

// Missing credentials and an invalid session are answered at once and never
// hidden by an older cached result; otherwise a cached result is returned
// unless `force`. `live` defaults to the check against Telegram.
ConnectionCheck validate_telegram_connection(bool force = false,
                                             const app::EnvLocations& where = app::current_env_locations(),
                                             const LiveCheck& live = {});
void clear_connection_check_cache();

ReadinessItem telegram_readiness_item(const app::EnvLocations& where = app::current_env_locations());

int count_configured_accounts(const app::EnvLocations& where = app::current_env_locations());
int count_valid_sessions(const app::EnvLocations& where = app::current_env_locations());

struct Account {
    int api_id = 0;
    std::string api_hash;
    std::string phone;  // as stored
    std::string session_name;
};

// Loads the application root's .env (not overriding) and the data
// directory's (overriding) into the process environment, then reads the
// numbered accounts up to the first gap, or the single-account form.
// Throws std::invalid_argument for an API ID that is not a whole number.
std::vector<Account> load_accounts_from_env(const app::EnvLocations& where = app::current_env_locations());

struct Delivery;           // code_sign_in.h
struct CodeRequestResult;  // code_sign_in.h
struct SignInResult;       // code_sign_in.h
struct QrReport;           // qr_sign_in.h
// The sign-in steps' results in the forms the command line and the desktop's
// helper speak.
base::Json to_json(const Delivery& delivery);
base::Json to_json(const CodeRequestResult& result);  // only ok and message when !ok
base::Json to_json(const SignInResult& result);
base::Json to_json(const QrReport& report);

}  // namespace telegram
