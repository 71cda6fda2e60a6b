#include "scoring/chat_client_curl.h"

#include "base/json.h"
#include "fake_ai_server.h"

#include <gtest/gtest.h>

#include <thread>

namespace scoring {
namespace {

using namespace std::chrono_literals;

class ChatClientTest : public ::testing::Test {
  protected:
    void SetUp() override { server.start(); }

    // Builds a new client on each call. Tests that need a time limit or a cancel flag fill in
    // ChatClientOptions themselves.
    std::unique_ptr<base::ChatClient> client(std::string project = "") {
        ChatClientOptions o;
        o.api_key = "sk-test-secret-1234";
        o.base_url = server.base_url() + "/";  // a trailing slash must not double up
        o.project = std::move(project);
        return make_chat_client(std::move(o));
    }

    fake_ai::FakeAiServer server;
};

TEST_F(ChatClientTest, SendsTheChatRequestAndReadsTheFirstChoice) {
    server.push_content("первый ответ");
    base::ChatRequest req;
    req.model = "deepseek-chat";
    req.messages = {{"system", "правила"}, {"user", "вопрос"}};
    req.max_tokens = 1260;
    req.temperature = 0.0;
    req.json_object = true;
    EXPECT_EQ(client("folder-1")->complete(req), "первый ответ");

    const auto sent = server.requests_to("/chat/completions");
    ASSERT_EQ(sent.size(), 1u);
    // The full path shows that the base address with its extra slash was joined with exactly one
    // slash.
    EXPECT_EQ(sent[0].path, "/v1/chat/completions");
    EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer sk-test-secret-1234");
    EXPECT_EQ(sent[0].headers.at("openai-project"), "folder-1");
    const base::Json body = base::parse_json(sent[0].body);
    EXPECT_EQ(body["model"], "deepseek-chat");
    EXPECT_EQ(body["messages"][1]["content"], "вопрос");
    EXPECT_EQ(body["max_tokens"], 1260);
    // Zero is a real setting and must be sent; only an unset temperature is left out, as the next
    // test shows.
    EXPECT_EQ(body["temperature"], 0.0);
    EXPECT_EQ(body["response_format"]["type"], "json_object");
}

TEST_F(ChatClientTest, LeavesOutWhatTheRequestDoesNotSet) {
    base::ChatRequest req;
    req.model = "m";
    req.messages = {{"user", "x"}};
    client()->complete(req);
    const base::Json body = base::parse_json(server.requests_to("/chat/completions").at(0).body);
    // Unset fields must be missing altogether: a null or default value in their place would also
    // fail these checks.
    EXPECT_FALSE(body.contains("max_tokens"));
    EXPECT_FALSE(body.contains("temperature"));
    EXPECT_FALSE(body.contains("response_format"));
    EXPECT_EQ(server.requests().at(0).headers.count("openai-project"), 0u);
}

TEST_F(ChatClientTest, MapsAnswersToFailureKinds) {
    struct Case {
        const char* name;
        fake_ai::Fault fault;
        base::AiErrorKind kind;
        int status;
    };
    // The status alone does not decide the outcome: a 200 whose body is not JSON or has no choices
    // is still a Service failure, and it keeps 200 as its status.
    const Case cases[] = {
        {"401", {401, std::nullopt, 0ms}, base::AiErrorKind::Unauthorized, 401},
        {"403", {403, std::nullopt, 0ms}, base::AiErrorKind::Forbidden, 403},
        {"429", {429, std::nullopt, 0ms}, base::AiErrorKind::RateLimited, 429},
        {"500", {500, std::nullopt, 0ms}, base::AiErrorKind::Service, 500},
        {"html error page",
         {502, std::string("<html>bad gateway</html>"), 0ms},
         base::AiErrorKind::Service,
         502},
        {"not json", {200, std::string("{{{{"), 0ms}, base::AiErrorKind::Service, 200},
        {"no choices", {200, std::string(R"({"choices": []})"), 0ms}, base::AiErrorKind::Service, 200},
    };
    base::ChatRequest req;
    req.model = "m";
    req.messages = {{"user", "x"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One fault for the one request of this round, so nothing is left over for the next case.
        server.push_fault(c.fault);
        try {
            client()->complete(req);
            // Does not stop the test, so the remaining cases still run.
            ADD_FAILURE() << "expected a failure";
        } catch (const base::AiError& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.http_status(), c.status);
        }
    }
}

TEST_F(ChatClientTest, ServiceMessageIsKeptAndTheKeyIsNot) {
    server.push_fault(
        {401, std::string(R"({"error": {"message": "Incorrect API key sk-test-secret-1234"}})"), 0ms});
    try {
        // Listing models goes through the same error handling as chat, so the key must be masked
        // here as well.
        client()->list_models();
        FAIL();
    } catch (const base::AiError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("Incorrect API key"), std::string::npos);
        EXPECT_EQ(what.find("sk-test-secret-1234"), std::string::npos);
    }
}

// Issue #12: the service text was cut before the key was masked.
TEST(ServiceMessage, KeyIsMaskedBeforeTheCutAndItsHeadAtTheCut) {
    const std::string key = "sk-test-secret-1234567890";
    struct Case {
        const char* name;
        std::string message;
    };
    // In the first row the 25-character key fills positions 390 to 414, so a cut inside that span
    // would leave a piece that no longer matches the whole key. The second row holds only the
    // key's first 12 characters, which a search for the full key cannot find. The third fails if
    // just the first occurrence is replaced.
    const Case cases[] = {
        {"key across the cut", std::string(390, 'x') + key + " tail"},
        {"key's head at the cut", std::string(394, 'x') + key.substr(0, 12)},
        {"key twice", key + " and " + key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer answer{401, base::dump_json(base::Json{{"error", {{"message", c.message}}}})};
        const std::string what = error_from_answer(answer, {key}).what();
        // Looks for the first four characters only, so a leftover head of the key is caught, not
        // just the complete key.
        EXPECT_EQ(what.find(key.substr(0, 4)), std::string::npos) << what;
        EXPECT_NE(what.find("••••"), std::string::npos) << what;
    }
}

TEST_F(ChatClientTest, Gpt5ModelsGetTheCompletionBudgetAndNoTemperature) {
    struct Case {
        const char* model;
        const char* budget_key;
        bool temperature;
    };
    const Case cases[] = {
        {"gpt-5-mini", "max_completion_tokens", false},
        {"gpt-5", "max_completion_tokens", false},
        {"gpt-4o-mini", "max_tokens", true},
        {"openai/gpt-4o", "max_tokens", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        // Keeps at(0) below pointing at this case's request, not at the first one of the whole
        // loop.
        server.clear_requests();
        base::ChatRequest req;
        req.model = c.model;
        req.messages = {{"user", "x"}};
        req.max_tokens = 450;
        req.temperature = 0.0;
        client()->complete(req);
        const base::Json body = base::parse_json(server.requests_to("/chat/completions").at(0).body);
        EXPECT_EQ(body.value(c.budget_key, 0), 450);
        // The two flags add up as 0 or 1 each, so a sum of 1 means that exactly one budget field
        // was sent; the line above shows which.
        EXPECT_EQ(body.contains("max_tokens") + body.contains("max_completion_tokens"), 1);
        EXPECT_EQ(body.contains("temperature"), c.temperature);
    }
}

TEST_F(ChatClientTest, ListsModels) {
    server.set_models({"a", "b"});
    EXPECT_EQ(client()->list_models(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(server.requests().at(0).path, "/v1/models");
}

TEST_F(ChatClientTest, SlowAnswerRunsIntoTheTimeLimit) {
    server.set_delay(1500ms);
    ChatClientOptions o;
    o.api_key = "k";
    o.base_url = server.base_url();
    // Far below the server's delay of 1500 ms, so the limit runs out well before an answer can
    // come.
    o.request_timeout = 200ms;
    base::ChatRequest req;
    req.model = "m";
    req.messages = {{"user", "x"}};
    try {
        make_chat_client(o)->complete(req);
        FAIL();
    } catch (const base::AiError& e) {
        EXPECT_EQ(e.kind(), base::AiErrorKind::Timeout);
    }
}

TEST_F(ChatClientTest, CancelFlagStopsATransferInFlight) {
    server.set_delay(1500ms);
    // Shared with the stopper thread and read through a pointer during the transfer, so it is
    // atomic and outlives the client.
    std::atomic<bool> cancel{false};
    ChatClientOptions o;
    o.api_key = "k";
    o.base_url = server.base_url();
    o.cancel = &cancel;
    base::ChatRequest req;
    req.model = "m";
    req.messages = {{"user", "x"}};
    std::thread stopper([&] {
        std::this_thread::sleep_for(100ms);
        cancel = true;
    });
    // The flag changes after about 100 ms, long before the answer is due. Cancelling has its own
    // exception type, so callers can tell it from a service failure.
    EXPECT_THROW(make_chat_client(o)->complete(req), AiCancelled);
    // EXPECT_THROW does not leave the test when it fails, so the join is still reached; destroying
    // a thread that has not been joined would end the program.
    stopper.join();
}

TEST(ChatClient, ClosedPortIsUnreachable) {
    int port = 0;
    {
        // Started only to obtain a port that was free. The server is gone at the end of this
        // block, so nothing should be listening there when the client connects.
        fake_ai::FakeAiServer s;
        s.start();
        port = s.port();
    }
    ChatClientOptions o;
    o.api_key = "k";
    o.base_url = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    try {
        make_chat_client(o)->list_models();
        FAIL();
    } catch (const base::AiError& e) {
        EXPECT_EQ(e.kind(), base::AiErrorKind::Unreachable);
    }
}

TEST(ChatClient, RefusesSchemesOtherThanTheWeb) {
    ChatClientOptions o;
    o.api_key = "k";
    // libcurl can read local files through this scheme, so a configured address must not be able
    // to turn a request into a file read.
    o.base_url = "file:///etc";
    try {
        make_chat_client(o)->list_models();
        FAIL();
    } catch (const base::AiError& e) {
        EXPECT_EQ(e.kind(), base::AiErrorKind::Service);
    }
}

}  // namespace
}  // namespace scoring
