#include "scoring/ai_providers.h"

#include "base/process_env.h"
#include "base/text.h"

#include <cstdlib>

namespace scoring {
namespace {

// A provider without a row here, such as openai or custom, gets an empty base URL and cannot be
// given another origin through the environment.
struct Endpoint {
    const char* key;
    const char* origin;
    const char* path;
};

// Host names are ours to choose; the paths are what each service's
// OpenAI-compatible root is under.
constexpr Endpoint ENDPOINTS[] = {
    {"aitunnel", "https://api.aitunnel.ru", "/v1/"},
    {"deepseek", "https://api.deepseek.com", ""},
    {"proxyapi", "https://openai.api.proxyapi.ru", "/v1"},
    {"vsegpt", "https://api.vsegpt.ru", "/v1"},
    {"yandex", "https://llm.api.cloud.yandex.net", "/v1"},
    {"gigachat", "https://gigachat.devices.sberbank.ru", "/api/v1"},
};
constexpr const char* GIGACHAT_OAUTH_ORIGIN = "https://ngw.devices.sberbank.ru:9443";
constexpr const char* GIGACHAT_OAUTH_PATH = "/api/v2/oauth";

std::string env_override(const std::string& name) {
    std::string s = base::trim(base::get_process_env(name).value_or(""));
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Converts ASCII letters only, whatever the locale: "gigachat" becomes "GIGACHAT" for the variable
// name.
std::string upper(std::string s) {
    for (auto& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Entries are filled by position, so they must follow the field order of AiProvider. The order of
// rows matters too: the first one is the fallback for unknown keys.
std::vector<AiProvider> build_table() {
    std::vector<AiProvider> t = {
        {"aitunnel",
         "AI Tunnel",
         "",
         "API ключ AI Tunnel",
         "Рекомендуем DeepSeek V4 Flash для массовой проверки лидов.",
         {{"deepseek-v4-flash", "DeepSeek V4 Flash — рекомендуется"},
          {"deepseek-v4-pro", "DeepSeek V4 Pro"},
          {"gpt-4o-mini", "GPT-4o mini"}}},
        {"deepseek",
         "DeepSeek",
         "",
         "API ключ DeepSeek",
         "Рекомендуем deepseek-chat для массового анализа. deepseek-reasoner можно выбрать для более сложных "
         "рассуждений.",
         {{"deepseek-chat", "deepseek-chat — рекомендуется"}, {"deepseek-reasoner", "deepseek-reasoner"}}},
        {"proxyapi",
         "ProxyAPI",
         "",
         "API ключ ProxyAPI",
         "ProxyAPI удобен для РФ и работает через OpenAI-compatible API. Названия моделей берите из личного "
         "кабинета ProxyAPI.",
         {{"gpt-4o-mini", "GPT-4o mini — рекомендуется"}, {"gpt-4o", "GPT-4o"}}},
        {"vsegpt",
         "VseGPT",
         "",
         "API ключ VseGPT",
         "VseGPT — агрегатор моделей. Если нужной модели нет в списке, выберите «Другая модель...» и впишите "
         "точное имя из кабинета VseGPT.",
         {{"openai/gpt-4o-mini", "GPT-4o mini — рекомендуется"},
          {"deepseek/deepseek-chat", "DeepSeek Chat"}}},
        {"yandex",
         "YandexGPT",
         "",
         "API ключ Yandex Cloud",
         "Для YandexGPT нужен API ключ и ID каталога.",
         {{"yandexgpt/latest", "YandexGPT latest — рекомендуется"},
          {"yandexgpt-lite/latest", "YandexGPT Lite"}}},
        {"gigachat",
         "GigaChat",
         "",
         "Ключ авторизации GigaChat",
         "Для GigaChat вставьте ключ авторизации из кабинета Сбера.",
         {{"GigaChat", "GigaChat — рекомендуется"}, {"GigaChat-Pro", "GigaChat Pro"}}},
        {"openai",
         "OpenAI",
         "",
         "API ключ OpenAI",
         "GPT-4o mini остается хорошей недорогой моделью, если OpenAI доступен.",
         {{"gpt-4o-mini", "GPT-4o mini — рекомендуется"}, {"gpt-4o", "GPT-4o"}}},
        {"custom",
         "Другой сервис",
         "",
         "API ключ",
         "Подойдет сервис с OpenAI-compatible API.",
         {{"custom", "Другая модель..."}}},
    };
    return t;
}

}  // namespace

std::vector<AiProvider> AI_PROVIDERS() {
    // Built on every call: the endpoint overrides live in the process
    // environment, and every operation resolves its settings afresh.
    auto t = build_table();
    // Keys that have no endpoint row keep "" here.
    for (auto& p : t) p.base_url = provider_default_base_url(p.key);
    return t;
}

bool is_known_provider(const std::string& key) {
    // Searches the raw table, since the key alone decides and the environment need not be read.
    // The match is exact and case-sensitive.
    for (const auto& p : build_table())
        if (p.key == key) return true;
    return false;
}

std::vector<std::pair<std::string, std::string>> ai_provider_options() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : AI_PROVIDERS()) out.emplace_back(p.key, p.label);
    return out;
}

AiProvider ai_provider_details(const std::string& key) {
    auto table = AI_PROVIDERS();
    for (auto& p : table)
        if (p.key == key) return p;
    // The table is never empty, so front() is valid.
    return table.front();
}

std::vector<AiModelOption> ai_model_options(const std::string& key) {
    const AiProvider p = ai_provider_details(key);
    std::vector<AiModelOption> out = p.models;
    // Tests p.key rather than the argument, because an unknown key has already become aitunnel and
    // then gets the extra entry as well. The custom provider's own list already holds it, and
    // adding it again would show it twice.
    if (p.key != "custom") out.push_back({"custom", "Другая модель..."});
    return out;
}

// The variable is read only after the key has matched a row, so an arbitrary key never becomes
// part of a variable name.
std::string provider_origin(const std::string& key) {
    for (const auto& e : ENDPOINTS) {
        if (key != e.key) continue;
        std::string o = env_override("KORVANA_AI_ORIGIN_" + upper(key));
        return o.empty() ? e.origin : o;
    }
    return "";
}

std::string provider_default_base_url(const std::string& key) {
    for (const auto& e : ENDPOINTS)
        if (key == e.key) return provider_origin(key) + e.path;
    return "";
}

std::string gigachat_oauth_url() {
    // This origin has its own variable: replacing the gigachat API origin leaves the token
    // exchange where it was, and the reverse.
    std::string o = env_override("KORVANA_GIGACHAT_OAUTH_ORIGIN");
    return (o.empty() ? std::string(GIGACHAT_OAUTH_ORIGIN) : o) + GIGACHAT_OAUTH_PATH;
}

}  // namespace scoring
