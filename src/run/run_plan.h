// The plan of a run before it starts: the search units it will try, the
// stored sources that match, the Telegram calls by method, the time the
// pauses of the pacing rules alone take, the AI requests and tokens of the
// expansion and the qualification and their cost. Cheap: no Telegram or AI
// call, only the keyword list, the settings and the database.
//
// Calibration: a completed run keeps what it measured beside its plan; the
// next plan of the same keyword set (else of any set) takes its rates from
// the latest such measurement instead of the defaults below.
//
// Every function may run on any thread; the window calls them off its own.
#pragma once

#include "base/json_fwd.h"
#include "collection/parser_posts.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace run {

// What a plan without history assumes of Telegram's world and of the AI's
// answer; the rules and settings of the product give the rest. A
// measurement replaces each one.
// The AI's expansion per user keyword: channel queries and hashtags in all
// (the prompt allows up to 24 and 16 for the whole set).
inline constexpr double DEFAULT_AI_QUERIES_PER_KEYWORD = 4;
inline constexpr double DEFAULT_AI_HASHTAGS_PER_KEYWORD = 1;
// Channels a search unit adds to the pool that no other unit found.
inline constexpr double DEFAULT_CANDIDATES_PER_UNIT = 10;
// Of the candidates, the share the classifier does not drop.
inline constexpr double DEFAULT_KEPT_SHARE = 1.0;
// Channels with a pinned post (its lookup costs one more call).
inline constexpr double DEFAULT_PINNED_SHARE = 1.0;
// Posts a channel publishes a day: with the days read and the settings'
// limit, the posts whose comments are read.
inline constexpr double DEFAULT_POSTS_PER_DAY = 0.5;
inline constexpr double DEFAULT_LEADS_PER_CHANNEL = 5;
// When groups are read: of the sources, the share that are public groups;
// the messages a group gets a day (read in pages of 100 back to the days
// read); of the groups, the share that are forums, and a forum's topics.
inline constexpr double DEFAULT_GROUP_SHARE = 0.1;
inline constexpr double DEFAULT_GROUP_MESSAGES_PER_DAY = 20;
inline constexpr double DEFAULT_FORUM_SHARE = 0.25;
inline constexpr double DEFAULT_FORUM_TOPICS = 10;
inline constexpr double DEFAULT_TOKENS_PER_LEAD = 150;  // a lead's comment and context in a request
// Cyrillic text runs at about three characters a token.
inline constexpr double CHARS_PER_TOKEN = 3;

// One price: per million tokens, in the provider's currency.
struct AiPrice {
    double input_per_million = 0;
    double output_per_million = 0;
    std::string currency;
    bool is_default = false;  // the shipped default, not set by the user
};

// One row of the price table the settings page edits.
struct PriceRow {
    std::string provider;
    std::string model;
    double input_per_million = 0;
    double output_per_million = 0;
    std::string currency;
    bool is_default = false;  // a shipped default the user has not changed
};
// The defaults, then the user's own prices (a user's price of a default's
// provider and model takes its row).
std::vector<PriceRow> price_rows(const base::Json& config);
// The config's `ai_prices` for these rows: every row that is not a default
// left as it was shipped.
base::Json prices_config(const std::vector<PriceRow>& rows);

// The shipped defaults, {provider: {model: {input, output, currency}}}.
const base::Json& default_ai_prices();
// The config's `ai_prices` over the defaults; none when the model has no price.
std::optional<AiPrice> ai_price(const base::Json& config, const std::string& provider,
                                const std::string& model);

// What one stage of a run asked of Telegram.
struct StageMeasure {
    std::map<std::string, std::int64_t> calls;  // by method
    double pause_seconds = 0;                   // the sum of its pauses and waits
};

// What a completed run measured.
struct RunMeasure {
    std::int64_t queries = 0;
    std::int64_t hashtags = 0;
    std::int64_t rounds = 0;  // discovery calls
    std::int64_t candidates = 0;
    std::int64_t channels_read = 0;
    std::int64_t posts_read = 0;
    std::int64_t descriptions = 0;
    std::int64_t leads = 0;
    std::int64_t scored = 0;
    StageMeasure discovery;
    StageMeasure collection;
    std::int64_t ai_requests = 0;  // answered, expansion and qualification together
    std::int64_t ai_input_tokens = 0;
    std::int64_t ai_output_tokens = 0;

    base::Json to_json() const;
    static RunMeasure from_json(const base::Json& j);
    // The stored text: to_json in one line, read back as from_json.
    std::string to_text() const;
    static RunMeasure from_text(std::string_view text);
    std::map<std::string, std::int64_t> calls() const;  // both stages
    double pause_seconds() const { return discovery.pause_seconds + collection.pause_seconds; }
};

struct PlanInputs {
    std::vector<std::string> keywords;
    std::int64_t stored_sources = 0;  // stored channels that match the keywords
    std::int64_t manual_channels = 0;
    std::int64_t max_sources = 300;
    std::int64_t qualification_limit = 2000;
    bool include_comments = true;
    bool include_admins = true;
    bool include_groups = false;
    collection::ParseSettings parse;
    bool ai_configured = false;
    std::string provider;
    std::string model;
    long long max_tokens = 1000;
    std::optional<AiPrice> price;
    std::optional<RunMeasure> history;
    bool history_same_keywords = false;
};

struct RunPlan {
    std::int64_t channel_queries = 0;
    std::int64_t hashtags = 0;
    std::int64_t stored_sources = 0;
    std::int64_t channels_to_read = 0;
    std::int64_t rounds = 0;                    // discovery calls
    std::map<std::string, std::int64_t> calls;  // by method
    double pause_seconds = 0;                   // the pauses one after another
    double least_seconds = 0;                   // with channels read side by side
    std::int64_t expansion_requests = 0;
    std::int64_t expansion_tokens = 0;
    std::int64_t scoring_requests = 0;
    std::int64_t scoring_tokens = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::optional<double> cost;
    std::string currency;
    bool price_is_default = false;
    bool calibrated = false;
    std::string basis;  // in plain Russian: what the figures rest on

    std::int64_t total_calls() const;
    base::Json to_json() const;
    static RunPlan from_json(const base::Json& j);
    std::string to_text() const;  // as RunMeasure's
    static RunPlan from_text(std::string_view text);
};

RunPlan plan_run(const PlanInputs& in);

// The keyword set as a key: normalised, sorted, without repeats.
std::string keywords_key(const std::vector<std::string>& keywords);

// The inputs of the next run from the data directory: chats.yaml's keywords
// unless given, config.yaml (groups too, unless given), the AI environment,
// the stored sources and the latest measurement. Needs the store initialised.
PlanInputs plan_inputs(const std::optional<std::vector<std::string>>& keywords = std::nullopt,
                       std::int64_t max_sources = 300, bool include_comments = true,
                       bool include_admins = true, std::optional<bool> include_groups = std::nullopt);

// The plan as lines of plain Russian text (korvana prints them, the window
// shows them).
std::vector<std::string> plan_lines(const RunPlan& plan);
// "1 ч 05 мин", "4 мин 10 с", "12 с".
std::string duration_text(double seconds);

struct Progress;   // progress.h
struct Readiness;  // readiness.h
// The JSON forms the command line prints.
base::Json to_json(const Progress& progress);
base::Json to_json(const Readiness& readiness);

}  // namespace run
