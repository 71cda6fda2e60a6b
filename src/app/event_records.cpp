// The stored form of the event records: for each record its kind, status,
// stage, level and count, and one list of its fields that both writes and
// reads it, so the two directions cannot drift apart. The JSON forms of a
// whole event and of a readiness line are written here too, so that the rest
// of app compiles without the JSON library.
#include "app/event_records.h"

#include "app/events.h"
#include "app/readiness_item.h"
#include "base/json.h"
#include "base/text.h"

#include <charconv>
#include <cmath>
#include <concepts>

namespace app {
namespace {

using base::Json;

constexpr const char* KIND_SEARCH = "source_search";
constexpr const char* KIND_COMMENTS = "comments";
constexpr const char* KIND_ADMINS = "admins";
constexpr const char* KIND_ACCOUNT = "account";

template <class T, class U>
concept Is = std::same_as<std::remove_const_t<T>, U>;

// ---- what each record is -------------------------------------------------

struct Name {
    const char* kind;
    const char* status;
};

template <class R>
struct Traits;

#define ZK_EVENT_RECORD(Type, Kind, Status, StageId)   \
    template <>                                        \
    struct Traits<Type> {                              \
        static constexpr Name name{Kind, Status};      \
        static constexpr Stage stage = Stage::StageId; \
    }
ZK_EVENT_RECORD(DiscoveryRoundStarted, KIND_SEARCH, "discovery_round_started", Search);
ZK_EVENT_RECORD(DiscoveryRoundFinished, KIND_SEARCH, "discovery_round_finished", Search);
ZK_EVENT_RECORD(SearchExpanded, KIND_SEARCH, "expanded", Search);
ZK_EVENT_RECORD(SearchLimits, KIND_SEARCH, "limit", Search);
ZK_EVENT_RECORD(UnitStarted, KIND_SEARCH, "keyword_started", Search);
ZK_EVENT_RECORD(UnitFinished, KIND_SEARCH, "keyword_finished", Search);
ZK_EVENT_RECORD(ChannelQuotaReached, KIND_SEARCH, "channel_quota_reached", Search);
ZK_EVENT_RECORD(CandidateLimitReached, KIND_SEARCH, "candidate_limit_reached", Search);
ZK_EVENT_RECORD(UnitWait, KIND_SEARCH, "wait", Search);
ZK_EVENT_RECORD(UnitWaitTooLong, KIND_SEARCH, "wait_too_long", Search);
ZK_EVENT_RECORD(UnitError, KIND_SEARCH, "error", Search);
ZK_EVENT_RECORD(UnitPause, KIND_SEARCH, "pause", Search);
ZK_EVENT_RECORD(HashtagLayerStarted, KIND_SEARCH, "hashtag_layer_started", Search);
ZK_EVENT_RECORD(PostSearchQuota, KIND_SEARCH, "post_search_quota", Search);
ZK_EVENT_RECORD(HashtagTimeout, KIND_SEARCH, "hashtag_timeout", Search);
ZK_EVENT_RECORD(HashtagSearchSkipped, KIND_SEARCH, "hashtag_search_skipped", Search);
ZK_EVENT_RECORD(SourceFilterStarted, KIND_SEARCH, "source_filter_started", Search);
ZK_EVENT_RECORD(SourceFilterFinished, KIND_SEARCH, "source_filter_finished", Search);
ZK_EVENT_RECORD(SourcesSelected, KIND_SEARCH, "selected", Search);
ZK_EVENT_RECORD(CollectionTarget, KIND_COMMENTS, "target", Collect);
ZK_EVENT_RECORD(TargetReached, KIND_COMMENTS, "target_reached", Collect);
ZK_EVENT_RECORD(SourceRoundLimit, KIND_COMMENTS, "source_round_limit", Collect);
ZK_EVENT_RECORD(ChannelsPlanned, KIND_COMMENTS, "planned", Collect);
ZK_EVENT_RECORD(NothingPlanned, KIND_COMMENTS, "planned", Collect);
ZK_EVENT_RECORD(SourcesExhausted, KIND_COMMENTS, "sources_exhausted", Collect);
ZK_EVENT_RECORD(BatchPlanned, KIND_COMMENTS, "batch_planned", Collect);
ZK_EVENT_RECORD(TargetProgress, KIND_COMMENTS, "target_progress", Collect);
ZK_EVENT_RECORD(NeedsMoreSources, KIND_COMMENTS, "needs_more_sources", Collect);
ZK_EVENT_RECORD(CommentsBatchStarted, KIND_COMMENTS, "batch_started", Collect);
ZK_EVENT_RECORD(CommentsBatchFinished, KIND_COMMENTS, "batch_finished", Collect);
ZK_EVENT_RECORD(ChannelComments, KIND_COMMENTS, nullptr, Channel);
ZK_EVENT_RECORD(AdminsBatchStarted, KIND_ADMINS, "batch_started", Collect);
ZK_EVENT_RECORD(AdminsBatchProgress, KIND_ADMINS, "batch_progress", Collect);
ZK_EVENT_RECORD(AdminsBatchFinished, KIND_ADMINS, "batch_finished", Collect);
ZK_EVENT_RECORD(ChannelAdmins, KIND_ADMINS, nullptr, Channel);
ZK_EVENT_RECORD(AccountFloodSlowdown, KIND_ACCOUNT, "flood_slowdown", Connect);
#undef ZK_EVENT_RECORD

constexpr const char* COMMENTS_OUTCOMES[] = {"started", "stopped",  "unavailable",   "private",
                                             "error",   "finished", "wait_too_long", "wait"};
constexpr const char* ADMINS_OUTCOMES[] = {"started",  "wait",          "error",
                                           "finished", "wait_too_long", "contacts_capped"};

template <class R>
Name name_of(const R&) {
    return Traits<R>::name;
}
Name name_of(const ChannelComments& r) {
    return {KIND_COMMENTS, COMMENTS_OUTCOMES[static_cast<int>(r.status)]};
}
Name name_of(const ChannelAdmins& r) {
    return {KIND_ADMINS, ADMINS_OUTCOMES[static_cast<int>(r.status)]};
}

// Levels: warnings for waits, stops, skipped or missing sources; errors for a
// channel that could not be processed.
template <class R>
const char* level_of(const R&) {
    return LEVEL_INFO;
}
const char* level_of(const UnitWait&) {
    return LEVEL_WARNING;
}
const char* level_of(const UnitWaitTooLong&) {
    return LEVEL_WARNING;
}
const char* level_of(const UnitError&) {
    return LEVEL_WARNING;
}
const char* level_of(const PostSearchQuota&) {
    return LEVEL_WARNING;
}
const char* level_of(const HashtagTimeout&) {
    return LEVEL_WARNING;
}
const char* level_of(const HashtagSearchSkipped&) {
    return LEVEL_WARNING;
}
const char* level_of(const AccountFloodSlowdown&) {
    return LEVEL_WARNING;
}
const char* level_of(const SourceRoundLimit&) {
    return LEVEL_WARNING;
}
const char* level_of(const NothingPlanned&) {
    return LEVEL_WARNING;
}
const char* level_of(const SourcesExhausted&) {
    return LEVEL_WARNING;
}
const char* level_of(const CommentsBatchFinished& r) {
    return r.errors > 0 ? LEVEL_WARNING : LEVEL_INFO;
}
const char* level_of(const ChannelComments& r) {
    switch (r.status) {
        case CommentsOutcome::Started:
        case CommentsOutcome::Finished:
            return LEVEL_INFO;
        case CommentsOutcome::Error:
            return LEVEL_ERROR;
        default:
            return LEVEL_WARNING;
    }
}
const char* level_of(const ChannelAdmins& r) {
    return r.status == AdminsOutcome::Started || r.status == AdminsOutcome::Finished ? LEVEL_INFO
                                                                                     : LEVEL_WARNING;
}

using Count = std::optional<std::int64_t>;
template <class R>
Count count_of(const R&) {
    return std::nullopt;
}
Count count_of(const DiscoveryRoundFinished& r) {
    return r.newSources;
}
Count count_of(const UnitFinished& r) {
    return r.found;
}
Count count_of(const ChannelQuotaReached& r) {
    return r.foundTotal;
}
Count count_of(const CandidateLimitReached& r) {
    return r.foundTotal;
}
Count count_of(const SourceFilterFinished& r) {
    return r.selected;
}
Count count_of(const SourcesSelected& r) {
    return r.selected;
}
Count count_of(const CollectionTarget& r) {
    return r.target;
}
Count count_of(const TargetReached& r) {
    return r.contacts;
}
Count count_of(const SourceRoundLimit& r) {
    return r.contacts;
}
Count count_of(const ChannelsPlanned& r) {
    return r.total;
}
Count count_of(const BatchPlanned& r) {
    return r.channels;
}
Count count_of(const TargetProgress& r) {
    return r.contacts;
}
Count count_of(const NeedsMoreSources& r) {
    return r.contacts;
}
Count count_of(const CommentsBatchStarted& r) {
    return r.total;
}
Count count_of(const CommentsBatchFinished& r) {
    return r.leads;
}
Count count_of(const ChannelComments& r) {
    return r.status == CommentsOutcome::Finished ? Count(r.leads) : std::nullopt;
}
Count count_of(const AdminsBatchStarted& r) {
    return r.total;
}
Count count_of(const AdminsBatchProgress& r) {
    return r.leads;
}
Count count_of(const AdminsBatchFinished& r) {
    return r.leads;
}
Count count_of(const ChannelAdmins& r) {
    return r.status == AdminsOutcome::Finished && r.contacts_found ? Count(r.leads) : std::nullopt;
}

// ---- the fields, in their stored order -----------------------------------

void fields(Is<DiscoveryRoundStarted> auto& r, auto& v) {
    v("round", r.round), v("sourceLimit", r.sourceLimit), v("contacts", r.contacts), v("target", r.target);
}
void fields(Is<DiscoveryRoundFinished> auto& r, auto& v) {
    v("round", r.round), v("newSources", r.newSources), v("totalSourcesFound", r.totalSourcesFound);
    v("sourceLimit", r.sourceLimit);
}
void fields(Is<SearchExpanded> auto& r, auto& v) {
    v("userKeywords", r.userKeywords), v("expandedKeywords", r.expandedKeywords);
    v("channelQueries", r.channelQueries), v("hashtags", r.hashtags), v("generatedBy", r.generatedBy);
    v("note", r.note), v("profiles", r.profiles);
}
void fields(Is<SearchLimits> auto& r, auto& v) {
    v("totalLimit", r.totalLimit), v("candidatePoolLimit", r.candidatePoolLimit);
    v("channelPoolLimit", r.channelPoolLimit), v("hashtagPoolTarget", r.hashtagPoolTarget);
    v("requestLimitPerKeyword", r.requestLimitPerKeyword), v("keywords", r.keywords);
}
void fields(Is<SearchUnitKeys> auto& u, auto& v) {
    v("keyword", u.keyword), v("displayKeyword", u.displayKeyword), v("index", u.index), v("total", u.total);
    v("userIndex", u.userIndex), v("userTotal", u.userTotal);
}
void fields(Is<UnitStarted> auto& r, auto& v) {
    fields(r.unit, v), v("layer", r.layer);
}
void fields(Is<UnitFinished> auto& r, auto& v) {
    fields(r.unit, v), v("found", r.found), v("rawResults", r.rawResults), v("foundTotal", r.foundTotal);
    v("requestedLimit", r.requestedLimit), v("totalLimit", r.totalLimit);
    v("candidatePoolLimit", r.candidatePoolLimit), v("channelPoolLimit", r.channelPoolLimit);
    v("hashtagPoolTarget", r.hashtagPoolTarget), v("layer", r.layer);
}
void fields(Is<ChannelQuotaReached> auto& r, auto& v) {
    v("foundTotal", r.foundTotal), v("channelPoolLimit", r.channelPoolLimit);
    v("candidatePoolLimit", r.candidatePoolLimit), v("hashtagPoolTarget", r.hashtagPoolTarget);
}
void fields(Is<CandidateLimitReached> auto& r, auto& v) {
    v("foundTotal", r.foundTotal), v("totalLimit", r.totalLimit);
}
void fields(Is<UnitWait> auto& r, auto& v) {
    fields(r.unit, v), v("waitSeconds", r.waitSeconds), v("layer", r.layer);
}
void fields(Is<UnitWaitTooLong> auto& r, auto& v) {
    v.unit(r.unit), v("waitSeconds", r.waitSeconds), v("ceilingSeconds", r.ceilingSeconds);
}
void fields(Is<UnitError> auto& r, auto& v) {
    fields(r.unit, v), v("error", r.error);
}
void fields(Is<UnitPause> auto& r, auto& v) {
    fields(r.unit, v), v("delay", r.delay);
}
void fields(Is<HashtagLayerStarted> auto& r, auto& v) {
    v("hashtags", r.hashtags);
}
void fields(Is<PostSearchQuota> auto& r, auto& v) {
    v("totalDaily", r.totalDaily), v("remains", r.remains), v("waitTill", r.waitTill);
}
void fields(Is<HashtagTimeout> auto& r, auto& v) {
    fields(r.unit, v), v("timeoutSeconds", r.timeoutSeconds), v("timeoutsInRow", r.timeoutsInRow);
}
void fields(Is<HashtagSearchSkipped> auto& r, auto& v) {
    v("timeoutsInRow", r.timeoutsInRow);
}
void fields(Is<SourceFilterStarted> auto& r, auto& v) {
    v("candidates", r.candidates);
}
void fields(Is<SourceFilterFinished> auto& r, auto& v) {
    v("selected", r.selected), v("totalLimit", r.totalLimit), v("candidates", r.candidates);
    v("selected_take", r.selected_take), v("selected_reserve", r.selected_reserve);
    v("available_take", r.available_take), v("available_reserve", r.available_reserve);
    v("available_drop", r.available_drop), v("available_reserve_high", r.available_reserve_high);
    v("available_reserve_medium", r.available_reserve_medium);
    v("available_reserve_low", r.available_reserve_low), v("unused_reserve", r.unused_reserve);
}
void fields(Is<SourcesSelected> auto& r, auto& v) {
    v("selected", r.selected), v("totalLimit", r.totalLimit), v("candidates", r.candidates);
    v("requestLimitPerKeyword", r.requestLimitPerKeyword);
}
void fields(Is<CollectionTarget> auto& r, auto& v) {
    v("target", r.target), v("qualificationLimit", r.qualificationLimit);
}
void fields(Is<TargetReached> auto& r, auto& v) {
    v("contacts", r.contacts), v("target", r.target), v("qualificationLimit", r.qualificationLimit);
}
void fields(Is<SourceRoundLimit> auto& r, auto& v) {
    v("contacts", r.contacts), v("target", r.target), v("rounds", r.rounds);
}
void fields(Is<ChannelsPlanned> auto& r, auto& v) {
    v("round", r.round), v("total", r.total), v("available", r.available), v("processed", r.processed);
    v("limit", r.limit), v("target", r.target), v("qualificationLimit", r.qualificationLimit);
}
void fields(Is<NothingPlanned> auto& r, auto& v) {
    v("total", r.total), v("available", r.available), v("limit", r.limit);
}
void fields(Is<SourcesExhausted> auto& r, auto& v) {
    v("available", r.available), v("processed", r.processed), v("contacts", r.contacts),
        v("target", r.target);
}
void fields(Is<BatchPlanned> auto& r, auto& v) {
    v("round", r.round), v("batch", r.batch), v("batches", r.batches), v("done", r.done), v("total", r.total);
    v("target", r.target), v("qualificationLimit", r.qualificationLimit);
}
void fields(Is<TargetProgress> auto& r, auto& v) {
    v("contacts", r.contacts), v("target", r.target), v("qualificationLimit", r.qualificationLimit);
    v("round", r.round), v("batch", r.batch), v("batches", r.batches);
}
void fields(Is<NeedsMoreSources> auto& r, auto& v) {
    v("contacts", r.contacts), v("target", r.target), v("round", r.round);
}
void fields(Is<CommentsBatchStarted> auto& r, auto& v) {
    v("total", r.total);
}
void fields(Is<CommentsBatchFinished> auto& r, auto& v) {
    v("comments", r.comments), v("leads", r.leads), v("errors", r.errors);
}
void fields(Is<ChannelComments> auto& r, auto& v) {
    v("source", r.source), v.nullable("username", r.username), v("comments", r.comments), v("leads", r.leads);
    v("waitSeconds", r.waitSeconds), v("ceilingSeconds", r.ceilingSeconds);
}
void fields(Is<AdminsBatchStarted> auto& r, auto& v) {
    v("total", r.total);
}
void fields(Is<AdminsBatchProgress> auto& r, auto& v) {
    v("done", r.done), v("total", r.total), v("leads", r.leads);
}
void fields(Is<AdminsBatchFinished> auto& r, auto& v) {
    v("leads", r.leads);
}
void fields(Is<ChannelAdmins> auto& r, auto& v) {
    v("source", r.source), v.nullable("username", r.username), v("leads", r.leads);
    v("waitSeconds", r.waitSeconds), v("ceilingSeconds", r.ceilingSeconds);
    v("found", r.found), v("taken", r.taken);
}

void fields(Is<AccountFloodSlowdown> auto& r, auto& v) {
    v("method", r.method), v("waitSeconds", r.waitSeconds), v("shortWaits", r.shortWaits);
    v("pauseSeconds", r.pauseSeconds);
}

// ---- writing and reading -------------------------------------------------

struct Writer {
    Json& out;
    template <class T>
    void operator()(const char* key, const T& value) {
        out[key] = value;
    }
    template <class T>
    void operator()(const char* key, const std::optional<T>& value) {
        if (value) out[key] = *value;
    }
    void nullable(const char* key, const std::optional<std::string>& value) {
        out[key] = value ? Json(*value) : Json(nullptr);
    }
    void unit(const std::optional<SearchUnitKeys>& value) {
        if (value) fields(*value, *this);
    }
};

const Json* present(const Json& in, const char* key) {
    const auto it = in.find(key);
    if (it == in.end() || it->is_null()) return nullptr;
    return &*it;
}

// A number as a lenient reader takes it: integers, truncated finite
// fractions, booleans and whole-number texts; anything else is 0.
std::int64_t number(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        return std::isfinite(d) ? static_cast<std::int64_t>(d) : 0;
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_string()) {
        const std::string text = base::trim(value.get_ref<const std::string&>());
        std::int64_t out = 0;
        const auto* begin = text.data();
        const auto* end = text.data() + text.size();
        const auto [ptr, ec] = std::from_chars(begin + (begin != end && *begin == '+' ? 1 : 0), end, out);
        return ec == std::errc() && ptr == end ? out : 0;
    }
    return 0;
}

std::string text(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

struct Reader {
    const Json& in;
    void operator()(const char* key, std::int64_t& value) {
        const Json* v = present(in, key);
        value = v ? number(*v) : 0;
    }
    void operator()(const char* key, double& value) {
        const Json* v = present(in, key);
        value = v && v->is_number() ? v->get<double>() : static_cast<double>(v ? number(*v) : 0);
    }
    void operator()(const char* key, std::string& value) {
        const Json* v = present(in, key);
        value = v ? text(*v) : std::string();
    }
    void operator()(const char* key, std::vector<std::string>& value) {
        value.clear();
        const Json* v = present(in, key);
        if (v && v->is_array())
            for (const auto& item : *v) value.push_back(text(item));
    }
    void operator()(const char* key, std::optional<std::int64_t>& value) {
        const Json* v = present(in, key);
        value = v ? std::optional<std::int64_t>(number(*v)) : std::nullopt;
    }
    void operator()(const char* key, std::optional<std::string>& value) {
        const Json* v = present(in, key);
        value = v ? std::optional<std::string>(text(*v)) : std::nullopt;
    }
    void nullable(const char* key, std::optional<std::string>& value) { (*this)(key, value); }
    void unit(std::optional<SearchUnitKeys>& value) {
        value.reset();
        if (!present(in, "keyword")) return;
        value.emplace();
        fields(*value, *this);
    }
};

template <class R>
R read(const Json& in) {
    R r;
    Reader reader{in};
    fields(r, reader);
    return r;
}

template <class Outcome, std::size_t N>
std::optional<Outcome> outcome(const char* const (&names)[N], std::string_view status) {
    for (std::size_t i = 0; i < N; ++i)
        if (status == names[i]) return static_cast<Outcome>(i);
    return std::nullopt;
}

template <std::size_t I = 1>
std::optional<EventDetails> read_fixed(const Json& in, std::string_view kind, std::string_view status) {
    if constexpr (I >= std::variant_size_v<EventDetails>) {
        return std::nullopt;
    } else {
        using R = std::variant_alternative_t<I, EventDetails>;
        if constexpr (!std::is_same_v<R, OtherDetails> && !std::is_same_v<R, ChannelComments> &&
                      !std::is_same_v<R, ChannelAdmins>) {
            constexpr Name name = Traits<R>::name;
            if (kind == name.kind && status == name.status) {
                // The plan of a round carries its number; the plan of a first
                // round that found nothing does not.
                if constexpr (std::is_same_v<R, ChannelsPlanned>) {
                    if (!present(in, "round")) return EventDetails(read<NothingPlanned>(in));
                }
                return EventDetails(read<R>(in));
            }
        }
        return read_fixed<I + 1>(in, kind, status);
    }
}

}  // namespace

std::string_view details_kind(const EventDetails& details) {
    return std::visit(
        [](const auto& r) -> std::string_view {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, std::monostate>) {
                return {};
            } else if constexpr (std::is_same_v<R, OtherDetails>) {
                return r.kind;
            } else {
                return name_of(r).kind;
            }
        },
        details);
}

std::string_view details_status(const EventDetails& details) {
    return std::visit(
        [](const auto& r) -> std::string_view {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, std::monostate>) {
                return {};
            } else if constexpr (std::is_same_v<R, OtherDetails>) {
                return r.status;
            } else {
                return name_of(r).status;
            }
        },
        details);
}

Json details_to_json(const EventDetails& details) {
    return std::visit(
        [](const auto& r) -> Json {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, std::monostate>) {
                return Json::object();
            } else if constexpr (std::is_same_v<R, OtherDetails>) {
                if (!r.stored.empty()) {
                    Json kept = Json::parse(r.stored, nullptr, false);
                    if (kept.is_object()) return kept;
                }
                Json out = Json::object();
                if (!r.kind.empty()) out["kind"] = r.kind;
                if (!r.status.empty()) out["status"] = r.status;
                if (r.source) out["source"] = *r.source;
                if (r.username) out["username"] = *r.username;
                return out;
            } else {
                const Name name = name_of(r);
                Json out{{"kind", name.kind}, {"status", name.status}};
                Writer writer{out};
                fields(r, writer);
                return out;
            }
        },
        details);
}

EventDetails details_from_json(const Json& in, std::string_view default_kind) {
    if (!in.is_object() || in.empty()) return std::monostate{};
    const Json* k = present(in, "kind");
    const Json* s = present(in, "status");
    const std::string kind = k ? text(*k) : std::string(default_kind);
    const std::string status = s ? text(*s) : std::string();
    if (auto fixed = read_fixed(in, kind, status)) return std::move(*fixed);
    if (kind == KIND_COMMENTS) {
        if (auto o = outcome<CommentsOutcome>(COMMENTS_OUTCOMES, status)) {
            auto r = read<ChannelComments>(in);
            r.status = *o;
            return r;
        }
    }
    if (kind == KIND_ADMINS) {
        if (auto o = outcome<AdminsOutcome>(ADMINS_OUTCOMES, status)) {
            auto r = read<ChannelAdmins>(in);
            r.status = *o;
            r.contacts_found = r.leads > 0;
            return r;
        }
    }
    OtherDetails other{kind, status, std::nullopt, std::nullopt, in.dump()};
    Reader reader{in};
    reader("source", other.source);
    reader("username", other.username);
    return other;
}

std::optional<Stage> details_stage(const EventDetails& details) {
    return std::visit(
        [](const auto& r) -> std::optional<Stage> {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, std::monostate> || std::is_same_v<R, OtherDetails>) {
                return std::nullopt;
            } else {
                return Traits<R>::stage;
            }
        },
        details);
}

std::string_view details_level(const EventDetails& details) {
    return std::visit(
        [](const auto& r) -> std::string_view {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, std::monostate> || std::is_same_v<R, OtherDetails>) {
                return LEVEL_INFO;
            } else {
                return level_of(r);
            }
        },
        details);
}

std::optional<std::int64_t> details_count(const EventDetails& details) {
    return std::visit(
        [](const auto& r) -> Count {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, std::monostate> || std::is_same_v<R, OtherDetails>) {
                return std::nullopt;
            } else {
                return count_of(r);
            }
        },
        details);
}

base::Json to_json(const ProcessEvent& e) {
    return {{"time", e.time},       {"stage", e.stage},
            {"message", e.message}, {"count", e.count ? base::Json(*e.count) : base::Json(nullptr)},
            {"level", e.level},     {"details", details_json(e)}};
}

base::Json details_json(const ProcessEvent& e) {
    return details_to_json(e.details);
}

base::Json to_json(const ReadinessItem& item) {
    return base::Json{{"name", item.name}, {"ok", item.ok}, {"required", item.required}, {"text", item.text}};
}

}  // namespace app
