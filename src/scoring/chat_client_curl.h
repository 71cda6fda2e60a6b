// The OpenAI-compatible chat-completion client on libcurl, and the one plain
// HTTPS form POST that the GigaChat token exchange needs.
//
// Every call is blocking and meant for a worker thread. One client belongs to
// one thread at a time (see base::ChatClient); clients share nothing.
// Failures are base::AiError with the kind a caller decides on; a call stopped
// through the cancel flag throws AiCancelled instead.
#pragma once

#include "base/async_errors.h"
#include "base/chat_client.h"
#include "base/json_fwd.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace scoring {

// Connecting to an AI service that does not answer within this time is
// treated as "not reachable": a healthy endpoint answers a TCP/TLS handshake
// in well under a second, and the user is waiting.
inline constexpr std::chrono::seconds AI_CONNECT_TIMEOUT{10};
// A full scoring batch (12 leads, ~1300 reply tokens) takes a slow model
// 30-60 s; twice that still leaves a hung connection caught.
inline constexpr std::chrono::seconds AI_REQUEST_TIMEOUT{120};
// Listing the models is a small answer; the live check should not hang.
inline constexpr std::chrono::seconds AI_MODELS_TIMEOUT{30};
// Cap on a reply body. A model answer is a few kilobytes; anything far larger
// is a broken or hostile endpoint and is refused rather than kept in memory.
inline constexpr std::size_t AI_MAX_BODY_BYTES = 16 * 1024 * 1024;

// The public OpenAI interface, used when no base URL is configured.
inline constexpr const char* OPENAI_DEFAULT_BASE_URL = "https://api.openai.com/v1";

// A request aborted because its pass was told to stop: a cancellation like
// any other (base::CancelledError), so the run's one stop path handles it.
class AiCancelled : public base::CancelledError {
  public:
    AiCancelled() : base::CancelledError("Запрос к сервису ИИ отменен") {}
};

struct ChatClientOptions {
    std::string api_key;
    std::string base_url;  // "" gives OPENAI_DEFAULT_BASE_URL
    std::string project;   // sent as OpenAI-Project when non-empty
    std::chrono::milliseconds connect_timeout = AI_CONNECT_TIMEOUT;
    std::chrono::milliseconds request_timeout = AI_REQUEST_TIMEOUT;
    std::chrono::milliseconds models_timeout = AI_MODELS_TIMEOUT;
    // Polled during every transfer; true aborts it. Owned by the caller and
    // must outlive the client.
    const std::atomic<bool>* cancel = nullptr;
};

std::unique_ptr<base::ChatClient> make_chat_client(ChatClientOptions options);

// "{base}/chat/completions" style joining that tolerates a trailing slash.
std::string join_url(const std::string& base, const std::string& path);

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// One POST of `body` with the given headers, certificate verification by the
// system trust store, and `timeout` for the whole exchange. Transport failures
// throw AiError (Unreachable/Timeout/Service); any HTTP status is returned.
HttpAnswer http_post(const std::string& url, const std::map<std::string, std::string>& headers,
                     const std::string& body, std::chrono::milliseconds connect_timeout,
                     std::chrono::milliseconds timeout, const std::atomic<bool>* cancel = nullptr);

// Maps a non-2xx answer to the AiError kind, with the service's own message
// (from an OpenAI-style {"error": {"message"}} body when there is one). Every
// secret in `secrets` is masked in that message before it is shortened, and a
// secret's head left at the cut is masked too.
base::AiError error_from_answer(const HttpAnswer& answer, const std::vector<std::string>& secrets = {});

// `text` with every occurrence of each secret (of 4 characters or more)
// replaced by a mask.
std::string mask_secrets(std::string text, const std::vector<std::string>& secrets);

// Models that take the reply budget as max_completion_tokens and refuse a
// temperature (OpenAI's gpt-5 family).
bool is_completion_tokens_model(std::string_view model);

// The GigaChat token answer's expiry, as an instant: expires_at in seconds or
// milliseconds since the epoch; missing or zero is 1200 s from `now`.
std::chrono::system_clock::time_point gigachat_expiry(const base::Json& answer,
                                                      std::chrono::system_clock::time_point now);
// The access token of a GigaChat token answer (empty when it has none) and
// its expiry (gigachat_expiry).
struct GigachatToken {
    std::string value;
    std::chrono::system_clock::time_point expires;
};
GigachatToken read_gigachat_token(std::string_view body, std::chrono::system_clock::time_point now);

struct AiSettings;  // ai_account.h
struct AiCheck;     // ai_account.h
// The settings page's and the command line's forms of the settings and the check.
base::Json to_json(const AiSettings& settings);
base::Json to_json(const AiCheck& check);

}  // namespace scoring
