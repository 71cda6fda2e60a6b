#include "scoring/ai_account.h"
#include "scoring/chat_client_curl.h"

#include "base/text.h"
#include "scoring/ai_providers.h"
#include "scoring/support/scoring_env.h"

#include <gtest/gtest.h>

namespace scoring {
namespace {

TEST(AiSettings, ResolvesProviderKeyModelAndStatus) {
    testing::ScopedAiEnvironment clean;  // no endpoint overrides
    struct Case {
        const char* name;
        EnvValues env;
        const char* provider;
        bool key_set;
        const char* base_url;
        const char* model;
        const char* status;
    };
    const Case cases[] = {
        {"legacy OpenAI key only",
         {{"OPENAI_API_KEY", " sk-legacy-9876 "}},
         "openai",
         true,
         "",
         "gpt-4o-mini",
         "saved"},
        {"capitals and trailing space",
         {{"AI_PROVIDER", "DeepSeek "}, {"AI_API_KEY", "k"}},
         "deepseek",
         true,
         "https://api.deepseek.com",
         "deepseek-chat",
         "saved"},
        {"unknown provider",
         {{"AI_PROVIDER", "mistral"}},
         "aitunnel",
         false,
         "https://api.aitunnel.ru/v1/",
         "deepseek-v4-flash",
         "missing"},
        {"legacy key ignored for another provider",
         {{"AI_PROVIDER", "deepseek"}, {"OPENAI_API_KEY", "sk"}},
         "deepseek",
         false,
         "https://api.deepseek.com",
         "deepseek-chat",
         "missing"},
        {"yandex with folder",
         {{"AI_PROVIDER", "yandex"}, {"AI_API_KEY", "y"}, {"AI_FOLDER_ID", "b1g"}},
         "yandex",
         true,
         "https://llm.api.cloud.yandex.net/v1",
         "gpt://b1g/yandexgpt/latest",
         "saved"},
        {"yandex without folder",
         {{"AI_PROVIDER", "yandex"}, {"AI_API_KEY", "y"}},
         "yandex",
         true,
         "https://llm.api.cloud.yandex.net/v1",
         "yandexgpt/latest",
         "missing_folder"},
        {"custom without base URL",
         {{"AI_PROVIDER", "custom"}, {"AI_API_KEY", "c"}},
         "custom",
         true,
         "",
         "custom",
         "missing_base_url"},
        {"base URL and model given",
         {{"AI_PROVIDER", "vsegpt"},
          {"AI_API_KEY", "v"},
          {"AI_BASE_URL", " http://x/v1 "},
          {"AI_MODEL", " m "}},
         "vsegpt",
         true,
         "http://x/v1",
         "m",
         "saved"},
        {"gigachat default",
         {{"AI_PROVIDER", "gigachat"}},
         "gigachat",
         false,
         "https://gigachat.devices.sberbank.ru/api/v1",
         "GigaChat",
         "missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AiSettings s = ai_settings_from(c.env);
        EXPECT_EQ(s.provider, c.provider);
        EXPECT_EQ(s.apiKeySet, c.key_set);
        EXPECT_EQ(s.baseUrl, c.base_url);
        EXPECT_EQ(s.model, c.model);
        EXPECT_EQ(s.status, c.status);
        EXPECT_FALSE(s.valid);
    }
    EXPECT_EQ(ai_settings_from({{"OPENAI_API_KEY", "sk-legacy-9876"}}).apiKeyPreview, "•••• 9876");
}

TEST(AiClient, NamesTheModelAndRefusesWhatCannotWork) {
    testing::ScopedAiEnvironment clean;
    struct Case {
        const char* name;
        EnvValues env;
        const char* model;  // nullptr: creation fails with `error`
        const char* error;
    };
    const Case cases[] = {
        {"yandex default",
         {{"AI_PROVIDER", "yandex"}, {"AI_API_KEY", "y"}, {"AI_FOLDER_ID", "f"}},
         "gpt://f/yandexgpt/latest",
         ""},
        {"yandex lite",
         {{"AI_PROVIDER", "yandex"},
          {"AI_API_KEY", "y"},
          {"AI_FOLDER_ID", "f"},
          {"AI_MODEL", "yandexgpt-lite/latest"}},
         "gpt://f/yandexgpt-lite/latest",
         ""},
        {"yandex full name",
         {{"AI_PROVIDER", "yandex"},
          {"AI_API_KEY", "y"},
          {"AI_FOLDER_ID", "f"},
          {"AI_MODEL", "gpt://other/x"}},
         "gpt://other/x",
         ""},
        {"yandex without folder",
         {{"AI_PROVIDER", "yandex"}, {"AI_API_KEY", "y"}},
         nullptr,
         "Для YandexGPT нужен ID каталога."},
        {"no key", {{"AI_PROVIDER", "deepseek"}}, nullptr, "Не указан API ключ ИИ."},
        {"custom without base URL still builds",
         {{"AI_PROVIDER", "custom"}, {"AI_API_KEY", "c"}},
         "custom",
         ""},
        {"legacy openai", {{"OPENAI_API_KEY", "sk"}}, "gpt-4o-mini", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.model) {
            const base::AiClientHandle h = create_ai_client_from(c.env);
            EXPECT_EQ(h.model, c.model);
            EXPECT_NE(h.client, nullptr);
        } else {
            try {
                create_ai_client_from(c.env);
                ADD_FAILURE() << "expected a failure";
            } catch (const AiSetupError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

TEST(GigaChat, BasicValueFollowsTheKeyForm) {
    EXPECT_EQ(_format_gigachat_auth("client:secret"), "Basic Y2xpZW50OnNlY3JldA==");
    EXPECT_EQ(_format_gigachat_auth("ab:c"), "Basic YWI6Yw==");
    EXPECT_EQ(_format_gigachat_auth("abc:"), "Basic YWJjOg==");
    EXPECT_EQ(_format_gigachat_auth(" Basic Zm9v "), "Basic Zm9v");
    EXPECT_EQ(_format_gigachat_auth("bAsIc Zm9v"), "bAsIc Zm9v");
    EXPECT_EQ(_format_gigachat_auth("Zm9vOmJhcg=="), "Basic Zm9vOmJhcg==");
}

TEST(GigaChat, ExpiryInSecondsOrMilliseconds) {
    using namespace std::chrono;
    const system_clock::time_point now = system_clock::time_point(seconds(1'700'000'000));
    EXPECT_EQ(gigachat_expiry({{"expires_at", 1'700'000'500'000LL}}, now), now + seconds(500));
    EXPECT_EQ(gigachat_expiry({{"expires_at", 1'700'000'500}}, now), now + seconds(500));
    EXPECT_EQ(gigachat_expiry({{"expires_at", 0}}, now), now + seconds(1200));
    EXPECT_EQ(gigachat_expiry(base::Json::object(), now), now + seconds(1200));
}

TEST(AiProviders, TableOrderAndModelOptions) {
    const auto options = ai_provider_options();
    ASSERT_EQ(options.size(), 8u);
    EXPECT_EQ(options.front(), std::make_pair(std::string("aitunnel"), std::string("AI Tunnel")));
    EXPECT_EQ(options.back(), std::make_pair(std::string("custom"), std::string("Другой сервис")));
    EXPECT_EQ(ai_provider_details("nope").key, "aitunnel");
    const auto ds = ai_model_options("deepseek");
    ASSERT_EQ(ds.size(), 3u);
    EXPECT_EQ(ds.back().id, "custom");
    EXPECT_EQ(ds.back().label, "Другая модель...");
    EXPECT_EQ(ai_model_options("custom").size(), 1u);
    EXPECT_EQ(ai_model_options("unknown").front().id, "deepseek-v4-flash");
}

TEST(ShortError, CollapsesAndCuts) {
    EXPECT_EQ(_short_error("  a \n\t b "), "a b");
    EXPECT_EQ(_short_error(""), "Не удалось проверить подключение ИИ.");
    EXPECT_EQ(base::length(_short_error(std::string(500, 'x'))), 180u);
}

}  // namespace
}  // namespace scoring
