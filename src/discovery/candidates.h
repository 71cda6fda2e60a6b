// The candidate pool of one discovery call and the final choice of sources:
// candidates ranked inside each search unit by quality and activity, then
// taken round-robin across the units, reliable ones before reserves.
//
// Owned by one discovery call on one thread; nothing here is shared.
#pragma once

#include "discovery/source_filter.h"

#include "app/events.h"
#include "mtproto/chat.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace discovery {

// The chat record Telegram's replies decode into (mtproto/chat.h).
using mtproto::TelegramChat;

inline constexpr long long MIN_CANDIDATE_MEMBERS = 200;
inline constexpr std::size_t MAX_POST_CHARS = 900;
inline constexpr long long MAX_POST_ACTIVITY = 300;

struct ChannelCandidate {
    std::int64_t telegram_id = 0;
    std::string title;
    std::string username;
    long long members_count = 0;
    std::set<std::string> keywords;  // code-point order
    std::vector<std::string> posts;
    long long activity_score = 0;
    long long max_post_replies = 0;
    long long posts_with_replies = 0;
    std::string description;
    std::optional<SourceDecision> decision;
    // Kept for the lookup by id of a channel without a username.
    std::optional<std::int64_t> access_hash;
    // A public group (a supergroup that is no channel's discussion): read by
    // its messages, which also stand in for posts when it is classified.
    bool group = false;
};

// Candidates by channel id, in the order first inserted.
class CandidatePool {
  public:
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    bool contains(std::int64_t id) const { return index_.count(id) > 0; }
    ChannelCandidate* find(std::int64_t id);
    const ChannelCandidate* find(std::int64_t id) const;
    // Adds a new candidate at the end; the id must not be present yet.
    ChannelCandidate& insert(ChannelCandidate c);

    std::vector<ChannelCandidate>::iterator begin() { return items_.begin(); }
    std::vector<ChannelCandidate>::iterator end() { return items_.end(); }
    std::vector<ChannelCandidate>::const_iterator begin() const { return items_.begin(); }
    std::vector<ChannelCandidate>::const_iterator end() const { return items_.end(); }
    const ChannelCandidate& at(std::size_t position) const { return items_[position]; }
    std::size_t position(std::int64_t id) const;  // insertion position; id must be present

  private:
    std::vector<ChannelCandidate> items_;
    std::unordered_map<std::int64_t, std::size_t> index_;
};

// Search-unit key -> channel ids in the order first found, each once per
// bucket; buckets in the order created.
class Buckets {
  public:
    struct Bucket {
        std::string key;
        std::vector<std::int64_t> ids;
    };
    void add_bucket(const std::string& key);  // no-op when present
    // Appends the id to the key's bucket unless there; a missing bucket is created at the end.
    void add(const std::string& key, std::int64_t id);
    const std::vector<std::int64_t>* find(std::string_view key) const;
    const std::vector<Bucket>& all() const { return buckets_; }
    std::size_t size() const { return buckets_.size(); }

  private:
    std::vector<Bucket> buckets_;
    std::unordered_map<std::string, std::size_t> index_;
    std::vector<std::unordered_set<std::int64_t>> members_;
};

// A broadcast channel, or with `groups` a public group too; a channel's
// discussion group met on its own is left to its channel, whose comments
// are its messages.
bool _upsert_channel_candidate(CandidatePool& candidates, Buckets& buckets, const std::string& bucket_key,
                               const std::vector<std::string>& source_keywords, const TelegramChat& chat,
                               std::optional<std::string_view> post_text = std::nullopt,
                               long long reply_count = 0, bool groups = false);

// A missing or 0 limit counts as 1.
bool _candidate_limit_reached(const CandidatePool& candidates, std::optional<int> limit);

// Emits "candidate_limit_reached" on the given bus (the process-wide one in
// production).
void _emit_candidate_limit_reached(const CandidatePool& candidates, int limit,
                                   app::EventBus& bus = app::events());

std::size_t _user_keyword_index(const std::vector<std::string>& user_keywords,
                                std::string_view display_keyword);

// Compared element by element, ascending.
struct CandidateSortKey {
    int reserve_rank = 0;
    int negative_score = 0;
    long long negative_activity = 0;
    long long negative_max_replies = 0;
    long long negative_posts_with_replies = 0;
    long long negative_members = 0;
    std::string title;  // lower-cased

    auto operator<=>(const CandidateSortKey&) const = default;
};
CandidateSortKey _candidate_sort_key(const ChannelCandidate& candidate);

using RankedBuckets = std::vector<std::vector<std::int64_t>>;  // in bucket order
RankedBuckets _ranked_buckets(const Buckets& buckets, const CandidatePool& candidates,
                              const std::unordered_set<std::int64_t>& allowed);
std::vector<std::int64_t> _balanced_candidate_ids(const RankedBuckets& ranked, long long limit);

struct SelectionSummary {
    long long selected_take = 0;
    long long selected_reserve = 0;
    long long available_take = 0;
    long long available_reserve = 0;
    long long available_drop = 0;
    long long available_reserve_high = 0;
    long long available_reserve_medium = 0;
    long long available_reserve_low = 0;
    long long unused_reserve = 0;
};

// The final choice of sources (ids in storing order) and its summary.
std::pair<std::vector<std::int64_t>, SelectionSummary> select_source_candidates(
    const CandidatePool& candidates, const Buckets& buckets, long long total_limit);
// The name the discovery algorithm uses for it.
inline std::pair<std::vector<std::int64_t>, SelectionSummary> _select_source_candidates(
    const CandidatePool& candidates, const Buckets& buckets, long long total_limit) {
    return select_source_candidates(candidates, buckets, total_limit);
}

}  // namespace discovery
