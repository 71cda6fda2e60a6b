// A deterministic OpenAI-compatible service on 127.0.0.1 for tests and
// benchmarks: /v1/chat/completions, /v1/models, and GigaChat's /api/v2/oauth.
//
// Scoring prompts are answered from the candidates' comments, expansion
// prompts from the user keywords; tests can queue canned reply texts and
// faults (an HTTP status, a delay, a malformed body).
//
// Thread-safety: every method may be called from any thread while the server
// serves requests on its own threads.
#pragma once

#include "base/json_fwd.h"

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fake_ai {

// One planned misbehaviour, consumed by the next chat or models request.
struct Fault {
    int status = 0;                   // 0 keeps 200
    std::optional<std::string> body;  // raw body instead of the normal answer
    std::chrono::milliseconds delay{0};
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

class FakeAiServer {
  public:
    FakeAiServer();
    ~FakeAiServer();
    FakeAiServer(const FakeAiServer&) = delete;
    FakeAiServer& operator=(const FakeAiServer&) = delete;

    // Binds a free port on 127.0.0.1 (or `port`) and serves on a thread.
    void start(int port = 0);
    void stop();

    int port() const;
    std::string origin() const;    // "http://127.0.0.1:PORT"
    std::string base_url() const;  // origin() + "/v1"

    // Every chat completion waits this long before answering.
    void set_delay(std::chrono::milliseconds d);
    void push_fault(Fault f);
    // The next chat completions answer these contents, in order.
    void push_content(std::string content);
    // What /api/v2/oauth answers: access_token and expires_at (any JSON; null
    // leaves the key out). Each call answers "token-N" when no token is set.
    void set_oauth_answer(base::Json answer);
    void push_oauth_fault(Fault f);
    void set_models(std::vector<std::string> ids);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& path_suffix) const;
    int max_parallel_chats() const;
    void clear_requests();

    // The answer the service would give to a scoring or expansion request
    // body; exposed for the program's own use and for tests that compare.
    static std::string answer_for(const base::Json& request);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fake_ai
