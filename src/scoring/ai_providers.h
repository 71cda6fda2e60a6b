// The AI services the system knows: labels, help texts, model lists, and the
// default endpoints. The host part of every default endpoint is a setting
// (see provider_origin); the paths are fixed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace scoring {

struct AiModelOption {
    std::string id;
    std::string label;
};

struct AiProvider {
    std::string key;
    std::string label;
    std::string base_url;  // "" for openai and custom
    std::string key_label;
    std::string model_help;
    std::vector<AiModelOption> models;  // the first is the default model
};

// In table order: aitunnel, deepseek, proxyapi, vsegpt, yandex, gigachat,
// openai, custom.
std::vector<AiProvider> AI_PROVIDERS();
bool is_known_provider(const std::string& key);

std::vector<std::pair<std::string, std::string>> ai_provider_options();
// An unknown key gives the aitunnel entry.
AiProvider ai_provider_details(const std::string& key);
// The provider's models, then ("custom", "Другая модель...") unless the
// provider is custom itself.
std::vector<AiModelOption> ai_model_options(const std::string& key);

// Default endpoints, one place for every host name.
//
//   provider   default origin                             fixed path
//   aitunnel   https://api.aitunnel.ru                    /v1/
//   deepseek   https://api.deepseek.com                   (none)
//   proxyapi   https://openai.api.proxyapi.ru             /v1
//   vsegpt     https://api.vsegpt.ru                      /v1
//   yandex     https://llm.api.cloud.yandex.net           /v1
//   gigachat   https://gigachat.devices.sberbank.ru       /api/v1
//   GigaChat OAuth: https://ngw.devices.sberbank.ru:9443  /api/v2/oauth
//
// Each origin can be replaced through the process environment (never through
// a .env file's own key lookup) with KORVANA_AI_ORIGIN_<PROVIDER> (upper-case
// key, e.g. KORVANA_AI_ORIGIN_GIGACHAT) and KORVANA_GIGACHAT_OAUTH_ORIGIN;
// tests and the loopback fake use this to point the system at 127.0.0.1.
std::string provider_origin(const std::string& key);
std::string provider_default_base_url(const std::string& key);
std::string gigachat_oauth_url();

}  // namespace scoring
