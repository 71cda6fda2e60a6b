#include "discovery/candidates.h"

#include "base/log.h"
#include "base/text.h"

#include <algorithm>
#include <deque>

namespace discovery {

ChannelCandidate* CandidatePool::find(std::int64_t id) {
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &items_[it->second];
}

const ChannelCandidate* CandidatePool::find(std::int64_t id) const {
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &items_[it->second];
}

ChannelCandidate& CandidatePool::insert(ChannelCandidate c) {
    index_.emplace(c.telegram_id, items_.size());
    items_.push_back(std::move(c));
    return items_.back();
}

std::size_t CandidatePool::position(std::int64_t id) const {
    return index_.at(id);
}

void Buckets::add_bucket(const std::string& key) {
    if (index_.count(key)) return;
    index_.emplace(key, buckets_.size());
    buckets_.push_back({key, {}});
    members_.emplace_back();
}

void Buckets::add(const std::string& key, std::int64_t id) {
    add_bucket(key);
    const std::size_t i = index_.at(key);
    if (members_[i].insert(id).second) buckets_[i].ids.push_back(id);
}

const std::vector<std::int64_t>* Buckets::find(std::string_view key) const {
    const auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &buckets_[it->second].ids;
}

bool _upsert_channel_candidate(CandidatePool& candidates, Buckets& buckets, const std::string& bucket_key,
                               const std::vector<std::string>& source_keywords, const TelegramChat& chat,
                               std::optional<std::string_view> post_text, long long reply_count) {
    if (chat.kind != TelegramChat::Kind::Channel || !chat.broadcast) return false;
    const long long members = chat.participants_count.value_or(0);
    if (members > 0 && members < MIN_CANDIDATE_MEMBERS) return false;

    ChannelCandidate* c = candidates.find(chat.id);
    if (c == nullptr) {
        ChannelCandidate fresh;
        fresh.telegram_id = chat.id;
        fresh.title = chat.title.empty() ? std::to_string(chat.id) : base::valid_utf8(chat.title);
        fresh.username = base::valid_utf8(chat.username);
        fresh.members_count = members;
        fresh.access_hash = chat.access_hash;
        c = &candidates.insert(std::move(fresh));
    }
    c->keywords.insert(bucket_key);
    for (const auto& k : source_keywords) c->keywords.insert(k);

    if (post_text && !post_text->empty()) {
        std::string text = base::cut(base::collapse_whitespace(*post_text), MAX_POST_CHARS);
        if (!text.empty() && std::find(c->posts.begin(), c->posts.end(), text) == c->posts.end())
            c->posts.push_back(std::move(text));
    }
    if (reply_count > 0) {
        c->activity_score += std::min(reply_count, MAX_POST_ACTIVITY);
        c->max_post_replies = std::max(c->max_post_replies, reply_count);
        c->posts_with_replies += 1;
    }
    buckets.add(bucket_key, chat.id);
    ZK_LOG_INFO("Найден канал (auto): {} (@{}, участников: {})", c->title, c->username, c->members_count);
    return true;
}

bool _candidate_limit_reached(const CandidatePool& candidates, std::optional<int> limit) {
    const long long l = std::max(1, limit.value_or(0));
    return static_cast<long long>(candidates.size()) >= l;
}

void _emit_candidate_limit_reached(const CandidatePool& candidates, int limit, app::EventBus& bus) {
    const long long found = std::min<long long>(static_cast<long long>(candidates.size()), limit);
    bus.emit("Поиск",
             "Подготовили достаточно вариантов для отбора: " + std::to_string(found) + " из " +
                 std::to_string(limit),
             found, app::LEVEL_INFO,
             {{"kind", "source_search"},
              {"status", "candidate_limit_reached"},
              {"foundTotal", found},
              {"totalLimit", limit}});
}

std::size_t _user_keyword_index(const std::vector<std::string>& user_keywords,
                                std::string_view display_keyword) {
    const std::string wanted = base::to_lower(base::trim(display_keyword));
    for (std::size_t i = 0; i < user_keywords.size(); ++i)
        if (base::to_lower(base::trim(user_keywords[i])) == wanted) return i + 1;
    return 1;
}

CandidateSortKey _candidate_sort_key(const ChannelCandidate& c) {
    CandidateSortKey k;
    if (c.decision) {
        k.reserve_rank = c.decision->reserve_rank;
        k.negative_score = -c.decision->score;
    }
    k.negative_activity = -c.activity_score;
    k.negative_max_replies = -c.max_post_replies;
    k.negative_posts_with_replies = -c.posts_with_replies;
    k.negative_members = -c.members_count;
    k.title = base::to_lower(c.title);
    return k;
}

namespace {

// Sort keys of the allowed candidates, computed once per ranking rather than
// in every comparison.
RankedBuckets rank(const Buckets& buckets, const CandidatePool& candidates,
                   const std::unordered_set<std::int64_t>& allowed) {
    std::unordered_map<std::int64_t, CandidateSortKey> keys;
    keys.reserve(allowed.size());
    for (std::int64_t id : allowed)
        if (const ChannelCandidate* c = candidates.find(id)) keys.emplace(id, _candidate_sort_key(*c));
    static const CandidateSortKey no_candidate{};
    RankedBuckets ranked;
    ranked.reserve(buckets.size());
    for (const auto& bucket : buckets.all()) {
        std::vector<std::pair<const CandidateSortKey*, std::int64_t>> items;
        std::unordered_set<std::int64_t> seen;
        for (std::int64_t id : bucket.ids) {
            if (!allowed.count(id) || !seen.insert(id).second) continue;
            const auto it = keys.find(id);
            items.emplace_back(it == keys.end() ? &no_candidate : &it->second, id);
        }
        std::stable_sort(items.begin(), items.end(),
                         [](const auto& a, const auto& b) { return *a.first < *b.first; });
        std::vector<std::int64_t> ids;
        ids.reserve(items.size());
        for (const auto& item : items) ids.push_back(item.second);
        ranked.push_back(std::move(ids));
    }
    return ranked;
}

std::vector<std::int64_t> balanced(const RankedBuckets& ranked, long long limit,
                                   std::unordered_set<std::int64_t>& selected_set) {
    std::vector<std::int64_t> selection;
    if (limit <= 0) return selection;
    std::vector<std::size_t> front(ranked.size(), 0);
    while (static_cast<long long>(selection.size()) < limit) {
        bool took = false;
        for (std::size_t b = 0; b < ranked.size(); ++b) {
            const auto& queue = ranked[b];
            std::size_t& f = front[b];
            while (f < queue.size() && selected_set.count(queue[f])) ++f;
            if (f == queue.size()) continue;
            selected_set.insert(queue[f]);
            selection.push_back(queue[f]);
            ++f;
            took = true;
            if (static_cast<long long>(selection.size()) >= limit) break;
        }
        if (!took) break;
    }
    return selection;
}

}  // namespace

RankedBuckets _ranked_buckets(const Buckets& buckets, const CandidatePool& candidates,
                              const std::unordered_set<std::int64_t>& allowed) {
    return rank(buckets, candidates, allowed);
}

std::vector<std::int64_t> _balanced_candidate_ids(const RankedBuckets& ranked, long long limit) {
    std::unordered_set<std::int64_t> selected;
    return balanced(ranked, limit, selected);
}

base::Json SelectionSummary::to_json() const {
    return {{"selected_take", selected_take},
            {"selected_reserve", selected_reserve},
            {"available_take", available_take},
            {"available_reserve", available_reserve},
            {"available_drop", available_drop},
            {"available_reserve_high", available_reserve_high},
            {"available_reserve_medium", available_reserve_medium},
            {"available_reserve_low", available_reserve_low},
            {"unused_reserve", unused_reserve}};
}

std::pair<std::vector<std::int64_t>, SelectionSummary> _select_source_candidates(
    const CandidatePool& candidates, const Buckets& buckets, long long total_limit) {
    std::unordered_set<std::int64_t> take;
    std::unordered_set<std::int64_t> reserve;
    SelectionSummary s;
    for (const auto& c : candidates) {
        if (!c.decision) continue;
        if (c.decision->status == "take") {
            take.insert(c.telegram_id);
        } else if (c.decision->status == "reserve") {
            reserve.insert(c.telegram_id);
            const auto& level = c.decision->reserve_level;
            if (level == "Высокий") ++s.available_reserve_high;
            if (level == "Средний") ++s.available_reserve_medium;
            if (level == "Слабый") ++s.available_reserve_low;
        }
    }
    std::unordered_set<std::int64_t> selected_set;
    std::vector<std::int64_t> selected = balanced(rank(buckets, candidates, take), total_limit, selected_set);
    const long long room = total_limit - static_cast<long long>(selected.size());
    if (room > 0) {
        std::unordered_set<std::int64_t> fresh_reserve;
        for (std::int64_t id : reserve)
            if (!selected_set.count(id)) fresh_reserve.insert(id);
        for (std::int64_t id : balanced(rank(buckets, candidates, fresh_reserve), room, selected_set))
            selected.push_back(id);
    }
    for (std::int64_t id : selected) {
        if (take.count(id)) ++s.selected_take;
        if (reserve.count(id)) ++s.selected_reserve;
    }
    s.available_take = static_cast<long long>(take.size());
    s.available_reserve = static_cast<long long>(reserve.size());
    s.available_drop = static_cast<long long>(candidates.size()) - s.available_take - s.available_reserve;
    s.unused_reserve = s.available_reserve - s.selected_reserve;
    return {std::move(selected), s};
}

}  // namespace discovery
