// The seam between the code that asks an OpenAI-compatible chat model for
// something (search term expansion, lead scoring) and the client that talks to
// the service. The real client lives in scoring/; tests use fakes.
//
// Thread-safety: one ChatClient may be used from one thread at a time; make a
// client per worker thread.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace base {

struct ChatMessage {
    std::string role;  // "system", "user", "assistant"
    std::string content;
};

struct ChatRequest {
    std::string model;
    std::vector<ChatMessage> messages;
    std::optional<int> max_tokens;
    std::optional<double> temperature;
    bool json_object = false;  // response_format {"type": "json_object"}
};

// What went wrong with a call to the AI service, as handlers decide on it.
enum class AiErrorKind { Unreachable, Timeout, Unauthorized, Forbidden, RateLimited, Service };

class AiError : public std::runtime_error {
  public:
    AiError(AiErrorKind kind, int http_status, const std::string& message)
        : std::runtime_error(message), kind_(kind), http_status_(http_status) {}
    AiErrorKind kind() const { return kind_; }
    int http_status() const { return http_status_; }  // 0 when no answer came

  private:
    AiErrorKind kind_;
    int http_status_;
};

class ChatClient {
  public:
    virtual ~ChatClient() = default;
    // The content of the first choice's message. Throws AiError.
    virtual std::string complete(const ChatRequest& request) = 0;
    // Ids of the models the service lists. Throws AiError.
    virtual std::vector<std::string> list_models() = 0;
};

// A ready client and the model name to use with it.
struct AiClientHandle {
    std::unique_ptr<ChatClient> client;
    std::string model;
};

}  // namespace base
