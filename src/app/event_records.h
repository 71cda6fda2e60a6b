// The structured details of process events: one record per event family,
// with the fields its readers rely on. The field names are the keys of the
// stored form (camel case where the stream's vocabulary has it); to_json of
// the details (events.h) writes them in the order below, after `kind` and
// `status`. Each record fixes its stage, and its level and count follow from
// its fields, so emitters and readers cannot disagree.
//
// Plain value types: readers switch on the record type. The JSON forms of the
// details, of a whole event and of a readiness line are declared at the end,
// by the JSON type's name only.
#pragma once

#include "app/event_stages.h"
#include "base/json_fwd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace app {

// The keys that name one search unit of source discovery.
struct SearchUnitKeys {
    std::string keyword;  // a channel query, or "#" + hashtag
    std::string displayKeyword;
    std::int64_t index = 0;  // 1-based among all units of the step
    std::int64_t total = 0;
    std::int64_t userIndex = 1;
    std::int64_t userTotal = 1;
};

// Kind `source_search`, stage "Поиск".
struct DiscoveryRoundStarted {
    std::int64_t round = 0, sourceLimit = 0, contacts = 0, target = 0;
};
struct DiscoveryRoundFinished {
    std::int64_t round = 0, newSources = 0, totalSourcesFound = 0, sourceLimit = 0;
};
struct SearchExpanded {
    std::int64_t userKeywords = 0, expandedKeywords = 0, channelQueries = 0, hashtags = 0;
    std::string generatedBy;  // "basic" or "ai"
    std::string note;
    std::vector<std::string> profiles;
};
struct SearchLimits {
    std::int64_t totalLimit = 0, candidatePoolLimit = 0, channelPoolLimit = 0, hashtagPoolTarget = 0,
                 requestLimitPerKeyword = 0, keywords = 0;
};
struct UnitStarted {
    SearchUnitKeys unit;
    std::optional<std::string> layer;  // units searched through the second client
};
struct UnitFinished {
    SearchUnitKeys unit;
    std::int64_t found = 0, rawResults = 0, foundTotal = 0, requestedLimit = 0, totalLimit = 0,
                 candidatePoolLimit = 0;
    std::optional<std::int64_t> channelPoolLimit, hashtagPoolTarget;  // channel queries only
    std::optional<std::string> layer;
};
struct ChannelQuotaReached {
    std::int64_t foundTotal = 0, channelPoolLimit = 0, candidatePoolLimit = 0, hashtagPoolTarget = 0;
};
struct CandidateLimitReached {
    std::int64_t foundTotal = 0, totalLimit = 0;
};
struct UnitWait {
    SearchUnitKeys unit;
    std::int64_t waitSeconds = 0;
    std::optional<std::string> layer;  // waits met by the second client
};
// A flood wait above the ceiling: the step is skipped rather than waited out.
struct UnitWaitTooLong {
    std::optional<SearchUnitKeys> unit;  // none for a wait outside the units
    std::int64_t waitSeconds = 0, ceilingSeconds = 0;
};
struct UnitError {
    SearchUnitKeys unit;
    std::optional<std::string> error;  // hashtag units only
};
struct UnitPause {
    SearchUnitKeys unit;
    double delay = 0;  // seconds, one decimal
};
struct HashtagLayerStarted {
    std::int64_t hashtags = 0;
};
// The free hashtag post searches of the day are used up: the stage is skipped.
struct PostSearchQuota {
    std::int64_t totalDaily = 0, remains = 0, waitTill = 0;  // waitTill: unix time, 0 for unknown
};
struct HashtagTimeout {
    SearchUnitKeys unit;
    std::int64_t timeoutSeconds = 0, timeoutsInRow = 0;
};
struct HashtagSearchSkipped {
    std::int64_t timeoutsInRow = 0;
};
struct SourceFilterStarted {
    std::int64_t candidates = 0;
};
struct SourceFilterFinished {
    std::int64_t selected = 0, totalLimit = 0, candidates = 0;
    std::int64_t selected_take = 0, selected_reserve = 0, available_take = 0, available_reserve = 0,
                 available_drop = 0, available_reserve_high = 0, available_reserve_medium = 0,
                 available_reserve_low = 0, unused_reserve = 0;
};
struct SourcesSelected {
    std::int64_t selected = 0, totalLimit = 0, candidates = 0, requestLimitPerKeyword = 0;
};

// Kind `comments`, the run's plan, stage "Сбор". `target` is 0 without a target.
struct CollectionTarget {
    std::int64_t target = 0, qualificationLimit = 0;
};
struct TargetReached {
    std::int64_t contacts = 0, target = 0, qualificationLimit = 0;
};
struct SourceRoundLimit {
    std::int64_t contacts = 0, target = 0, rounds = 0;
};
struct ChannelsPlanned {
    std::int64_t round = 0, total = 0, available = 0, processed = 0, limit = 0, target = 0,
                 qualificationLimit = 0;
};
// "planned" when the first round found nothing at all.
struct NothingPlanned {
    std::int64_t total = 0, available = 0, limit = 0;
};
struct SourcesExhausted {
    std::int64_t available = 0, processed = 0, contacts = 0, target = 0;
};
struct BatchPlanned {
    std::int64_t round = 0, batch = 0, batches = 0, done = 0, total = 0, target = 0, qualificationLimit = 0;
    std::int64_t channels = 0;  // the batch's size: the event's count, not a detail
};
struct TargetProgress {
    std::int64_t contacts = 0, target = 0, qualificationLimit = 0, round = 0, batch = 0, batches = 0;
};
struct NeedsMoreSources {
    std::int64_t contacts = 0, target = 0, round = 0;
};

// Kind `comments`, comment collection over a batch ("Сбор") and per channel ("Канал").
struct CommentsBatchStarted {
    std::int64_t total = 0;
};
struct CommentsBatchFinished {
    std::int64_t comments = 0, leads = 0, errors = 0;
};
enum class CommentsOutcome { Started, Stopped, Unavailable, Private, Error, Finished, WaitTooLong, Wait };
struct ChannelComments {
    CommentsOutcome status = CommentsOutcome::Started;
    std::string source;                   // the channel's title
    std::optional<std::string> username;  // stored as null when none
    std::int64_t comments = 0, leads = 0;
    std::optional<std::int64_t> waitSeconds;     // Wait and WaitTooLong only
    std::optional<std::int64_t> ceilingSeconds;  // WaitTooLong only
};

// Kind `admins`, description contacts over a batch ("Сбор") and per channel ("Канал").
struct AdminsBatchStarted {
    std::int64_t total = 0;
};
struct AdminsBatchProgress {
    std::optional<std::int64_t> done, total;  // always written; absent only in a foreign record
    std::int64_t leads = 0;
};
struct AdminsBatchFinished {
    std::int64_t leads = 0;
};
enum class AdminsOutcome { Started, Wait, Error, Finished, WaitTooLong, ContactsCapped };
struct ChannelAdmins {
    AdminsOutcome status = AdminsOutcome::Started;
    std::string source;
    std::optional<std::string> username;
    std::int64_t leads = 0;
    std::optional<std::int64_t> waitSeconds;     // Wait and WaitTooLong only
    std::optional<std::int64_t> ceilingSeconds;  // WaitTooLong only
    // The count of a finished channel: its leads when contacts were found,
    // none when its description had none.
    bool contacts_found = false;
    std::optional<std::int64_t> found, taken;  // ContactsCapped only
};

// Kind `account`, stage "Подключение": Telegram slows a method down after
// repeated short flood waits.
struct AccountFloodSlowdown {
    std::string method;
    std::int64_t waitSeconds = 0, shortWaits = 0;
    double pauseSeconds = 0;  // the method's pause from now on
};

// Details of a kind and status this system has no record for (read from a
// stored form written elsewhere): readers see their names and the channel
// they name; the stored form is kept whole and written back unchanged.
struct OtherDetails {
    std::string kind, status;
    std::optional<std::string> source, username;
    std::string stored;  // the details' compact JSON text
};

// std::monostate: an event without details.
using EventDetails =
    std::variant<std::monostate, DiscoveryRoundStarted, DiscoveryRoundFinished, SearchExpanded, SearchLimits,
                 UnitStarted, UnitFinished, ChannelQuotaReached, CandidateLimitReached, UnitWait,
                 UnitWaitTooLong, UnitError, UnitPause, HashtagLayerStarted, PostSearchQuota, HashtagTimeout,
                 HashtagSearchSkipped, SourceFilterStarted, SourceFilterFinished, SourcesSelected,
                 CollectionTarget, TargetReached, SourceRoundLimit, ChannelsPlanned, NothingPlanned,
                 SourcesExhausted, BatchPlanned, TargetProgress, NeedsMoreSources, CommentsBatchStarted,
                 CommentsBatchFinished, ChannelComments, AdminsBatchStarted, AdminsBatchProgress,
                 AdminsBatchFinished, ChannelAdmins, AccountFloodSlowdown, OtherDetails>;

// `kind` and `status` of the details as the stored form names them; empty
// for none.
std::string_view details_kind(const EventDetails& details);
std::string_view details_status(const EventDetails& details);
// What an event with these details is: its stage (none for none or foreign
// details), its level and its count.
std::optional<Stage> details_stage(const EventDetails& details);
std::string_view details_level(const EventDetails& details);
std::optional<std::int64_t> details_count(const EventDetails& details);

// The stored form of `details`: `kind`, `status`, then the record's fields.
base::Json details_to_json(const EventDetails& details);
// Details read back from their stored form. Lenient as a reader of
// something written elsewhere must be: a missing, null or non-numeric number
// reads as 0, a missing text as empty; a mapping without `kind` is read as
// of `default_kind`; an unknown kind or status is kept by name only.
EventDetails details_from_json(const base::Json& details, std::string_view default_kind = {});

struct ProcessEvent;  // events.h
// The stored form of an event: the six keys time, stage, message, count,
// level, details.
base::Json to_json(const ProcessEvent& event);
// The stored form of an event's details: an empty mapping for none.
base::Json details_json(const ProcessEvent& event);

struct ReadinessItem;  // readiness_item.h
base::Json to_json(const ReadinessItem& item);

}  // namespace app
