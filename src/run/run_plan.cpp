#include "run/run_plan.h"

#include "app/app_paths.h"
#include "app/config_files.h"
#include "app/keywords.h"
#include "base/json.h"
#include "base/text.h"
#include "collection/description_contacts.h"
#include "collection/parser.h"
#include "discovery/chat_finder.h"
#include "discovery/discovery_limits.h"
#include "discovery/discovery_pacing.h"
#include "discovery/search_expansion.h"
#include "run/progress.h"
#include "run/readiness.h"
#include "scoring/ai_account.h"
#include "scoring/lead_scoring.h"
#include "store/channel_selection.h"
#include "store/records.h"
#include "store/run_plans.h"
#include "store/runs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace run {
namespace {

using base::Json;

constexpr const char* SEARCH = "contacts.search";
constexpr const char* POSTS = "channels.searchPosts";
constexpr const char* FULL = "channels.getFullChannel";
constexpr const char* HISTORY = "messages.getHistory";
constexpr const char* REPLIES = "messages.getReplies";
constexpr const char* RESOLVE = "contacts.resolveUsername";
constexpr const char* MESSAGES = "channels.getMessages";
constexpr const char* ADMINS = "channels.getParticipants";
constexpr const char* TOPICS = "messages.getForumTopics";
constexpr double PAGE = 100;  // messages Telegram gives a page

std::int64_t whole(double x) {
    return static_cast<std::int64_t>(std::llround(std::max(0.0, x)));
}

Json calls_json(const std::map<std::string, std::int64_t>& calls) {
    Json out = Json::object();
    for (const auto& [m, n] : calls) out[m] = n;
    return out;
}

std::map<std::string, std::int64_t> calls_from(const Json& j) {
    std::map<std::string, std::int64_t> out;
    if (!j.is_object()) return out;
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it.value().is_number_integer()) out[it.key()] = it.value().get<std::int64_t>();
    return out;
}

std::int64_t get(const Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

double get_double(const Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::size_t code_points(const std::string& s) {
    return base::length(s);
}

std::int64_t tokens_of(std::size_t chars) {
    return whole(std::ceil(static_cast<double>(chars) / CHARS_PER_TOKEN));
}

// The pauses of the description pass over `channels` in the run's batches.
struct DescriptionPauses {
    double serial = 0;
    double least = 0;
};
DescriptionPauses description_pauses(std::int64_t channels) {
    DescriptionPauses p;
    const auto group = static_cast<std::int64_t>(collection::CHANNEL_GROUP_SIZE);
    for (std::int64_t left = channels; left > 0; left -= store::CHANNEL_BATCH_SIZE) {
        const std::int64_t in_batch = std::min<std::int64_t>(left, store::CHANNEL_BATCH_SIZE);
        const std::int64_t groups = (in_batch + group - 1) / group;
        const double gaps = static_cast<double>(groups - 1) * collection::GROUP_PAUSE.mean();
        p.serial += static_cast<double>(in_batch) * collection::LOOKUP_PAUSE.mean() + gaps;
        p.least += static_cast<double>(groups) * collection::LOOKUP_PAUSE.mean() + gaps;
    }
    return p;
}

}  // namespace

const Json& default_ai_prices() {
    // Per million tokens, as the providers published them; the user's own
    // prices in config.yaml (ai_prices) take their place.
    static const Json prices = {
        {"openai", {{"gpt-4o-mini", {{"input", 0.15}, {"output", 0.60}, {"currency", "USD"}}}}},
        {"deepseek", {{"deepseek-chat", {{"input", 0.27}, {"output", 1.10}, {"currency", "USD"}}}}},
    };
    return prices;
}

namespace {

void add_rows(std::vector<PriceRow>& rows, const Json& table, bool is_default) {
    if (!table.is_object()) return;
    for (auto p = table.begin(); p != table.end(); ++p) {
        if (!p->is_object()) continue;
        for (auto m = p->begin(); m != p->end(); ++m) {
            if (!m->is_object()) continue;
            const auto in = m->find("input");
            const auto out = m->find("output");
            if (in == m->end() || out == m->end() || !in->is_number() || !out->is_number()) continue;
            PriceRow row{p.key(),
                         m.key(),
                         in->get<double>(),
                         out->get<double>(),
                         m->value("currency", std::string("USD")),
                         is_default};
            const auto same = std::find_if(rows.begin(), rows.end(), [&](const PriceRow& r) {
                return r.provider == row.provider && r.model == row.model;
            });
            if (same != rows.end())
                *same = std::move(row);
            else
                rows.push_back(std::move(row));
        }
    }
}

}  // namespace

std::vector<PriceRow> price_rows(const Json& config) {
    std::vector<PriceRow> rows;
    add_rows(rows, default_ai_prices(), true);
    if (const Json* own = app::config_value(config, "ai_prices")) add_rows(rows, *own, false);
    return rows;
}

Json prices_config(const std::vector<PriceRow>& rows) {
    Json out = Json::object();
    const auto defaults = price_rows(Json::object());
    for (const auto& r : rows) {
        if (r.provider.empty() || r.model.empty()) continue;
        const bool shipped = std::any_of(defaults.begin(), defaults.end(), [&](const PriceRow& d) {
            return d.provider == r.provider && d.model == r.model &&
                   d.input_per_million == r.input_per_million &&
                   d.output_per_million == r.output_per_million && d.currency == r.currency;
        });
        if (shipped) continue;
        out[r.provider][r.model] = {{"input", r.input_per_million},
                                    {"output", r.output_per_million},
                                    {"currency", r.currency.empty() ? std::string("USD") : r.currency}};
    }
    return out;
}

std::optional<AiPrice> ai_price(const Json& config, const std::string& provider, const std::string& model) {
    const auto read = [&](const Json& table, bool is_default) -> std::optional<AiPrice> {
        if (!table.is_object()) return std::nullopt;
        const auto p = table.find(provider);
        if (p == table.end() || !p->is_object()) return std::nullopt;
        const auto m = p->find(model);
        if (m == p->end() || !m->is_object()) return std::nullopt;
        const auto in = m->find("input");
        const auto out = m->find("output");
        if (in == m->end() || out == m->end() || !in->is_number() || !out->is_number()) return std::nullopt;
        AiPrice price;
        price.input_per_million = in->get<double>();
        price.output_per_million = out->get<double>();
        price.currency = m->value("currency", std::string("USD"));
        price.is_default = is_default;
        return price;
    };
    if (const Json* own = app::config_value(config, "ai_prices"))
        if (auto p = read(*own, false)) return p;
    return read(default_ai_prices(), true);
}

Json RunMeasure::to_json() const {
    return {
        {"queries", queries},
        {"hashtags", hashtags},
        {"rounds", rounds},
        {"candidates", candidates},
        {"channels_read", channels_read},
        {"posts_read", posts_read},
        {"descriptions", descriptions},
        {"leads", leads},
        {"scored", scored},
        {"ai_requests", ai_requests},
        {"ai_input_tokens", ai_input_tokens},
        {"ai_output_tokens", ai_output_tokens},
        {"discovery", {{"calls", calls_json(discovery.calls)}, {"pause_seconds", discovery.pause_seconds}}},
        {"collection",
         {{"calls", calls_json(collection.calls)}, {"pause_seconds", collection.pause_seconds}}}};
}

RunMeasure RunMeasure::from_json(const Json& j) {
    RunMeasure m;
    if (!j.is_object()) return m;
    m.queries = get(j, "queries");
    m.hashtags = get(j, "hashtags");
    m.rounds = get(j, "rounds");
    m.candidates = get(j, "candidates");
    m.channels_read = get(j, "channels_read");
    m.posts_read = get(j, "posts_read");
    m.descriptions = get(j, "descriptions");
    m.leads = get(j, "leads");
    m.scored = get(j, "scored");
    m.ai_requests = get(j, "ai_requests");
    m.ai_input_tokens = get(j, "ai_input_tokens");
    m.ai_output_tokens = get(j, "ai_output_tokens");
    for (auto [key, stage] : {std::pair{"discovery", &m.discovery}, std::pair{"collection", &m.collection}}) {
        const auto it = j.find(key);
        if (it == j.end() || !it->is_object()) continue;
        stage->calls = calls_from(it->value("calls", Json::object()));
        stage->pause_seconds = get_double(*it, "pause_seconds");
    }
    return m;
}

std::map<std::string, std::int64_t> RunMeasure::calls() const {
    auto out = discovery.calls;
    for (const auto& [m, n] : collection.calls) out[m] += n;
    return out;
}

std::int64_t RunPlan::total_calls() const {
    std::int64_t n = 0;
    for (const auto& [m, c] : calls) n += c;
    return n;
}

Json RunPlan::to_json() const {
    Json j = {{"channel_queries", channel_queries},
              {"hashtags", hashtags},
              {"stored_sources", stored_sources},
              {"channels_to_read", channels_to_read},
              {"rounds", rounds},
              {"calls", calls_json(calls)},
              {"pause_seconds", pause_seconds},
              {"least_seconds", least_seconds},
              {"expansion_requests", expansion_requests},
              {"expansion_tokens", expansion_tokens},
              {"scoring_requests", scoring_requests},
              {"scoring_tokens", scoring_tokens},
              {"input_tokens", input_tokens},
              {"output_tokens", output_tokens},
              {"currency", currency},
              {"price_is_default", price_is_default},
              {"calibrated", calibrated},
              {"basis", basis}};
    j["cost"] = cost ? Json(*cost) : Json(nullptr);
    return j;
}

RunPlan RunPlan::from_json(const Json& j) {
    RunPlan p;
    if (!j.is_object()) return p;
    p.channel_queries = get(j, "channel_queries");
    p.hashtags = get(j, "hashtags");
    p.stored_sources = get(j, "stored_sources");
    p.channels_to_read = get(j, "channels_to_read");
    p.rounds = get(j, "rounds");
    p.calls = calls_from(j.value("calls", Json::object()));
    p.pause_seconds = get_double(j, "pause_seconds");
    p.least_seconds = get_double(j, "least_seconds");
    p.expansion_requests = get(j, "expansion_requests");
    p.expansion_tokens = get(j, "expansion_tokens");
    p.scoring_requests = get(j, "scoring_requests");
    p.scoring_tokens = get(j, "scoring_tokens");
    p.input_tokens = get(j, "input_tokens");
    p.output_tokens = get(j, "output_tokens");
    if (const auto it = j.find("cost"); it != j.end() && it->is_number()) p.cost = it->get<double>();
    p.currency = j.value("currency", std::string());
    p.price_is_default = j.value("price_is_default", false);
    p.calibrated = j.value("calibrated", false);
    p.basis = j.value("basis", std::string());
    return p;
}

RunPlan plan_run(const PlanInputs& in) {
    RunPlan p;
    const auto expansion = discovery::build_basic_expansion(in.keywords);
    p.channel_queries = static_cast<std::int64_t>(expansion.channel_queries.size());
    p.hashtags = static_cast<std::int64_t>(expansion.hashtags.size());
    p.stored_sources = in.stored_sources;
    const RunMeasure* h = in.history ? &*in.history : nullptr;
    const bool same = h && in.history_same_keywords && h->rounds > 0;
    if (same) {
        // The AI's expansion differs from the basic one: with history of the
        // same words its counts are what the last run searched.
        p.channel_queries = h->queries;
        p.hashtags = h->hashtags;
    } else if (in.ai_configured && !expansion.user_keywords.empty()) {
        // The AI's map replaces the basic lists it fills; its size is only
        // known from its answer.
        const auto k = static_cast<double>(expansion.user_keywords.size());
        p.channel_queries = std::clamp<std::int64_t>(whole(k * DEFAULT_AI_QUERIES_PER_KEYWORD),
                                                     p.channel_queries, discovery::MAX_CHANNEL_QUERIES);
        if (const auto tags = whole(k * DEFAULT_AI_HASHTAGS_PER_KEYWORD); tags > 0)
            p.hashtags = std::min<std::int64_t>(tags, discovery::MAX_HASHTAGS);
    }
    const std::int64_t units = p.channel_queries + p.hashtags;

    // Rates of the world: the measured ones, else the defaults.
    const double candidates_per_unit =
        h && h->queries + h->hashtags > 0 && h->rounds > 0
            ? static_cast<double>(h->candidates) / static_cast<double>((h->queries + h->hashtags) * h->rounds)
            : DEFAULT_CANDIDATES_PER_UNIT;
    const double leads_per_channel =
        h && h->channels_read > 0 ? static_cast<double>(h->leads) / static_cast<double>(h->channels_read)
                                  : DEFAULT_LEADS_PER_CHANNEL;
    const double posts_per_channel =
        h && h->channels_read > 0
            ? static_cast<double>(h->posts_read) / static_cast<double>(h->channels_read)
            : std::min(static_cast<double>(collection::posts_to_read(in.parse)),
                       static_cast<double>(std::max<std::int64_t>(in.parse.parse_days_back, 1)) *
                           DEFAULT_POSTS_PER_DAY);

    // The rounds as the driver takes them: discovery searches every unit
    // again with the round's larger limit, the selection takes the matching
    // stored channels not yet taken, batch by batch until the target.
    // Discovery finds the same channels again, so a round adds sources only
    // where the earlier limit held them back.
    const std::int64_t target = store::collection_target(in.qualification_limit);
    const auto batch_size = static_cast<std::int64_t>(store::CHANNEL_BATCH_SIZE);
    std::int64_t rounds = 0, taken = 0, enriched = 0;
    double leads = 0, discovery_pause = 0;
    for (int r = 1; r <= store::SOURCE_DISCOVERY_ROUNDS; ++r) {
        if (target > 0 && leads >= static_cast<double>(target)) break;
        ++rounds;
        const std::int64_t round_limit = store::round_source_limit(in.max_sources, r);
        const auto limits =
            discovery::discovery_limits(Json(round_limit), static_cast<std::size_t>(p.channel_queries),
                                        static_cast<std::size_t>(p.hashtags));
        const std::int64_t pool = std::min<std::int64_t>(
            limits.pool_limit, whole(candidates_per_unit * static_cast<double>(units)));
        const std::int64_t looked_up = std::min<std::int64_t>(
            pool, std::max<std::int64_t>(2LL * limits.total_limit, limits.total_limit + 80LL));
        enriched += looked_up;
        discovery_pause +=
            static_cast<double>(in.manual_channels) * discovery::MANUAL_LOOKUP_PAUSE.mean() +
            static_cast<double>(std::max<std::int64_t>(p.channel_queries - 1, 0)) *
                discovery::QUERY_PAUSE.mean() +
            static_cast<double>(std::max<std::int64_t>(p.hashtags - 1, 0)) *
                discovery::READER_HASHTAG_PAUSE.mean() +
            static_cast<double>(looked_up / static_cast<std::int64_t>(discovery::ENRICH_PAUSE_EVERY)) *
                discovery::ENRICH_PAUSE_S;
        const std::int64_t stored_new =
            std::min<std::int64_t>(limits.total_limit, whole(DEFAULT_KEPT_SHARE * static_cast<double>(pool)));
        // The stored sources that match were found by these words before and
        // are found again.
        const std::int64_t available = std::max(in.stored_sources, stored_new);
        std::int64_t chosen = std::min(round_limit, available - taken);
        if (chosen <= 0) break;
        if (target > 0 && leads_per_channel > 0) {
            const auto needed = static_cast<std::int64_t>(
                std::ceil((static_cast<double>(target) - leads) / leads_per_channel));
            chosen = std::min(chosen, (needed + batch_size - 1) / batch_size * batch_size);
        }
        taken += chosen;
        leads += static_cast<double>(chosen) * leads_per_channel;
        if (target <= 0) break;
    }
    p.rounds = same ? h->rounds : rounds;
    p.channels_to_read = same ? h->channels_read : taken;
    const std::int64_t sources = p.channels_to_read;
    // Public groups are read by their messages (with or without comments),
    // after their admin list; a forum by its topics.
    const std::int64_t groups =
        in.include_groups ? whole(DEFAULT_GROUP_SHARE * static_cast<double>(sources)) : 0;
    const std::int64_t forums = whole(DEFAULT_FORUM_SHARE * static_cast<double>(groups));
    const std::int64_t plain_groups = groups - forums;
    const std::int64_t channels = sources - groups;
    const double days = static_cast<double>(std::max<std::int64_t>(in.parse.parse_days_back, 1));
    const double group_messages =
        std::min(static_cast<double>(std::max<std::int64_t>(in.parse.group_messages_limit, 1)),
                 days * DEFAULT_GROUP_MESSAGES_PER_DAY);
    const double group_pages = std::max(1.0, std::ceil(group_messages / PAGE));
    const double topics =
        std::min(static_cast<double>(collection::posts_to_read(in.parse)), DEFAULT_FORUM_TOPICS);
    const double posts = in.include_comments ? posts_per_channel * static_cast<double>(channels) : 0.0;
    // A page or topic of a group is followed by the same pause as a post.
    const double group_reads =
        static_cast<double>(plain_groups) * group_pages + static_cast<double>(forums) * topics;
    const auto pinned = [](std::int64_t lookups) {
        return whole(DEFAULT_PINNED_SHARE * static_cast<double>(lookups));
    };
    // A chat lookup is the full channel and its pinned post; manual
    // channels are resolved by their username first.
    const std::int64_t lookups = enriched + in.manual_channels * rounds;
    std::map<std::string, std::int64_t> discovery_calls = {{SEARCH, p.channel_queries * rounds},
                                                           {POSTS, p.hashtags * rounds},
                                                           {FULL, lookups},
                                                           {MESSAGES, pinned(lookups)},
                                                           {RESOLVE, in.manual_channels * rounds}};
    // Collection: a pause after every post, the description pass's own.
    const auto described = in.include_admins ? description_pauses(sources) : DescriptionPauses{};
    const double comments_pause = (posts + group_reads) * collection::POST_PAUSE.mean();
    double collection_pause = comments_pause + described.serial;
    double least_collection = comments_pause / collection::PARALLEL_CHANNELS + described.least;
    const std::int64_t described_sources = in.include_admins ? sources : 0;
    std::map<std::string, std::int64_t> collection_calls = {
        {HISTORY, (in.include_comments ? channels : 0) +
                      whole(static_cast<double>(plain_groups) * group_pages) + forums},
        {REPLIES, whole(posts + static_cast<double>(forums) * topics)},
        {ADMINS, groups},
        {TOPICS, forums},
        {FULL, described_sources},
        {MESSAGES, pinned(described_sources)}};

    if (h) {
        // What the last run measured per search unit and per channel stands
        // in for the model: it holds the waits, resolutions and pages the
        // rules alone do not foresee.
        const double m_units =
            static_cast<double>((h->queries + h->hashtags) * std::max<std::int64_t>(h->rounds, 1));
        const double p_units = static_cast<double>(units * p.rounds);
        if (m_units > 0) {
            discovery_calls.clear();
            for (const auto& [m, n] : h->discovery.calls)
                discovery_calls[m] = whole(static_cast<double>(n) / m_units * p_units);
            discovery_pause = h->discovery.pause_seconds / m_units * p_units;
        }
        if (h->channels_read > 0) {
            const double scale = static_cast<double>(sources) / static_cast<double>(h->channels_read);
            collection_calls.clear();
            for (const auto& [m, n] : h->collection.calls)
                collection_calls[m] = whole(static_cast<double>(n) * scale);
            const double measured = h->collection.pause_seconds * scale;
            least_collection *= collection_pause > 0 ? measured / collection_pause : 1.0;
            collection_pause = measured;
        }
        p.calibrated = true;
        p.basis = in.history_same_keywords ? "по прошлому запуску с этими словами"
                                           : "по прошлому запуску с другими словами";
    } else {
        p.basis = "по правилам пауз, без истории запусков";
    }
    for (const auto& [m, n] : discovery_calls) p.calls[m] += n;
    for (const auto& [m, n] : collection_calls) p.calls[m] += n;
    for (auto it = p.calls.begin(); it != p.calls.end();)
        it = it->second == 0 ? p.calls.erase(it) : std::next(it);
    p.pause_seconds = discovery_pause + collection_pause;
    p.least_seconds = discovery_pause + least_collection;

    // AI: one expansion per round when a service is set, then the
    // qualification in batches.
    if (in.ai_configured) {
        const auto request = discovery::build_expansion_request(in.model, in.keywords, true);
        std::size_t chars = 0;
        for (const auto& m : request.messages) chars += code_points(m.content);
        p.expansion_requests = p.rounds;
        const std::int64_t out = request.max_tokens.value_or(static_cast<int>(in.max_tokens));
        p.input_tokens += tokens_of(chars) * p.rounds;
        p.output_tokens += out * p.rounds;
        p.expansion_tokens = (tokens_of(chars) + out) * p.rounds;
    }
    const std::int64_t to_score =
        same ? h->scored
             : std::min<std::int64_t>(in.qualification_limit,
                                      whole(leads_per_channel * static_cast<double>(sources)));
    if (in.ai_configured && to_score > 0) {
        const std::int64_t batch = scoring::DEFAULT_BATCH_SIZE;
        p.scoring_requests = h && in.history_same_keywords && h->ai_requests > 0
                                 ? h->ai_requests - p.expansion_requests
                                 : (to_score + batch - 1) / batch;
        p.scoring_requests = std::max<std::int64_t>(p.scoring_requests, 0);
        const std::int64_t system = tokens_of(code_points(scoring::SCORING_SYSTEM_PROMPT));
        const std::int64_t input =
            p.scoring_requests * system + whole(DEFAULT_TOKENS_PER_LEAD * static_cast<double>(to_score));
        const std::int64_t output =
            p.scoring_requests * scoring::reply_budget(in.max_tokens, static_cast<std::size_t>(batch));
        p.input_tokens += input;
        p.output_tokens += output;
        p.scoring_tokens = input + output;
    }
    // The tokens an answered request of the last run took, as its service
    // reported them, stand in for the estimate.
    if (h && h->ai_requests > 0 && h->ai_input_tokens + h->ai_output_tokens > 0) {
        const double in_per = static_cast<double>(h->ai_input_tokens) / static_cast<double>(h->ai_requests);
        const double out_per = static_cast<double>(h->ai_output_tokens) / static_cast<double>(h->ai_requests);
        p.expansion_tokens = whole((in_per + out_per) * static_cast<double>(p.expansion_requests));
        p.scoring_tokens = whole((in_per + out_per) * static_cast<double>(p.scoring_requests));
        const auto requests = static_cast<double>(p.expansion_requests + p.scoring_requests);
        p.input_tokens = whole(in_per * requests);
        p.output_tokens = whole(out_per * requests);
    }
    if (in.price && (p.input_tokens > 0 || p.output_tokens > 0)) {
        p.cost = (static_cast<double>(p.input_tokens) * in.price->input_per_million +
                  static_cast<double>(p.output_tokens) * in.price->output_per_million) /
                 1e6;
        p.currency = in.price->currency;
        p.price_is_default = in.price->is_default;
    }
    return p;
}

std::string keywords_key(const std::vector<std::string>& keywords) {
    const auto normal = store::normalize_keywords(keywords);
    const std::set<std::string> sorted(normal.begin(), normal.end());
    std::string out;
    for (const auto& k : sorted) {
        if (!out.empty()) out += "\n";
        out += k;
    }
    return out;
}

PlanInputs plan_inputs(const std::optional<std::vector<std::string>>& keywords, std::int64_t max_sources,
                       bool include_comments, bool include_admins, std::optional<bool> include_groups) {
    PlanInputs in;
    in.keywords = keywords ? *keywords : app::get_keywords();
    in.max_sources = max_sources;
    in.include_comments = include_comments;
    in.include_admins = include_admins;
    const Json config = app::read_yaml_file_or_empty(app::config_path());
    const Json chats = app::read_yaml_file_or_empty(app::chats_path());
    in.parse = collection::parse_settings_from_config(config);
    in.include_groups = include_groups.value_or(app::config_bool(config, app::SOURCES_GROUPS_KEY, false));
    in.qualification_limit = store::qualification_limit(config);
    if (const Json* manual = app::config_value(chats, "manual"); manual && manual->is_array())
        in.manual_channels = static_cast<std::int64_t>(manual->size());
    in.stored_sources = store::count_channels_for_keywords(in.keywords);
    in.max_tokens = app::config_int(config, "scoring.max_tokens", 1000);
    const auto ai = scoring::resolve_ai(scoring::ai_env_values());
    in.ai_configured = !ai.api_key.empty() && !ai.model.empty();
    in.provider = ai.provider;
    in.model = ai.model;
    in.price = ai_price(config, ai.provider, ai.model);
    if (auto m = store::latest_measure(app::db_path(), keywords_key(in.keywords))) {
        in.history = RunMeasure::from_text(m->actual_json);
        in.history_same_keywords = m->same_keywords;
    }
    return in;
}

std::string duration_text(double seconds) {
    const auto s = whole(seconds);
    if (s >= 3600) return fmt::format("{} ч {:02} мин", s / 3600, (s % 3600) / 60);
    if (s >= 60) return fmt::format("{} мин {:02} с", s / 60, s % 60);
    return fmt::format("{} с", s);
}

std::vector<std::string> plan_lines(const RunPlan& p) {
    std::vector<std::string> out;
    if (p.channel_queries + p.hashtags == 0) {
        out.push_back("Ключевые слова не заданы: поиск не начнётся");
        return out;
    }
    out.push_back(fmt::format("Поисковых запросов: {}, хэштегов: {}", p.channel_queries, p.hashtags));
    out.push_back(fmt::format("Подходящих источников в базе: {}, каналов к чтению: около {}",
                              p.stored_sources, p.channels_to_read));
    std::string calls = fmt::format("Запросов к Telegram: около {}", p.total_calls());
    std::string parts;
    for (const auto& [m, n] : p.calls) parts += (parts.empty() ? "" : ", ") + m + " " + std::to_string(n);
    if (!parts.empty()) calls += " (" + parts + ")";
    out.push_back(calls);
    out.push_back("Время из пауз Telegram: не меньше " + duration_text(p.least_seconds) +
                  " (паузы подряд — " + duration_text(p.pause_seconds) + ")");
    if (p.expansion_requests + p.scoring_requests == 0) {
        out.push_back("Запросов к ИИ: нет (ИИ-сервис не настроен)");
    } else {
        out.push_back(
            fmt::format("Запросов к ИИ: расширение {} (~{} токенов), проверка лидов {} (~{} токенов)",
                        p.expansion_requests, p.expansion_tokens, p.scoring_requests, p.scoring_tokens));
        if (p.cost)
            out.push_back(fmt::format("Стоимость ИИ: около {:.2f} {}{}", *p.cost, p.currency,
                                      p.price_is_default ? " (цена по умолчанию)" : ""));
        else
            out.push_back("Стоимость ИИ: цена не задана");
    }
    out.push_back("Оценка " + p.basis);
    return out;
}

std::string RunMeasure::to_text() const {
    return base::dump_json(to_json());
}

RunMeasure RunMeasure::from_text(std::string_view text) {
    return from_json(base::parse_json(text));
}

std::string RunPlan::to_text() const {
    return base::dump_json(to_json());
}

RunPlan RunPlan::from_text(std::string_view text) {
    return from_json(base::parse_json(text));
}

// The other JSON forms of the run's records, kept with the plan's so that the
// rest of the run compiles without the JSON library.

base::Json to_json(const Progress& progress) {
    return base::Json{{"status", progress.status},         {"statusLabel", progress.statusLabel},
                      {"foundLeads", progress.foundLeads}, {"percent", progress.percent},
                      {"stepLabel", progress.stepLabel},   {"elapsedSeconds", progress.elapsedSeconds},
                      {"canStart", progress.canStart}};
}

base::Json to_json(const Readiness& readiness) {
    base::Json list = base::Json::array();
    for (const auto& item : readiness.items) list.push_back(to_json(item));
    return base::Json{{"ok", readiness.ok}, {"items", std::move(list)}, {"message", readiness.message}};
}

}  // namespace run
