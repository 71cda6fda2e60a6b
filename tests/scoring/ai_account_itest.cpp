#include "scoring/ai_account.h"

#include "base/json.h"
#include "fake_ai_server.h"
#include "scoring/support/scoring_env.h"

#include <gtest/gtest.h>

#include <regex>

namespace scoring {
namespace {

using namespace std::chrono;

class AiAccountTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server.start();
        env.set("KORVANA_AI_ORIGIN_GIGACHAT", server.origin());
        env.set("KORVANA_AI_ORIGIN_YANDEX", server.origin());
        env.set("KORVANA_GIGACHAT_OAUTH_ORIGIN", server.origin());
    }

    static base::ChatRequest hello(const std::string& model) {
        base::ChatRequest r;
        r.model = model;
        r.messages = {{"user", "привет"}};
        return r;
    }

    testing::ScopedAiEnvironment env;
    fake_ai::FakeAiServer server;
};

TEST_F(AiAccountTest, GigaChatExchangesTheKeyForATokenAndReusesIt) {
    const EnvValues cfg{{"AI_PROVIDER", "gigachat"},
                        {"AI_API_KEY", "client:secret"},
                        {"AI_BASE_URL", "http://127.0.0.1:1/ignored"}};
    const long long in_20_min =
        duration_cast<milliseconds>((system_clock::now() + minutes(20)).time_since_epoch()).count();
    server.set_oauth_answer({{"access_token", "tok-A"}, {"expires_at", in_20_min}});

    base::AiClientHandle h = create_ai_client_from(cfg);
    EXPECT_EQ(h.model, "GigaChat");
    h.client->complete(hello(h.model));
    create_ai_client_from(cfg).client->complete(hello(h.model));

    const auto oauth = server.requests_to("/api/v2/oauth");
    ASSERT_EQ(oauth.size(), 1u);
    EXPECT_EQ(oauth[0].headers.at("authorization"), "Basic Y2xpZW50OnNlY3JldA==");
    EXPECT_EQ(oauth[0].headers.at("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(oauth[0].headers.at("accept"), "application/json");
    EXPECT_TRUE(std::regex_match(oauth[0].headers.at("rquid"),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
    EXPECT_EQ(oauth[0].body, "scope=GIGACHAT_API_PERS");
    const auto chats = server.requests_to("/chat/completions");
    ASSERT_EQ(chats.size(), 2u);
    EXPECT_EQ(chats[0].path, "/api/v1/chat/completions");
    EXPECT_EQ(chats[1].headers.at("authorization"), "Bearer tok-A");
}

TEST_F(AiAccountTest, GigaChatTokenCloseToExpiryIsFetchedAnew) {
    const EnvValues cfg{{"AI_PROVIDER", "gigachat"}, {"AI_API_KEY", "Basic Zm9v"}};
    const long long in_30_s =
        duration_cast<seconds>((system_clock::now() + seconds(30)).time_since_epoch()).count();
    server.set_oauth_answer({{"access_token", "short"}, {"expires_at", in_30_s}});
    create_ai_client_from(cfg);
    create_ai_client_from(cfg);
    EXPECT_EQ(server.requests_to("/api/v2/oauth").size(), 2u);
    EXPECT_EQ(server.requests_to("/api/v2/oauth")[0].headers.at("authorization"), "Basic Zm9v");
}

TEST_F(AiAccountTest, GigaChatTokenFailuresPreventTheClient) {
    const EnvValues cfg{{"AI_PROVIDER", "gigachat"}, {"AI_API_KEY", "k"}};
    server.set_oauth_answer({{"access_token", ""}});
    try {
        create_ai_client_from(cfg);
        FAIL();
    } catch (const AiSetupError& e) {
        EXPECT_STREQ(e.what(), "GigaChat не вернул access token.");
    }
    server.push_oauth_fault({401, std::nullopt, milliseconds(0)});
    EXPECT_THROW(create_ai_client_from(cfg), AiSetupError);
}

// Issue #12: the token request's error text went to the log unmasked.
TEST_F(AiAccountTest, GigaChatTokenErrorsNeverShowTheKey) {
    const std::string key = "client-id-4711:client-secret-0815";
    const std::string basic = "Y2xpZW50LWlkLTQ3MTE6Y2xpZW50LXNlY3JldC0wODE1";  // base64 of the key
    const EnvValues cfg{{"AI_PROVIDER", "gigachat"}, {"AI_API_KEY", key}};
    server.push_oauth_fault(
        {401, base::dump_json(base::Json{{"message", "bad credentials " + key + " / Basic " + basic}}),
         milliseconds(0)});
    try {
        create_ai_client_from(cfg);
        FAIL();
    } catch (const AiSetupError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("bad credentials"), std::string::npos) << what;
        EXPECT_EQ(what.find("client-secret"), std::string::npos) << what;
        EXPECT_EQ(what.find(basic.substr(0, 8)), std::string::npos) << what;
    }
}

TEST_F(AiAccountTest, YandexSendsTheFolderAsProject) {
    base::AiClientHandle h =
        create_ai_client_from({{"AI_PROVIDER", "yandex"}, {"AI_API_KEY", "ya-key"}, {"AI_FOLDER_ID", "b1g"}});
    h.client->complete(hello(h.model));
    const auto sent = server.requests_to("/chat/completions").at(0);
    EXPECT_EQ(sent.path, "/v1/chat/completions");
    EXPECT_EQ(sent.headers.at("openai-project"), "b1g");
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer ya-key");
    EXPECT_EQ(base::parse_json(sent.body)["model"], "gpt://b1g/yandexgpt/latest");
}

TEST_F(AiAccountTest, LiveCheckMapsEachAnswer) {
    env.set("AI_PROVIDER", "custom");
    env.set("AI_API_KEY", "sk-check-0042");
    env.set("AI_BASE_URL", server.base_url());
    env.set("AI_MODEL", "my-model");
    struct Case {
        const char* name;
        std::optional<int> status;
        bool ok;
        const char* check;
    };
    const Case cases[] = {
        {"connected", std::nullopt, true, "connected"},
        {"401", 401, false, "invalid"},
        {"403", 403, false, "denied"},
        {"429", 429, true, "rate_limited"},
        {"500", 500, false, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.status) server.push_fault({*c.status, std::nullopt, milliseconds(0)});
        const AiCheck check = validate_ai_connection(true);
        EXPECT_EQ(check.ok, c.ok);
        EXPECT_EQ(check.status, c.check);
        EXPECT_EQ(check.apiKeyPreview, "•••• 0042");
    }
    server.push_fault({429, std::nullopt, milliseconds(0)});
    const AiSettings s = ai_settings(true);
    EXPECT_EQ(s.status, "rate_limited");
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(validate_ai_connection(true).message, "Другой сервис подключен. Выбранная модель: my-model");
    server.push_fault(
        {500, std::string(R"({"error": {"message": "  внутренняя\n\nошибка  "}})"), milliseconds(0)});
    EXPECT_EQ(validate_ai_connection(true).message, "HTTP 500: внутренняя ошибка");
}

TEST_F(AiAccountTest, LiveCheckIsCachedUntilSettingsChange) {
    env.set("AI_PROVIDER", "custom");
    env.set("AI_API_KEY", "sk-1");
    env.set("AI_BASE_URL", server.base_url());
    validate_ai_connection();
    validate_ai_connection();
    EXPECT_EQ(server.requests_to("/models").size(), 1u);

    AiSettingsPayload p;
    p.provider = "custom";
    p.baseUrl = server.base_url();
    save_ai_settings(p);  // empty key keeps the stored one
    validate_ai_connection();
    EXPECT_EQ(server.requests_to("/models").size(), 2u);

    env.set("AI_MODEL", "another");  // a changed signature is a new check
    validate_ai_connection();
    EXPECT_EQ(server.requests_to("/models").size(), 3u);
}

TEST_F(AiAccountTest, LiveCheckStopsBeforeTheNetworkWhenSettingsAreIncomplete) {
    env.set("AI_PROVIDER", "yandex");
    env.set("AI_API_KEY", "y");
    EXPECT_EQ(validate_ai_connection().status, "missing_folder");
    env.set("AI_PROVIDER", "custom");
    EXPECT_EQ(validate_ai_connection().status, "missing_base_url");
    env.set("AI_API_KEY", "");
    EXPECT_EQ(validate_ai_connection().status, "missing");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AiAccountTest, UnreachableServiceIsANetworkError) {
    env.set("AI_PROVIDER", "custom");
    env.set("AI_API_KEY", "k");
    fake_ai::FakeAiServer gone;
    gone.start();
    env.set("AI_BASE_URL", gone.base_url());
    gone.stop();
    EXPECT_EQ(validate_ai_connection().status, "network_error");
}

TEST_F(AiAccountTest, SaveWritesTheEnvironmentFileAndKeepsAnEmptyKey) {
    AiSettingsPayload p;
    p.provider = " YANDEX ";
    p.apiKey = " ya-secret-7777 ";
    p.folderId = "b1g";
    AiSettings s = save_ai_settings(p);
    EXPECT_EQ(s.provider, "yandex");
    EXPECT_EQ(s.model, "gpt://b1g/yandexgpt/latest");
    EXPECT_EQ(s.apiKeyPreview, "•••• 7777");
    EXPECT_EQ(s.status, "saved");
    std::string text = env.env_file_text();
    EXPECT_NE(text.find("AI_PROVIDER=yandex"), std::string::npos);
    EXPECT_NE(text.find("AI_API_KEY=ya-secret-7777"), std::string::npos);

    AiSettingsPayload q;
    q.provider = "mistral";
    q.apiKey = "";
    s = save_ai_settings(q);
    EXPECT_EQ(s.provider, "aitunnel");
    EXPECT_EQ(s.apiKeyPreview, "•••• 7777");
    EXPECT_EQ(s.folderId, "");
    EXPECT_EQ(s.model, "deepseek-v4-flash");
    text = env.env_file_text();
    EXPECT_NE(text.find("AI_API_KEY=ya-secret-7777"), std::string::npos);
    EXPECT_EQ(text.find("AI_FOLDER_ID=b1g"), std::string::npos);
}

TEST_F(AiAccountTest, ReadinessItemNamesWhatIsMissing) {
    struct Case {
        std::map<std::string, std::string> env;
        bool ok;
        const char* text;
    };
    const Case cases[] = {
        {{}, false, "Укажите API ключ ИИ в настройках"},
        {{{"AI_PROVIDER", "yandex"}, {"AI_API_KEY", "y"}}, false, "Укажите ID каталога YandexGPT"},
        {{{"AI_PROVIDER", "custom"}, {"AI_API_KEY", "c"}}, false, "Укажите Base URL сервиса ИИ"},
        {{{"AI_PROVIDER", "deepseek"}, {"AI_API_KEY", "d"}}, true, "DeepSeek: ключ сохранен"},
    };
    for (const auto& c : cases) {
        for (const char* k : {"AI_PROVIDER", "AI_API_KEY"}) env.set(k, "");
        for (const auto& [k, v] : c.env) env.set(k, v);
        const ReadinessItem item = ai_readiness_item();
        EXPECT_EQ(item.name, "ИИ-анализ");
        EXPECT_TRUE(item.required);
        EXPECT_EQ(item.ok, c.ok);
        EXPECT_EQ(item.text, c.text);
    }
}

}  // namespace
}  // namespace scoring
