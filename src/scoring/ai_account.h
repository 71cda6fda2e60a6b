// The AI service settings (keys of the environment file), the cached live
// check, the readiness item, and the factory of ready chat clients.
//
// Every operation resolves the settings afresh from the merged environment
// values, so a save is seen by the next call. ai_settings, validate and the
// readiness item never throw; create_ai_client throws AiSetupError (or
// AiCancelled); save_ai_settings passes on a failure to write the file.
//
// Thread-safety: all functions may be called from any thread. The cached
// check and the cached GigaChat token are each replaced whole under a lock.
#pragma once

#include "app/readiness_item.h"
#include "base/chat_client.h"
#include "base/json_fwd.h"

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace scoring {

using EnvValues = std::map<std::string, std::string>;

// No client could be made: no key, no folder, or the token exchange failed.
class AiSetupError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct AiSettings {
    std::string provider;
    std::string providerLabel;
    bool apiKeySet = false;
    std::string apiKeyPreview;
    std::string baseUrl;
    std::string folderId;
    std::string model;
    std::string modelHelp;
    std::string status;
    std::string statusLabel;
    std::string message;
    bool valid = false;
};

struct AiCheck {
    bool ok = false;
    std::string status;
    std::string statusLabel;
    std::string message;
    // The settings it was made for; keys the cache.
    std::string provider, apiKeyPreview, baseUrl, folderId, model;
};

using app::ReadinessItem;

struct AiSettingsPayload {
    std::optional<std::string> provider, apiKey, baseUrl, folderId, model;
};

// Resolved values before any status: what the settings record and the client
// factory both start from.
struct ResolvedAi {
    std::string provider;
    std::string api_key;
    std::string base_url;
    std::string folder_id;
    std::string model;
};

ResolvedAi resolve_ai(const EnvValues& env);
std::string default_ai_model(const std::string& provider, const std::string& folder_id);
AiSettings ai_settings_from(const EnvValues& env);

AiSettings ai_settings(bool validate = false);
AiSettings save_ai_settings(const AiSettingsPayload& payload);
AiCheck validate_ai_connection(bool force = false);
ReadinessItem ai_readiness_item();

// `cancel`, when given, aborts the token exchange and every request of the
// returned client; it must outlive the client.
base::AiClientHandle create_ai_client(const std::atomic<bool>* cancel = nullptr);
base::AiClientHandle create_ai_client_from(const EnvValues& env, const std::atomic<bool>* cancel = nullptr);

// The merged environment values and the file a save writes to.
EnvValues ai_env_values();

// A failure's text for the settings page: one line, at most 180 characters.
std::string short_error(const std::string& text);
inline std::string _short_error(const std::string& text) {
    return short_error(text);
}
std::string _format_gigachat_auth(const std::string& key);
std::string _get_gigachat_access_token(const std::string& key, const std::atomic<bool>* cancel = nullptr);
// Forgets the cached token and the cached check (tests; a fresh process).
void reset_ai_caches();

inline constexpr std::chrono::seconds GIGACHAT_TOKEN_TIMEOUT{12};
inline constexpr std::chrono::seconds GIGACHAT_TOKEN_MARGIN{60};

}  // namespace scoring
