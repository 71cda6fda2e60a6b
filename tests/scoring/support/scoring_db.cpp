#include "scoring/support/scoring_db.h"

#include "base/json.h"
#include "base/log.h"
#include "fake_ai_server.h"
#include "store/db.h"
#include "store/records.h"
#include "store/runs.h"

#include <random>

namespace scoring::testing {

ScoringDb::ScoringDb() {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("zentrik-scoring-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    store::init_db(dir_ / "korvana.db");
    pacer_ = std::make_shared<base::VirtualPacer>();
    old_pacer_ = base::current_pacer();
    base::set_pacer(pacer_);
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
    base::add_log_sink(sink_);
    // Needs init_db above: the chat goes into the process's current database, and add_lead
    // attaches its leads to this chat.
    chat_id_ = [] {
        store::ChatFields f;
        f.title = "Психология";
        return store::get_or_create_chat(-100777, f).id;
    }();
}

ScoringDb::~ScoringDb() {
    // The sink writes into log_, so it has to leave the logger before the members are destroyed.
    base::remove_log_sink(sink_);
    base::set_pacer(old_pacer_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

store::Lead ScoringDb::add_lead(std::int64_t user_id, const std::string& text,
                                std::optional<std::int64_t> run_id, const std::string& source,
                                const std::string& context) {
    store::LeadFields f;
    f.telegram_user_id = user_id;
    f.username = "user" + std::to_string(user_id);
    f.full_name = "Имя " + std::to_string(user_id);
    f.chat_id = chat_id_;
    f.source = source;
    f.message_text = text;
    if (!context.empty()) f.message_context = context;
    f.run_id = run_id;
    return *store::create_lead(f);
}

std::int64_t ScoringDb::add_run() {
    return store::create_search_run().id;
}

std::optional<store::Lead> ScoringDb::lead(std::int64_t id) const {
    return store::get_lead(id);
}

class ScriptedClient final : public base::ChatClient {
  public:
    explicit ScriptedClient(ScriptedChat* owner) : owner_(owner) {}
    std::string complete(const base::ChatRequest& r) override { return owner_->answer(r); }
    std::vector<std::string> list_models() override { return {"m"}; }

  private:
    ScriptedChat* owner_;
};

// The client factory captures this and each client keeps the raw pointer, so the ScriptedChat must
// outlive whatever uses the hooks.
AnalyzerHooks ScriptedChat::hooks() {
    AnalyzerHooks h;
    h.api_key_set = [] { return true; };
    h.make_client = [this](const std::atomic<bool>*) {
        return base::AiClientHandle{std::make_unique<ScriptedClient>(this), "test-model"};
    };
    return h;
}

std::vector<base::ChatRequest> ScriptedChat::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string ScriptedChat::answer(const base::ChatRequest& r) {
    int call;
    {
        // The lock covers the recording alone. respond_ runs after its release, so it may call
        // requests() without a deadlock, but calls from several threads can overlap in it. The
        // call number starts at 1.
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
        call = static_cast<int>(requests_.size());
    }
    return respond_(r, call);
}

std::string service_answer(const base::ChatRequest& request) {
    base::Json j{{"model", request.model}, {"messages", base::Json::array()}};
    for (const auto& m : request.messages)
        j["messages"].push_back({{"role", m.role}, {"content", m.content}});
    return fake_ai::FakeAiServer::answer_for(j);
}

std::vector<std::int64_t> candidate_ids(const base::ChatRequest& request) {
    // The user message is the second one, and the JSON array starts right after the marker.
    const std::string& user = request.messages.at(1).content;
    const std::string mark = "КАНДИДАТЫ:\n";
    const base::Json arr = base::parse_json(user.substr(user.find(mark) + mark.size()));
    std::vector<std::int64_t> ids;
    for (const auto& c : arr) ids.push_back(c["id"].get<std::int64_t>());
    return ids;
}

}  // namespace scoring::testing
