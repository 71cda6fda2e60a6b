// The pure part of lead scoring: local decisions, the request text, reading
// the model's answer, and the guardrails that turn a raw result into the
// stored score. No I/O; safe from any thread.
#pragma once

#include "base/json_fwd.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace store {
struct ReusableAnalysis;
}

namespace scoring {

inline constexpr int SCORING_VERSION = 2;
inline constexpr int LEAD_MIN_SCORE = 45;
inline constexpr int DEFAULT_BATCH_SIZE = 8;
inline constexpr int DEFAULT_BATCH_WORKERS = 3;
inline constexpr int DEFAULT_ANALYSIS_LIMIT = 2000;
inline constexpr int MAX_BATCH_SIZE = 12;
inline constexpr int MAX_BATCH_WORKERS = 6;

extern const char* const SCORING_SYSTEM_PROMPT;
extern const std::vector<std::string> SIGNAL_KEYS;
extern const std::vector<std::string> REQUEST_TARGET_KEYS;

// What scoring reads of a lead.
struct ScoringLead {
    std::int64_t id = 0;
    std::string source;
    std::string username;
    std::string full_name;
    std::string message_text;
    std::string message_context;  // JSON object text, or anything else
};

struct ScoredResult {
    std::int64_t id = 0;
    int score = 0;
    std::string qualification;
    std::string qualification_label;
    std::string signal;
    std::string request_target;
    std::string evidence_quote;
    std::string reason;
};

// The model's answer could not be read; the attempt counts as failed.
class ScoringAnswerError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Key and Russian label of the fixed score bands.
std::pair<std::string, std::string> qualification_from_score(int score);

// White space collapsed; longer than `limit` code points is cut, trailing
// space dropped and "..." appended.
std::string compact_text(std::string_view text, std::size_t limit);

bool is_bare_reaction(std::string_view text);
// The raw result decided without the model, or nothing.
std::optional<base::Json> local_decision(const ScoringLead& lead);

base::Json candidate_record(const ScoringLead& lead);
std::string scoring_user_message(const std::vector<ScoringLead>& leads);
int reply_budget(long long max_tokens_setting, std::size_t leads);

bool quote_found(std::string_view quote, std::string_view comment);
ScoredResult apply_score_guardrails(const base::Json& raw, const ScoringLead& lead);

// One scored result per lead, in lead order. Throws ScoringAnswerError.
std::vector<ScoredResult> parse_scoring_answer(std::string_view text, const std::vector<ScoringLead>& leads);

// The columns written onto a scored lead, threshold `min_score` deciding
// queued or skipped.
base::Json analysis_fields(const ScoredResult& r, int min_score);

// The result decided without the model (local_decision through the
// guardrails), or nothing.
std::optional<ScoredResult> local_result(const ScoringLead& lead);
// analysis_fields as store::update_lead takes them, with the reasoning and
// the status among them.
struct LeadUpdate {
    base::JsonValue fields;
    std::string reasoning;
    std::string status;
};
LeadUpdate analysis_update(const ScoredResult& r, int min_score);
// The columns of a lead whose analysis failed with `message`.
base::JsonValue analysis_error_fields(const std::string& message);
// The columns an earlier identical lead's analysis gives, with `status`.
base::JsonValue reused_analysis_fields(const store::ReusableAnalysis& earlier, const std::string& status);

}  // namespace scoring
