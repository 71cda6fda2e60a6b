// Lead scoring over the store: one batch (analyze_leads_batch) and the pass
// over the new leads of a run (run_analysis) on a pool of worker threads.
//
// Outcomes, including failures, are written onto the lead records; only a
// failure to read the leads, or one that ends the whole pass (AnalysisAborted),
// reaches run_analysis's caller. A lead deleted
// while its batch runs (its run was purged) is never written back: updates
// address existing rows only and their failure is logged.
//
// Thread-safety: run_analysis blocks its calling thread and owns its pool;
// each batch makes its own AI client and uses its own database operations.
// Cancellation: `cancel` stops batches that have not started and aborts the
// transfers of those in flight; their leads stay as they are.
#pragma once

#include "base/chat_client.h"
#include "base/json_fwd.h"
#include "store/models.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace scoring {

struct LeadOutcome {
    std::optional<int> score;
    std::string qualification;
    std::string signal;
    std::string request_target;
    std::string reasoning;
    std::string status;
    bool cached = false;
};

struct ScoringSettings {
    int min_score = 45;
    int batch_size = 8;
    int workers = 3;
    long long max_tokens = 1000;
    std::optional<double> temperature = 0.0;  // none: not sent
    int limit = 2000;
};

// Ends a pass before its leads were all handled: another pass holds the
// database, the database can no longer be written, or the AI service stopped
// answering. The message is the Russian text already written to the log.
class AnalysisAborted : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Batches in a row that found the AI service unreachable or silent before a
// pass gives up: each such batch has already waited out its time limits and
// retries (minutes), and the rest would only repeat that.
inline constexpr int SERVICE_DOWN_BATCHES = 3;

ScoringSettings scoring_settings(const base::Json& config);

// What a batch needs from outside; the defaults are the real settings and
// client factory. Tests and benchmarks replace them.
struct AnalyzerHooks {
    std::function<bool()> api_key_set;
    std::function<base::AiClientHandle(const std::atomic<bool>* cancel)> make_client;
    const std::atomic<bool>* cancel = nullptr;
};

using BatchOutcomes = std::vector<std::optional<LeadOutcome>>;

// One outcome per lead, in order, none for a lead marked as an error; an empty
// list when the batch never started (no key, no client). May throw a store
// failure met while saving.
BatchOutcomes analyze_leads_batch(const std::vector<store::Lead>& leads, const base::Json& config,
                                  const AnalyzerHooks& hooks = {});
std::optional<LeadOutcome> analyze_lead(const store::Lead& lead, const base::Json& config,
                                        const AnalyzerHooks& hooks = {});

// Throws AnalysisAborted (see above); the leads not reached stay new.
void run_analysis(const base::Json& config, std::optional<std::int64_t> run_id = std::nullopt,
                  const AnalyzerHooks& hooks = {});

}  // namespace scoring
