#include "fake_ai_server.h"

#include "base/json.h"
#include "base/text.h"

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace fake_ai {
namespace {

// The newline is part of the mark: the text right after it, up to the end of the message, is
// parsed as the JSON array of candidates.
const std::string SCORING_MARK = "КАНДИДАТЫ:\n";
// Must open the user message, unlike SCORING_MARK, which is searched for anywhere in it.
const std::string EXPANSION_MARK = "Сгенерируй поисковое ядро";

// Plain substring search, so a stem such as "тревог" also matches "тревога" and "тревогой". The
// words must be written the way normalize_text leaves the comment.
bool has(const std::string& text, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (text.find(w) != std::string::npos) return true;
    return false;
}

// A stand-in judgement, rough but stable: the same comment always gets the
// same answer, and the usual kinds of comment land on different signals with
// a reason a reader of the demo can follow.
base::Json judge(const base::Json& candidate) {
    // A missing comment reads as an empty string and ends in the "Пустой комментарий" verdict.
    const std::string comment = candidate.value("comment", std::string());
    const std::string low = base::normalize_text(comment);
    struct Verdict {
        const char* signal;
        const char* target;
        int score;
        const char* reason;
    };
    // Stays in force when no branch below matches. The first matching branch wins, so their order
    // is part of the result.
    Verdict v{"weak_interest", "not_applicable", 35, "Интерес к теме без личного запроса"};
    if (low.empty()) {
        v = {"none", "not_applicable", 0, "Пустой комментарий"};
    } else if (has(low, {"мои услуги", "пишите мне в", "запись ко мне", "подписывайтесь", "заработок"})) {
        // Tested before the requests, so an advert that also says "записаться" scores 60 and not
        // 86.
        v = {"promo", "not_applicable", 60, "Реклама своих услуг, а не запрос"};
    } else if (has(low, {"посоветуйте", "порекомендуйте", "к кому обратиться", "нужен специалист", "ищу "})) {
        // "ищу " carries a trailing space so that it matches the whole word followed by something
        // sought.
        v = {"direct_request", "open_market", 95, "Прямо просит порекомендовать специалиста"};
    } else if (has(low, {"к вам", "записаться", "ваша консультация", "сколько стоит", "вы принимаете",
                         "работаете ли вы"})) {
        v = {"direct_request", "channel_author", 86, "Хочет записаться к автору канала"};
    } else if (has(low, {"тревог", "не справляюсь", "боюсь", "депресс", "не понимаю"})) {
        v = {"personal_pain", "unknown", 84, "Описывает свою трудность и не знает, что делать"};
    } else if (low.find('?') != std::string::npos) {
        // Comes after the word lists: "боюсь, что делать?" is personal_pain with 84, not a
        // question with 70.
        v = {"question", "unknown", 70, "Задаёт вопрос по теме канала"};
    } else if (has(low, {"у меня", "я тоже", "со мной"})) {
        v = {"personal_story", "not_applicable", 72, "Делится похожим личным опытом"};
    } else if (has(low, {"спасибо", "благодар", "полезно"})) {
        v = {"none", "not_applicable", 15, "Благодарность автору, запроса нет"};
    } else if (base::length(low) < 12) {
        // Reached only by texts without a known word or a question mark; longer ones keep the
        // default 35.
        v = {"none", "not_applicable", 5, "Короткая реакция без запроса"};
    }
    // Quotes the original comment, not the normalized text used for matching, with whitespace
    // collapsed and the length held to 100.
    const std::string quote = base::cut(base::collapse_whitespace(comment), 100);
    // With the scores above, 84, 86 and 95 become hot, 70 and 72 warm, 60 cool, and 35 or less
    // not_lead.
    const char* qualification = v.score >= 80   ? "hot"
                                : v.score >= 65 ? "warm"
                                : v.score >= 45 ? "cool"
                                                : "not_lead";
    // The id is echoed with whatever JSON type it came in, so the caller can pair results with
    // candidates; a missing one becomes 0.
    return base::Json{{"id", candidate.contains("id") ? candidate["id"] : base::Json(0)},
                      {"score", v.score},
                      {"qualification", qualification},
                      {"signal", v.signal},
                      {"request_target", v.target},
                      {"evidence_quote", quote},
                      {"reason", v.reason}};
}

// Skips the first line of the prompt and reads the rest as a JSON object. Without a newline, an
// object or a user_keywords array there are no keywords, and the answer keeps its full shape with
// empty lists.
std::string expansion_answer(const std::string& user) {
    std::vector<std::string> keywords;
    const auto nl = user.find('\n');
    if (nl != std::string::npos) {
        base::Json j = base::parse_json(std::string_view(user).substr(nl + 1));
        if (j.is_object() && j.contains("user_keywords") && j["user_keywords"].is_array())
            for (const auto& k : j["user_keywords"])
                if (k.is_string()) keywords.push_back(k.get<std::string>());
    }
    base::Json core = base::Json::array(), pain = base::Json::array(), service = base::Json::array(),
               channels = base::Json::array(), tags = base::Json::array(), terms = base::Json::array();
    // The keyword "йога" adds "йога" and "йога онлайн" to the core queries and one entry to each
    // of the other five lists.
    for (const auto& k : keywords) {
        core.push_back(k);
        core.push_back(k + " онлайн");
        pain.push_back("проблемы " + k);
        service.push_back("консультация " + k);
        channels.push_back(k + " блог");
        std::string tag;
        // Dropping bytes is fine for UTF-8 because a space byte cannot occur inside a multi-byte
        // letter: "детский сон" gives "детскийсон_помощь".
        for (char c : k)
            if (c != ' ') tag.push_back(c);
        tags.push_back(tag + "_помощь");
        terms.push_back(k);
    }
    base::Json answer{{"niche", keywords.empty() ? std::string() : keywords.front()},
                      {"client_profile", "тестовый профиль"},
                      {"core_queries", core},
                      {"pain_queries", pain},
                      {"service_queries", service},
                      {"channel_queries", channels},
                      {"hashtags", tags},
                      {"target_terms", terms},
                      {"exclude_terms", base::Json::array()},
                      {"source_priority_rules", base::Json::array()},
                      {"note", "тестовая карта"}};
    // Returned as text, since a chat completion carries its content as a string and not as nested
    // JSON.
    return base::dump_json(answer);
}

// Usage as the services report it; the fake counts a token per four bytes.
base::Json completion(const std::string& content, const std::string& model, std::size_t request_bytes) {
    const auto tokens = [](std::size_t bytes) { return static_cast<std::int64_t>((bytes + 3) / 4); };
    return base::Json{
        {"id", "chatcmpl-fake"},
        {"object", "chat.completion"},
        {"model", model},
        {"choices", base::Json::array({base::Json{{"index", 0},
                                                  {"message", {{"role", "assistant"}, {"content", content}}},
                                                  {"finish_reason", "stop"}}})},
        {"usage",
         {{"prompt_tokens", tokens(request_bytes)},
          {"completion_tokens", tokens(content.size())},
          {"total_tokens", tokens(request_bytes) + tokens(content.size())}}}};
}

// For 429 the message is "fake failure 429". Serves both faults without a body of their own and
// the 400 for an unreadable chat request.
std::string error_body(int status) {
    return base::dump_json(
        base::Json{{"error", {{"message", "fake failure " + std::to_string(status)}, {"type", "fake"}}}});
}

}  // namespace

struct FakeAiServer::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::chrono::milliseconds delay{0};
    // A held answer ends early when the delay is lowered or the server stops,
    // so that a test never waits out a hang it planned.
    std::condition_variable delay_changed;
    bool stopping = false;
    // Shared by chat and model-list requests; token requests draw from oauth_faults, so neither
    // kind uses up the other's faults.
    std::deque<Fault> faults;
    std::deque<Fault> oauth_faults;
    std::deque<std::string> contents;
    std::optional<base::Json> oauth_answer;
    // Counts token requests that got past the fault queue, including those answered from
    // oauth_answer.
    int oauth_calls = 0;
    std::vector<std::string> models{"gpt-4o-mini", "deepseek-chat"};
    std::vector<RecordedRequest> log;
    int in_flight = 0;
    int max_in_flight = 0;

    // Runs first in the chat, models and token handlers, so requests that then meet a fault are in
    // the log too. The record is built before the lock is taken to keep the locked part short.
    void record(const httplib::Request& req) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        for (const auto& [k, v] : req.headers) r.headers[base::to_lower(k)] = v;
        r.body = req.body;
        std::lock_guard lock(mutex);
        log.push_back(std::move(r));
    }

    // Taking the fault out under the lock gives it to exactly one of several parallel requests. It
    // is returned by value so that its delay can be slept through without the lock.
    std::optional<Fault> next_fault(std::deque<Fault>& q) {
        std::lock_guard lock(mutex);
        if (q.empty()) return std::nullopt;
        Fault f = q.front();
        q.pop_front();
        return f;
    }

    // Applies a fault; true when it produced the whole answer.
    static bool apply(const std::optional<Fault>& f, httplib::Response& res) {
        if (!f) return false;
        if (f->delay.count() > 0) std::this_thread::sleep_for(f->delay);
        // A fault with just a delay slows the request and lets the normal answer follow. Status 0
        // with a body sends that body with 200; status 500 without one sends error_body(500).
        if (f->status == 0 && !f->body) return false;
        res.status = f->status == 0 ? 200 : f->status;
        res.set_content(f->body ? *f->body : error_body(res.status), "application/json");
        return true;
    }

    void chat(const httplib::Request& req, httplib::Response& res) {
        record(req);
        {
            std::lock_guard lock(mutex);
            ++in_flight;
            if (in_flight > max_in_flight) max_in_flight = in_flight;
        }
        struct Leave {
            Impl* self;
            ~Leave() {
                std::lock_guard lock(self->mutex);
                --self->in_flight;
            }
        } leave{this};

        {
            std::unique_lock lock(mutex);
            const std::chrono::milliseconds wait = delay;
            if (wait.count() > 0)
                delay_changed.wait_for(lock, wait, [&] { return stopping || delay < wait; });
        }
        if (apply(next_fault(faults), res)) return;

        base::Json request = base::parse_json(req.body);
        if (request.is_discarded() || !request.is_object()) {
            res.status = 400;
            res.set_content(error_body(400), "application/json");
            return;
        }
        const std::string model = request.value("model", std::string());
        std::optional<std::string> canned;
        {
            std::lock_guard lock(mutex);
            if (!contents.empty()) {
                canned = std::move(contents.front());
                contents.pop_front();
            }
        }
        const std::string content = canned ? *canned : answer_for(request);
        res.set_content(base::dump_json(completion(content, model, req.body.size())), "application/json");
    }

    void list_models(const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (apply(next_fault(faults), res)) return;
        base::Json data = base::Json::array();
        {
            std::lock_guard lock(mutex);
            for (const auto& m : models) data.push_back({{"id", m}, {"object", "model"}});
        }
        res.set_content(base::dump_json(base::Json{{"object", "list"}, {"data", data}}), "application/json");
    }

    void oauth(const httplib::Request& req, httplib::Response& res) {
        record(req);
        if (apply(next_fault(oauth_faults), res)) return;
        base::Json answer;
        {
            std::lock_guard lock(mutex);
            // Raised before the token is built, so the first one is "token-1".
            ++oauth_calls;
            if (oauth_answer) {
                answer = base::Json::object();
                for (const auto& [k, v] : oauth_answer->items())
                    if (!v.is_null()) answer[k] = v;
            } else {
                answer = {{"access_token", "token-" + std::to_string(oauth_calls)}, {"expires_at", 0}};
            }
        }
        res.set_content(base::dump_json(answer), "application/json");
    }

    // The body {"status": 429, "count": 3} makes the next three chat or model requests fail.
    // Control calls are not logged.
    void control_fault(const httplib::Request& req, httplib::Response& res) {
        base::Json j = base::parse_json(req.body);
        if (!j.is_object()) {
            res.status = 400;
            return;
        }
        Fault f;
        f.status = j.value("status", 0);
        if (j.contains("body") && j["body"].is_string()) f.body = j["body"].get<std::string>();
        f.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
        // Zero or a negative count still queues one fault.
        const int count = std::max(1, j.value("count", 1));
        std::lock_guard lock(mutex);
        for (int i = 0; i < count; ++i) faults.push_back(f);
        res.set_content("{}", "application/json");
    }

    void control_delay(const httplib::Request& req, httplib::Response& res) {
        base::Json j = base::parse_json(req.body);
        std::lock_guard lock(mutex);
        // A body that is not an object resets the delay to zero.
        delay = std::chrono::milliseconds(j.is_object() ? j.value("ms", 0) : 0);
        res.set_content("{}", "application/json");
    }

    void control_stats(const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        // Counted from the log, so faulted chats are included and clear_requests brings the number
        // back to zero.
        int chats = 0;
        for (const auto& r : log)
            if (base::ends_with(r.path, "/chat/completions")) ++chats;
        res.set_content(
            base::dump_json(base::Json{
                {"chat_requests", chats}, {"requests", log.size()}, {"max_parallel_chats", max_in_flight}}),
            "application/json");
    }
};

FakeAiServer::FakeAiServer() : impl_(std::make_unique<Impl>()) {
    Impl* d = impl_.get();
    // Headers and body go out in separate writes; without this, Nagle's
    // algorithm against the client's delayed ACK adds ~40 ms to every answer.
    d->server.set_tcp_nodelay(true);
    // The leading .* accepts whatever base path the client is configured with, such as /v1.
    d->server.Post(R"(.*/chat/completions)",
                   [d](const httplib::Request& q, httplib::Response& r) { d->chat(q, r); });
    d->server.Get(R"(.*/models)",
                  [d](const httplib::Request& q, httplib::Response& r) { d->list_models(q, r); });
    d->server.Post("/api/v2/oauth", [d](const httplib::Request& q, httplib::Response& r) { d->oauth(q, r); });
    d->server.Post("/control/fault",
                   [d](const httplib::Request& q, httplib::Response& r) { d->control_fault(q, r); });
    d->server.Post("/control/delay",
                   [d](const httplib::Request& q, httplib::Response& r) { d->control_delay(q, r); });
    d->server.Get("/control/stats",
                  [d](const httplib::Request& q, httplib::Response& r) { d->control_stats(q, r); });
}

// The thread must be joined before Impl is destroyed: its handlers use Impl, and destroying a
// joinable std::thread terminates the program.
FakeAiServer::~FakeAiServer() {
    stop();
}

void FakeAiServer::start(int port) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = false;
    }
    if (port == 0) {
        impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
    } else {
        impl_->port = impl_->server.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (impl_->port <= 0) throw std::runtime_error("fake AI service: cannot bind 127.0.0.1");
    impl_->thread = std::thread([d = impl_.get()] { d->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeAiServer::stop() {
    if (!impl_ || !impl_->thread.joinable()) return;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->delay_changed.notify_all();
    impl_->server.stop();
    impl_->thread.join();
}

int FakeAiServer::port() const {
    return impl_->port;
}
std::string FakeAiServer::origin() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port);
}
std::string FakeAiServer::base_url() const {
    return origin() + "/v1";
}

void FakeAiServer::set_delay(std::chrono::milliseconds d) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->delay = d;
    }
    impl_->delay_changed.notify_all();
}
void FakeAiServer::push_fault(Fault f) {
    std::lock_guard lock(impl_->mutex);
    impl_->faults.push_back(std::move(f));
}
void FakeAiServer::push_content(std::string content) {
    std::lock_guard lock(impl_->mutex);
    impl_->contents.push_back(std::move(content));
}
void FakeAiServer::set_oauth_answer(base::Json answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->oauth_answer = std::move(answer);
}
void FakeAiServer::push_oauth_fault(Fault f) {
    std::lock_guard lock(impl_->mutex);
    impl_->oauth_faults.push_back(std::move(f));
}
void FakeAiServer::set_models(std::vector<std::string> ids) {
    std::lock_guard lock(impl_->mutex);
    impl_->models = std::move(ids);
}

std::vector<RecordedRequest> FakeAiServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    // A copy made under the lock, so the caller can walk it while the server keeps logging.
    return impl_->log;
}
std::vector<RecordedRequest> FakeAiServer::requests_to(const std::string& path_suffix) const {
    std::vector<RecordedRequest> out;
    // requests() returns its own copy, so moving entries out of it leaves the log intact.
    for (auto& r : requests())
        if (base::ends_with(r.path, path_suffix)) out.push_back(std::move(r));
    return out;
}
int FakeAiServer::max_parallel_chats() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->max_in_flight;
}
void FakeAiServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
    // in_flight is left alone because running chats will still lower it. Queued faults and
    // contents also survive.
    impl_->max_in_flight = 0;
}

// The last user message with string content decides. A prompt with neither mark, or with
// candidates that are not an array, yields an empty results list.
std::string FakeAiServer::answer_for(const base::Json& request) {
    std::string user;
    if (request.contains("messages") && request["messages"].is_array())
        for (const auto& m : request["messages"])
            if (m.is_object() && m.value("role", std::string()) == "user" && m.contains("content") &&
                m["content"].is_string())
                user = m["content"].get<std::string>();
    if (base::starts_with(user, EXPANSION_MARK)) return expansion_answer(user);
    const auto at = user.find(SCORING_MARK);
    base::Json results = base::Json::array();
    if (at != std::string::npos) {
        base::Json candidates = base::parse_json(std::string_view(user).substr(at + SCORING_MARK.size()));
        if (candidates.is_array())
            for (const auto& c : candidates)
                if (c.is_object()) results.push_back(judge(c));
    }
    return base::dump_json_pretty(base::Json{{"results", results}});
}

}  // namespace fake_ai
