// A fresh database in a temporary folder, virtual time, and a scripted chat
// client for scoring tests that need no network.
#pragma once

#include "base/chat_client.h"
#include "base/pacer.h"
#include "scoring/analyzer.h"
#include "store/models.h"

#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace scoring::testing {

class ScoringDb {
  public:
    ScoringDb();
    ~ScoringDb();

    // A new lead (comment source unless given), of `run_id` when given.
    store::Lead add_lead(std::int64_t user_id, const std::string& text,
                         std::optional<std::int64_t> run_id = {},
                         const std::string& source = "channel_comment", const std::string& context = "");
    std::int64_t add_run();
    std::optional<store::Lead> lead(std::int64_t id) const;

    std::string log_text() const { return log_.str(); }
    std::vector<base::Seconds> waits() const { return pacer_->waits(); }

  private:
    std::filesystem::path dir_;
    std::shared_ptr<base::VirtualPacer> pacer_;
    std::shared_ptr<base::Pacer> old_pacer_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    std::int64_t chat_id_ = 0;
};

// Answers every request through `respond`, recording what was asked.
class ScriptedChat {
  public:
    using Respond = std::function<std::string(const base::ChatRequest&, int call)>;
    explicit ScriptedChat(Respond respond) : respond_(std::move(respond)) {}

    AnalyzerHooks hooks();
    std::vector<base::ChatRequest> requests() const;

  private:
    friend class ScriptedClient;
    std::string answer(const base::ChatRequest& r);

    Respond respond_;
    mutable std::mutex mutex_;
    std::vector<base::ChatRequest> requests_;
};

// The answer the fake service gives, as model content.
std::string service_answer(const base::ChatRequest& request);
// Candidate ids of a scoring request, in order.
std::vector<std::int64_t> candidate_ids(const base::ChatRequest& request);

}  // namespace scoring::testing
