#include "scoring/chat_client_curl.h"

#include "base/ai_usage.h"
#include "base/json.h"
#include "base/text.h"
#include "scoring/ai_account.h"

#include <curl/curl.h>

#include <cmath>
#include <mutex>

namespace scoring {
namespace {

// The first caller initialises curl while others wait in call_once. Without this, curl_easy_init
// would do it on demand, and two workers starting together could both run it.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of one transfer, handed to both callbacks as their user pointer. It lives on perform's
// stack, which is enough because the callbacks run only inside curl_easy_perform.
struct Transfer {
    std::string body;
    bool too_large = false;
    const std::atomic<bool>* cancel = nullptr;
};

// curl delivers the body in pieces, already unpacked from gzip, so the cap counts decoded bytes
// and also stops a small answer that inflates. The check comes before the append: with 16,777,000
// bytes held, a piece of 300 would pass 16,777,216 and is refused, while a body of exactly the cap
// is accepted.
size_t on_write(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->body.size() + n > AI_MAX_BODY_BYTES) {
        t->too_large = true;
        return 0;  // makes curl fail with CURLE_WRITE_ERROR
    }
    t->body.append(data, n);
    return n;
}

// A non-zero return ends the transfer with CURLE_ABORTED_BY_CALLBACK. curl also calls this while
// no data moves, roughly once a second, so a request waiting on a silent server can be cancelled
// too. A null flag means the request cannot be cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return (t->cancel && t->cancel->load()) ? 1 : 0;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

constexpr const char* SECRET_MASK = "••••";
// Shorter values are not secrets worth masking and would mask ordinary words.
constexpr std::size_t SECRET_MIN_LENGTH = 4;
constexpr std::size_t SERVICE_MESSAGE_MAX = 400;

// Masks first and cuts afterwards, so that no cut can split a key and keep
// its head; a text that ends in the head of a secret (the service itself may
// have shortened it) loses that head as well.
std::string cut_message(std::string_view s, const std::vector<std::string>& secrets) {
    // Masking runs before whitespace is collapsed, because collapsing could change a secret that
    // contains spaces and keep it from being found.
    std::string t = base::collapse_whitespace(mask_secrets(base::valid_utf8(s), secrets));
    const bool cut = base::length(t) > SERVICE_MESSAGE_MAX;
    if (cut) t = base::cut(t, SERVICE_MESSAGE_MAX);
    // Looks for the longest head of each secret that the text ends in. With the secret "abcdefgh"
    // and a text ending in "abcde", lengths 7 and 6 fail and 5 matches, so those five bytes become
    // the mask. Whole secrets are already gone, hence the start at size - 1; heads under 4 bytes
    // stay, as they could be ordinary words. Starting no higher than t.size() keeps the offset
    // from wrapping below zero.
    for (const auto& secret : secrets) {
        if (secret.size() < SECRET_MIN_LENGTH) continue;
        for (std::size_t n = std::min(secret.size() - 1, t.size()); n >= SECRET_MIN_LENGTH; --n) {
            if (t.compare(t.size() - n, n, secret, 0, n) == 0) {
                t.replace(t.size() - n, n, SECRET_MASK);
                break;
            }
        }
    }
    // The dots go on last; added earlier, they would follow the head of a secret and hide it from
    // the comparison above.
    return cut ? t + "..." : t;
}

// Sorts curl codes into the kinds callers act on. Running out of the connect limit is reported by
// curl as a timeout too, so it gives Timeout and not Unreachable. A certificate that fails
// verification falls into the default branch and becomes Service.
base::AiError transport_error(CURLcode code, const char* detail) {
    std::string text = (detail && *detail) ? detail : curl_easy_strerror(code);
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return base::AiError(base::AiErrorKind::Timeout, 0, "Сервис ИИ не ответил вовремя: " + text);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PARTIAL_FILE:
            return base::AiError(base::AiErrorKind::Unreachable, 0, "Сервис ИИ недоступен: " + text);
        default:
            return base::AiError(base::AiErrorKind::Service, 0, "Ошибка соединения с сервисом ИИ: " + text);
    }
}

// One request. `body` null means GET.
HttpAnswer perform(const std::string& url, const std::map<std::string, std::string>& headers,
                   const std::string* body, std::chrono::milliseconds connect_timeout,
                   std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
    global_init();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) throw base::AiError(base::AiErrorKind::Service, 0, "Не удалось создать HTTP-клиент");
    CURL* h = curl.get();

    Transfer transfer;
    transfer.cancel = cancel;
    // Starts out empty so that transport_error can tell when curl wrote no detail and fall back to
    // the general text for the code.
    char error_buffer[CURL_ERROR_SIZE] = {0};

    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& [k, v] : headers) {
        // An empty value is written "Name:", which tells curl to drop the header.
        std::string line = v.empty() ? k + ":" : k + ": " + v;
        // On failure curl_slist_append returns null and leaves the old list intact, so `list`
        // still owns it and frees it when the exception leaves.
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) throw base::AiError(base::AiErrorKind::Service, 0, "Не удалось подготовить запрос");
        (void)list.release();
        // After the first header, append returns the same head pointer. Without the release before
        // it, this reset would free the very list it is about to hold.
        list.reset(next);
    }

    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // A configured base URL is user input: only the two web schemes, and no
    // redirects, so the bearer key goes nowhere but the configured host.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which is not safe in a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to be issued for the host in the URL, on top of the
    // valid chain demanded above.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef _WIN32
    // Lets curl builds on OpenSSL take the trusted roots from the Windows certificate store.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    // The connect limit runs inside the total limit set next. Zero does not mean "at once": for
    // the total it switches the limit off, for connecting it selects curl's own default.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Progress callbacks are off by default; without this line on_progress would not run and the
    // cancel flag would have no effect.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // gzip only: answers are small JSON, and brotli at the quality some
    // servers default to costs more time than it saves on the wire.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
    if (body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // curl keeps this pointer and does not copy the data, so the caller's string must stay
        // unchanged until curl_easy_perform returns. The explicit size spares curl from searching
        // for a terminating zero.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode rc = curl_easy_perform(h);
    // on_progress returns non-zero only for a set cancel flag, so this code means cancellation and
    // must not be reported as a transport failure.
    if (rc == CURLE_ABORTED_BY_CALLBACK) throw AiCancelled();
    if (rc == CURLE_WRITE_ERROR && transfer.too_large)
        throw base::AiError(base::AiErrorKind::Service, 0, "Сервис ИИ вернул слишком большой ответ");
    if (rc != CURLE_OK) throw transport_error(rc, error_buffer);

    HttpAnswer answer;
    // HTTP error statuses arrive here as well: curl counts a finished 404 or 500 exchange as
    // CURLE_OK.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(transfer.body);
    return answer;
}

// The answer's own count of tokens, where the service gives one.
void count_usage(const base::Json& reply) {
    std::int64_t prompt = 0, completion = 0;
    if (const auto usage = reply.find("usage"); usage != reply.end() && usage->is_object()) {
        const auto number = [&](const char* key) {
            const auto it = usage->find(key);
            return it != usage->end() && it->is_number_integer() ? it->get<std::int64_t>() : std::int64_t{0};
        };
        prompt = number("prompt_tokens");
        completion = number("completion_tokens");
    }
    base::count_ai_request(prompt, completion);
}

class CurlChatClient final : public base::ChatClient {
  public:
    explicit CurlChatClient(ChatClientOptions o) : options_(std::move(o)) {
        // A base URL of spaces alone counts as unset. Other values are kept as given, since
        // join_url trims them at each call.
        if (base::trim(options_.base_url).empty()) options_.base_url = OPENAI_DEFAULT_BASE_URL;
    }

    std::string complete(const base::ChatRequest& request) override {
        base::Json payload = base::Json::object();
        payload["model"] = request.model;
        base::Json messages = base::Json::array();
        for (const auto& m : request.messages) messages.push_back({{"role", m.role}, {"content", m.content}});
        payload["messages"] = std::move(messages);
        const bool completion_tokens = is_completion_tokens_model(request.model);
        if (request.max_tokens)
            payload[completion_tokens ? "max_completion_tokens" : "max_tokens"] = *request.max_tokens;
        if (request.temperature && !completion_tokens) payload["temperature"] = *request.temperature;
        if (request.json_object) payload["response_format"] = {{"type", "json_object"}};
        const std::string body = base::dump_json(payload);

        const HttpAnswer answer =
            call(join_url(options_.base_url, "chat/completions"), &body, options_.request_timeout);
        base::Json reply = base::parse_json(answer.body);
        if (reply.is_discarded() || !reply.is_object())
            throw base::AiError(base::AiErrorKind::Service, static_cast<int>(answer.status),
                                "Сервис ИИ вернул ответ не в формате JSON");
        const auto choices = reply.find("choices");
        if (choices == reply.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
            throw base::AiError(base::AiErrorKind::Service, static_cast<int>(answer.status),
                                "В ответе сервиса ИИ нет вариантов ответа");
        count_usage(reply);
        const base::Json& first = (*choices)[0];
        const auto message = first.find("message");
        if (message == first.end() || !message->is_object()) return "";
        const auto content = message->find("content");
        if (content == message->end() || !content->is_string()) return "";
        return content->get<std::string>();
    }

    std::vector<std::string> list_models() override {
        const HttpAnswer answer =
            call(join_url(options_.base_url, "models"), nullptr, options_.models_timeout);
        base::Json reply = base::parse_json(answer.body);
        std::vector<std::string> ids;
        if (reply.is_discarded())
            throw base::AiError(base::AiErrorKind::Service, static_cast<int>(answer.status),
                                "Сервис ИИ вернул ответ не в формате JSON");
        // Points into `reply`, which therefore has to outlive the loop. Accepts both the OpenAI
        // shape {"data": [...]} and a bare array.
        const base::Json* data = nullptr;
        if (reply.is_object() && reply.contains("data") && reply["data"].is_array()) data = &reply["data"];
        if (reply.is_array()) data = &reply;
        if (!data)
            throw base::AiError(base::AiErrorKind::Service, static_cast<int>(answer.status),
                                "Сервис ИИ вернул список моделей в неизвестном формате");
        // Entries without a string id are skipped, so the result can be empty without an error.
        for (const auto& m : *data)
            if (m.is_object() && m.contains("id") && m["id"].is_string())
                ids.push_back(m["id"].get<std::string>());
        return ids;
    }

  private:
    HttpAnswer call(const std::string& url, const std::string* body, std::chrono::milliseconds timeout) {
        std::map<std::string, std::string> headers{{"Accept", "application/json"},
                                                   {"Authorization", "Bearer " + options_.api_key}};
        // Without an explicit type curl would label a POST body as form data.
        if (body) headers["Content-Type"] = "application/json";
        // No "Expect: 100-continue" round trip before every request body.
        headers["Expect"] = "";  // sent as "Expect:", which removes the header
        if (!options_.project.empty()) headers["OpenAI-Project"] = options_.project;
        try {
            HttpAnswer answer =
                perform(url, headers, body, options_.connect_timeout, timeout, options_.cancel);
            // A redirect fails here too, because perform does not follow it. The error is thrown
            // inside the try, so it passes through the same masking as transport errors.
            // AiCancelled is not an AiError and leaves this method unchanged.
            if (answer.status < 200 || answer.status >= 300)
                throw error_from_answer(answer, {options_.api_key});
            return answer;
        } catch (const base::AiError& e) {
            // Transport texts may quote what was sent as well.
            throw base::AiError(e.kind(), e.http_status(), mask_secrets(e.what(), {options_.api_key}));
        }
    }

    ChatClientOptions options_;
};

}  // namespace

std::unique_ptr<base::ChatClient> make_chat_client(ChatClientOptions options) {
    return std::make_unique<CurlChatClient>(std::move(options));
}

// Exactly one slash ends up between the parts: "host/v1//" and "/models" give "host/v1/models".
std::string join_url(const std::string& base, const std::string& path) {
    std::string b = base::trim(base);
    while (!b.empty() && b.back() == '/') b.pop_back();
    std::string p = path;
    while (!p.empty() && p.front() == '/') p.erase(p.begin());
    return b + "/" + p;
}

HttpAnswer http_post(const std::string& url, const std::map<std::string, std::string>& headers,
                     const std::string& body, std::chrono::milliseconds connect_timeout,
                     std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) {
    return perform(url, headers, &body, connect_timeout, timeout, cancel);
}

std::string mask_secrets(std::string text, const std::vector<std::string>& secrets) {
    const std::string mask = SECRET_MASK;
    for (const auto& secret : secrets) {
        if (secret.size() < SECRET_MIN_LENGTH) continue;
        // The search resumes behind the inserted mask. Starting again at `pos` would never end for
        // a secret that occurs in the mask itself.
        for (std::size_t pos = text.find(secret); pos != std::string::npos;
             pos = text.find(secret, pos + mask.size()))
            text.replace(pos, secret.size(), mask);
    }
    return text;
}

// Matches by prefix: "gpt-5-mini" qualifies, while a name with something in front, such as
// "x/gpt-5", does not.
bool is_completion_tokens_model(std::string_view model) {
    return base::starts_with(model, "gpt-5");
}

// Looks for the message in order: error.message, `error` as a plain string, then a top-level
// `message`. A 429 with {"error": {"message": "Slow down"}} becomes RateLimited with the text
// "HTTP 429: Slow down".
base::AiError error_from_answer(const HttpAnswer& answer, const std::vector<std::string>& secrets) {
    std::string detail;
    base::Json j = base::parse_json(answer.body);
    if (!j.is_discarded() && j.is_object()) {
        const auto err = j.find("error");
        if (err != j.end() && err->is_object() && err->contains("message") && (*err)["message"].is_string())
            detail = (*err)["message"].get<std::string>();
        else if (err != j.end() && err->is_string())
            detail = err->get<std::string>();
        else if (j.contains("message") && j["message"].is_string())
            detail = j["message"].get<std::string>();
    }
    // An answer in none of these shapes, such as a proxy's HTML page, is quoted itself;
    // cut_message brings it down to one short line.
    if (detail.empty()) detail = answer.body;
    detail = cut_message(detail, secrets);
    const int status = static_cast<int>(answer.status);
    std::string text = "HTTP " + std::to_string(status) + (detail.empty() ? "" : ": " + detail);
    // Statuses not listed below, such as 404 or 500, stay Service; the number remains available in
    // the error.
    base::AiErrorKind kind = base::AiErrorKind::Service;
    if (status == 401)
        kind = base::AiErrorKind::Unauthorized;
    else if (status == 403)
        kind = base::AiErrorKind::Forbidden;
    else if (status == 429)
        kind = base::AiErrorKind::RateLimited;
    return base::AiError(kind, status, text);
}

// The AI account's JSON (its screen records, the GigaChat token answer) is
// read and written here with the chat requests', so that the account's file
// compiles without the JSON library.

base::Json to_json(const AiSettings& settings) {
    return base::Json{{"provider", settings.provider},   {"providerLabel", settings.providerLabel},
                      {"apiKeySet", settings.apiKeySet}, {"apiKeyPreview", settings.apiKeyPreview},
                      {"baseUrl", settings.baseUrl},     {"folderId", settings.folderId},
                      {"model", settings.model},         {"modelHelp", settings.modelHelp},
                      {"status", settings.status},       {"statusLabel", settings.statusLabel},
                      {"message", settings.message},     {"valid", settings.valid}};
}

base::Json to_json(const AiCheck& check) {
    return base::Json{{"ok", check.ok},
                      {"status", check.status},
                      {"statusLabel", check.statusLabel},
                      {"message", check.message},
                      {"signature",
                       {{"provider", check.provider},
                        {"apiKeyPreview", check.apiKeyPreview},
                        {"baseUrl", check.baseUrl},
                        {"folderId", check.folderId},
                        {"model", check.model}}}};
}

std::chrono::system_clock::time_point gigachat_expiry(const base::Json& answer,
                                                      std::chrono::system_clock::time_point now) {
    double value = 0;
    if (answer.is_object()) {
        const auto it = answer.find("expires_at");
        if (it != answer.end() && it->is_number()) value = it->get<double>();
    }
    if (!std::isfinite(value) || value == 0) return now + std::chrono::seconds(1200);
    if (value > 10000000000.0) value /= 1000.0;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(value)));
}

GigachatToken read_gigachat_token(std::string_view body, std::chrono::system_clock::time_point now) {
    const base::Json j = base::parse_json(body);
    GigachatToken t;
    if (j.is_object() && j.contains("access_token") && j["access_token"].is_string())
        t.value = j["access_token"].get<std::string>();
    if (!t.value.empty()) t.expires = gigachat_expiry(j, now);
    return t;
}

}  // namespace scoring
