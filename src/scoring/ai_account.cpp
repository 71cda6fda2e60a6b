#include "scoring/ai_account.h"

#include "app/environment.h"
#include "base/log.h"
#include "base/pacer.h"
#include "base/text.h"
#include "scoring/ai_env.h"
#include "scoring/ai_providers.h"
#include "scoring/chat_client_curl.h"

#include <cmath>
#include <mutex>
#include <random>

namespace scoring {
namespace {

// A missing variable and a blank one both give "", so callers need only test for empty.
std::string env_get(const EnvValues& env, const char* key) {
    auto it = env.find(key);
    return it == env.end() ? std::string() : base::trim(it->second);
}

struct StatusText {
    const char* status;
    const char* label;
    const char* message;
};

constexpr StatusText SETTINGS_MISSING{
    "missing", "Нужно подключить ИИ-анализ",
    "Выберите сервис ИИ, вставьте API ключ и нажмите «Проверить подключение»."};
// Says only that a key is present; "connected" can come only from run_check().
constexpr StatusText SETTINGS_SAVED{
    "saved", "Ключ ИИ сохранен",
    "Ключ сохранен. Нажмите «Проверить подключение», чтобы убедиться, что он работает."};
constexpr StatusText SETTINGS_NO_FOLDER{"missing_folder", "Нужен ID каталога",
                                        "Для YandexGPT укажите ID каталога из Yandex Cloud."};
constexpr StatusText SETTINGS_NO_BASE{"missing_base_url", "Нужен Base URL",
                                      "Для другого сервиса укажите OpenAI-compatible Base URL."};

// The last check together with the settings it was made for; empty before the first check and
// after a save.
std::mutex g_check_mutex;
std::optional<AiCheck> g_check;

struct Token {
    std::string value;
    std::chrono::system_clock::time_point expires;
};
// Guards g_token, which stays empty until a GigaChat token has been fetched.
std::mutex g_token_mutex;
std::optional<Token> g_token;

// Standard base64 with padding: three bytes become four characters of six bits each. "a:b" is 0x61
// 0x3A 0x62, which splits into 24, 19, 41, 34 and gives "YTpi".
std::string base64(std::string_view in) {
    static constexpr char T[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        // The casts matter where char is signed: a byte above 0x7F would otherwise turn negative
        // and its sign bits would spoil the neighbouring groups.
        const unsigned n = (static_cast<unsigned char>(in[i]) << 16) |
                           (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += T[(n >> 18) & 63];
        out += T[(n >> 12) & 63];
        out += T[(n >> 6) & 63];
        out += T[n & 63];
    }
    // One byte left over gives two characters and two pads ("a" becomes "YQ=="); two bytes give
    // three and one pad ("a:" becomes "YTo="). With nothing left neither branch runs, so empty
    // input gives an empty string.
    if (i + 1 == in.size()) {
        const unsigned n = static_cast<unsigned char>(in[i]) << 16;
        out += T[(n >> 18) & 63];
        out += T[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const unsigned n =
            (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += T[(n >> 18) & 63];
        out += T[(n >> 12) & 63];
        out += T[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Builds a random UUID of version 4. The generator is per thread, so workers need no lock here.
std::string random_uuid() {
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_int_distribution<int> nibble(0, 15);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 36; ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            s += '-';
        } else if (i == 14) {
            s += '4';
        } else if (i == 19) {
            // The variant digit: 8 plus 0 to 3 can only be 8, 9, a or b.
            s += HEX[8 + (nibble(rng) & 3)];
        } else {
            s += HEX[nibble(rng)];
        }
    }
    return s;
}

// Leaves the fields naming the checked settings unset; validate_ai_connection() fills them in
// afterwards.
AiCheck check_result(bool ok, const char* status, const char* label, std::string message) {
    AiCheck c;
    c.ok = ok;
    c.status = status;
    c.statusLabel = label;
    c.message = std::move(message);
    return c;
}

// Settles what can be known locally first (key, then folder, then address), so an incomplete setup
// costs no request. Standard exceptions from the client become a result, so the caller gets a
// record to show instead of an error.
AiCheck run_check(const EnvValues& env, const AiSettings& s) {
    if (!s.apiKeySet)
        return check_result(false, "missing", "Нужно подключить ИИ-анализ",
                            "Вставьте API ключ выбранного сервиса.");
    if (s.provider == "yandex" && s.folderId.empty())
        return check_result(false, "missing_folder", "Нужен ID каталога",
                            "Для YandexGPT укажите ID каталога.");
    if (s.provider == "custom" && s.baseUrl.empty())
        return check_result(false, "missing_base_url", "Нужен Base URL",
                            "Для другого сервиса укажите OpenAI-compatible Base URL.");
    try {
        // Inside the try because building the client can itself go to the network: GigaChat needs
        // a token first.
        base::AiClientHandle handle = create_ai_client_from(env);
        // The returned list is dropped; what counts is whether the call throws.
        handle.client->list_models();
        return check_result(true, "connected", "ИИ-анализ подключен",
                            s.providerLabel + " подключен. Выбранная модель: " + handle.model);
    } catch (const base::AiError& e) {
        switch (e.kind()) {
            case base::AiErrorKind::Unauthorized:
                return check_result(false, "invalid", "Ключ ИИ не работает",
                                    "Сервис отклонил ключ. Проверьте ключ или создайте новый.");
            case base::AiErrorKind::Forbidden:
                return check_result(false, "denied", "Нет доступа к ИИ",
                                    "Ключ найден, но у него нет доступа к выбранной модели.");
            case base::AiErrorKind::RateLimited:
                // Counts as success: the service recognised the key before it limited the
                // requests. ai_settings() treats this status as valid too.
                return check_result(true, "rate_limited", "ИИ подключен, есть лимит",
                                    "Ключ распознан, но сервис временно ограничил запросы.");
            case base::AiErrorKind::Unreachable:
            case base::AiErrorKind::Timeout:
                return check_result(false, "network_error", "Сервис ИИ не отвечает",
                                    "Не удалось проверить подключение из-за сети. Попробуйте позже.");
            case base::AiErrorKind::Service:
                // Leaves only the switch; the general result below then carries the service's own
                // text.
                break;
        }
        return check_result(false, "error", "ИИ требует проверки", _short_error(e.what()));
    } catch (const std::exception& e) {
        return check_result(false, "error", "ИИ требует проверки", _short_error(e.what()));
    }
}

}  // namespace

// Bytes are made valid UTF-8 before the whitespace is collapsed and the text cut. A text that is
// empty after that gets a general message, so the user does not see a blank one.
std::string short_error(const std::string& text) {
    std::string t = base::collapse_whitespace(base::valid_utf8(text));
    if (t.empty()) return "Не удалось проверить подключение ИИ.";
    return base::cut(t, 180);
}

std::string default_ai_model(const std::string& provider, const std::string& folder_id) {
    if (provider == "yandex")
        return folder_id.empty() ? "yandexgpt/latest" : "gpt://" + folder_id + "/yandexgpt/latest";
    return ai_provider_details(provider).models.front().id;
}

// Order matters here: the provider decides which key and default address apply, and the default
// model needs the folder as well.
ResolvedAi resolve_ai(const EnvValues& env) {
    ResolvedAi r;
    r.provider = base::to_lower(env_get(env, "AI_PROVIDER"));
    if (r.provider.empty()) {
        // With no provider named, a filled OPENAI_API_KEY alone is enough to select OpenAI.
        r.provider = env_get(env, "OPENAI_API_KEY").empty() ? "aitunnel" : "openai";
    } else if (!is_known_provider(r.provider)) {
        r.provider = "aitunnel";
    }
    r.api_key = env_get(env, "AI_API_KEY");
    // The fallback key is limited to OpenAI so that it is not sent to a different service.
    if (r.api_key.empty() && r.provider == "openai") r.api_key = env_get(env, "OPENAI_API_KEY");
    r.folder_id = env_get(env, "AI_FOLDER_ID");
    r.base_url = env_get(env, "AI_BASE_URL");
    if (r.base_url.empty()) r.base_url = provider_default_base_url(r.provider);
    r.model = env_get(env, "AI_MODEL");
    if (r.model.empty()) r.model = default_ai_model(r.provider, r.folder_id);
    return r;
}

// Works from the given values alone, without a request. It therefore reports at best "saved" and
// leaves valid false.
AiSettings ai_settings_from(const EnvValues& env) {
    const ResolvedAi r = resolve_ai(env);
    const AiProvider p = ai_provider_details(r.provider);
    AiSettings s;
    s.provider = r.provider;
    s.providerLabel = p.label;
    s.apiKeySet = !r.api_key.empty();
    s.apiKeyPreview = app::mask_secret(r.api_key);
    s.baseUrl = r.base_url;
    s.folderId = r.folder_id;
    s.model = r.model;
    s.modelHelp = p.model_help;
    // Later assignments override earlier ones, so Yandex without a folder shows "missing_folder"
    // whether or not a key is set.
    StatusText st = SETTINGS_MISSING;
    if (s.apiKeySet) st = SETTINGS_SAVED;
    if (s.provider == "yandex" && s.folderId.empty()) st = SETTINGS_NO_FOLDER;
    if (s.provider == "custom" && s.baseUrl.empty()) st = SETTINGS_NO_BASE;
    s.status = st.status;
    s.statusLabel = st.label;
    s.message = st.message;
    s.valid = false;
    return s;
}

EnvValues ai_env_values() {
    return read_env_values();
}

AiSettings ai_settings(bool validate) {
    AiSettings s;
    try {
        s = ai_settings_from(ai_env_values());
    } catch (const std::exception& e) {
        // The settings screen must always get a record, even with an
        // unreadable environment file.
        ZK_LOG_WARN("Не удалось прочитать настройки ИИ: {}", e.what());
        s = ai_settings_from({});
    }
    if (validate) {
        // Forced, so the user's request reaches the service instead of returning the stored check.
        // The environment is read again inside.
        const AiCheck c = validate_ai_connection(true);
        s.status = c.status;
        s.statusLabel = c.statusLabel;
        s.message = c.message;
    }
    // Without validation the status is never one of these two, so valid stays false.
    s.valid = s.status == "connected" || s.status == "rate_limited";
    return s;
}

// Stores the form and answers with the resulting settings, unchecked. An unknown or empty provider
// becomes "aitunnel", and an empty model is replaced by the provider's default before it is
// written.
AiSettings save_ai_settings(const AiSettingsPayload& payload) {
    std::string provider = base::to_lower(base::trim(payload.provider.value_or("")));
    if (provider.empty() || !is_known_provider(provider)) provider = "aitunnel";
    const std::string key = base::trim(payload.apiKey.value_or(""));
    const std::string base_url = base::trim(payload.baseUrl.value_or(""));
    const std::string folder = base::trim(payload.folderId.value_or(""));
    std::string model = base::trim(payload.model.value_or(""));
    if (model.empty()) model = default_ai_model(provider, folder);

    write_env_value("AI_PROVIDER", provider);
    // A blank key leaves the stored one in place, since the settings record shows callers only a
    // preview. The address and folder below are written even when blank, which clears the old
    // values.
    if (!key.empty()) write_env_value("AI_API_KEY", key);
    write_env_value("AI_BASE_URL", base_url);
    write_env_value("AI_FOLDER_ID", folder);
    write_env_value("AI_MODEL", model);
    {
        std::lock_guard lock(g_check_mutex);
        // Comparing settings is not enough to notice a new key: two keys may share the same masked
        // preview, and the old result would then be returned for the new one.
        g_check.reset();
    }
    return ai_settings(false);
}

// Without force, a stored check is reused if provider, key preview, address, folder and model all
// match. With force the stored one is ignored but still replaced. An unreadable environment counts
// as empty, so the answer is "missing" instead of an exception.
AiCheck validate_ai_connection(bool force) {
    EnvValues env;
    try {
        env = ai_env_values();
    } catch (const std::exception& e) {
        ZK_LOG_WARN("Не удалось прочитать настройки ИИ: {}", e.what());
    }
    const AiSettings s = ai_settings_from(env);
    if (!force) {
        std::lock_guard lock(g_check_mutex);
        if (g_check && g_check->provider == s.provider && g_check->apiKeyPreview == s.apiKeyPreview &&
            g_check->baseUrl == s.baseUrl && g_check->folderId == s.folderId && g_check->model == s.model)
            return *g_check;
    }
    // Runs without the lock. Two checks may overlap, and the one that finishes last is kept.
    AiCheck c = run_check(env, s);
    // Taken from the same s that was checked, not read anew, so the stored result cannot be
    // attached to settings changed meanwhile.
    c.provider = s.provider;
    c.apiKeyPreview = s.apiKeyPreview;
    c.baseUrl = s.baseUrl;
    c.folderId = s.folderId;
    c.model = s.model;
    {
        std::lock_guard lock(g_check_mutex);
        g_check = c;
    }
    return c;
}

// A local test of completeness that sends no request: ok means the needed values are filled in,
// not that the service accepts them.
ReadinessItem ai_readiness_item() {
    AiSettings s;
    try {
        s = ai_settings_from(ai_env_values());
    } catch (const std::exception&) {
        s = ai_settings_from({});
    }
    ReadinessItem item{"ИИ-анализ", false, true, ""};
    if (!s.apiKeySet) {
        item.text = "Укажите API ключ ИИ в настройках";
    } else if (s.provider == "yandex" && s.folderId.empty()) {
        item.text = "Укажите ID каталога YandexGPT";
    } else if (s.provider == "custom" && s.baseUrl.empty()) {
        item.text = "Укажите Base URL сервиса ИИ";
    } else {
        item.ok = true;
        item.text = s.providerLabel + ": ключ сохранен";
    }
    return item;
}

// Accepts three forms: a ready "Basic ..." value is kept, "id:secret" is encoded ("a:b" becomes
// "Basic YTpi"), and anything else is taken as already encoded. A colon can decide this because
// the base64 alphabet has none. The result always starts with the six characters of "Basic " in
// some letter case, which the token request relies on when it strips them.
std::string _format_gigachat_auth(const std::string& key) {
    const std::string k = base::trim(key);
    if (base::to_lower(k.substr(0, std::min<std::size_t>(6, k.size()))) == "basic ") return k;
    if (k.find(':') != std::string::npos) return "Basic " + base64(k);
    return "Basic " + k;
}

std::string _get_gigachat_access_token(const std::string& key, const std::atomic<bool>* cancel) {
    {
        std::lock_guard lock(g_token_mutex);
        if (g_token && g_token->expires - base::pacer().now() > GIGACHAT_TOKEN_MARGIN) return g_token->value;
    }
    // NB: the request runs outside the lock, so two workers may both fetch a
    // token; both tokens are valid and the last one stored wins.
    const std::string authorization = _format_gigachat_auth(key);
    const std::map<std::string, std::string> headers{{"Content-Type", "application/x-www-form-urlencoded"},
                                                     {"Accept", "application/json"},
                                                     {"RqUID", random_uuid()},
                                                     {"Authorization", authorization}};
    // The service may echo the key or the credentials it was sent, in either form.
    const std::vector<std::string> secrets{base::trim(key), authorization, authorization.substr(6)};
    HttpAnswer answer;
    try {
        answer = http_post(gigachat_oauth_url(), headers, "scope=GIGACHAT_API_PERS", GIGACHAT_TOKEN_TIMEOUT,
                           GIGACHAT_TOKEN_TIMEOUT, cancel);
    } catch (const base::AiError& e) {
        throw base::AiError(e.kind(), e.http_status(), mask_secrets(e.what(), secrets));
    }
    if (answer.status < 200 || answer.status >= 300) throw error_from_answer(answer, secrets);
    const auto answered = read_gigachat_token(answer.body, base::pacer().now());
    const std::string token = answered.value;
    if (token.empty()) throw AiSetupError("GigaChat не вернул access token.");
    Token t{token, answered.expires};
    std::lock_guard lock(g_token_mutex);
    g_token = t;
    return token;
}

// The locks are taken one after the other, never together, so no lock order has to be kept.
void reset_ai_caches() {
    {
        std::lock_guard lock(g_token_mutex);
        g_token.reset();
    }
    std::lock_guard lock(g_check_mutex);
    g_check.reset();
}

// Throws AiSetupError when the key, or the folder for Yandex, is missing. The cancel flag is
// passed on as a bare pointer and must outlive the client; null means that no flag is given.
base::AiClientHandle create_ai_client_from(const EnvValues& env, const std::atomic<bool>* cancel) {
    const ResolvedAi r = resolve_ai(env);
    if (r.api_key.empty()) throw AiSetupError("Не указан API ключ ИИ.");
    ChatClientOptions o;
    o.cancel = cancel;
    base::AiClientHandle handle;
    if (r.provider == "gigachat") {
        std::string token;
        try {
            token = _get_gigachat_access_token(r.api_key, cancel);
        } catch (const AiCancelled&) {
            // Passed on unchanged, so that a requested stop is not reported as a failed token
            // request. Setup errors are not wrapped either, as their text is already meant for the
            // user.
            throw;
        } catch (const AiSetupError&) {
            throw;
        } catch (const std::exception& e) {
            throw AiSetupError(std::string("Не удалось получить токен GigaChat: ") + e.what());
        }
        o.api_key = token;
        // GigaChat and Yandex take their address from the provider table; an AI_BASE_URL setting
        // has no effect on them.
        o.base_url = provider_default_base_url("gigachat");
        handle.model = r.model.empty() ? "GigaChat" : r.model;
    } else if (r.provider == "yandex") {
        if (r.folder_id.empty()) throw AiSetupError("Для YandexGPT нужен ID каталога.");
        handle.model = r.model.empty() ? default_ai_model("yandex", r.folder_id) : r.model;
        if (!base::starts_with(handle.model, "gpt://"))
            handle.model = "gpt://" + r.folder_id + "/" + handle.model;
        o.api_key = r.api_key;
        o.base_url = provider_default_base_url("yandex");
        o.project = r.folder_id;
    } else {
        o.api_key = r.api_key;
        o.base_url = r.base_url;  // "" falls back to the public OpenAI endpoint
        handle.model = r.model;
    }
    handle.client = make_chat_client(std::move(o));
    return handle;
}

// Reads the environment on each call, so saved settings apply to the next client; existing clients
// keep what they were built with.
base::AiClientHandle create_ai_client(const std::atomic<bool>* cancel) {
    return create_ai_client_from(ai_env_values(), cancel);
}

}  // namespace scoring
