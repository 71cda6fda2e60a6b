#include "discovery/candidates.h"

#include "base/log.h"
#include "base/text.h"

#include <algorithm>
#include <deque>

namespace discovery {

// The pointer refers into a vector, so a later insert may invalidate it; null means the id is
// unknown.
ChannelCandidate* CandidatePool::find(std::int64_t id) {
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &items_[it->second];
}

const ChannelCandidate* CandidatePool::find(std::int64_t id) const {
    const auto it = index_.find(id);
    return it == index_.end() ? nullptr : &items_[it->second];
}

// The index entry is made before the push, while size() still equals the position the new item
// will get. A repeated id would leave the index on the old entry and make the new one unreachable
// by id. The returned reference lasts only until the next insert.
ChannelCandidate& CandidatePool::insert(ChannelCandidate c) {
    index_.emplace(c.telegram_id, items_.size());
    items_.push_back(std::move(c));
    return items_.back();
}

// Throws std::out_of_range for an unknown id, so callers check contains first.
std::size_t CandidatePool::position(std::int64_t id) const {
    return index_.at(id);
}

// index_, buckets_ and members_ grow together: one position addresses both the ordered ids and
// their membership set.
void Buckets::add_bucket(const std::string& key) {
    if (index_.count(key)) return;
    index_.emplace(key, buckets_.size());
    buckets_.push_back({key, {}});
    members_.emplace_back();
}

void Buckets::add(const std::string& key, std::int64_t id) {
    add_bucket(key);
    const std::size_t i = index_.at(key);
    // The set tells whether the id is new to this bucket, while the vector keeps the order of
    // discovery that a set would lose.
    if (members_[i].insert(id).second) buckets_[i].ids.push_back(id);
}

const std::vector<std::int64_t>* Buckets::find(std::string_view key) const {
    const auto it = index_.find(std::string(key));
    return it == index_.end() ? nullptr : &buckets_[it->second].ids;
}

bool _upsert_channel_candidate(CandidatePool& candidates, Buckets& buckets, const std::string& bucket_key,
                               const std::vector<std::string>& source_keywords, const TelegramChat& chat,
                               std::optional<std::string_view> post_text, long long reply_count,
                               bool groups) {
    if (chat.kind != TelegramChat::Kind::Channel) return false;
    const bool group = chat.megagroup && !chat.broadcast;
    if (!chat.broadcast && !(groups && group && !chat.has_link)) return false;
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
        fresh.group = group;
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
    bus.emit("Подготовили достаточно вариантов для отбора: " + std::to_string(found) + " из " +
                 std::to_string(limit),
             app::CandidateLimitReached{found, limit});
}

// Gives the 1-based place of the first keyword equal after trimming and lower-casing. The result
// is also 1 when nothing matches or the list is empty, so 1 does not prove a match.
std::size_t _user_keyword_index(const std::vector<std::string>& user_keywords,
                                std::string_view display_keyword) {
    const std::string wanted = base::to_lower(base::trim(display_keyword));
    for (std::size_t i = 0; i < user_keywords.size(); ++i)
        if (base::to_lower(base::trim(user_keywords[i])) == wanted) return i + 1;
    return 1;
}

CandidateSortKey _candidate_sort_key(const ChannelCandidate& c);

namespace {

// Lower case for titles: ASCII and the basic Cyrillic block directly, the rest
// through the full Unicode mapping.
std::string lower_title(std::string_view title) {
    std::string out;
    out.reserve(title.size());
    for (std::size_t i = 0; i < title.size(); ++i) {
        const auto b = static_cast<unsigned char>(title[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b));
            continue;
        }
        // Lead byte D0 covers U+0400 to U+043F. Lower-casing can move a letter to lead byte D1, so
        // the code point is re-encoded instead of adjusting the second byte: Р (D0 A0, U+0420)
        // becomes р (D1 80, U+0440), and Ё (U+0401) becomes ё (U+0451).
        if (b == 0xD0 && i + 1 < title.size()) {
            const auto c = static_cast<unsigned char>(title[i + 1]);
            if (c >= 0x80 && c <= 0xBF) {
                // Ѐ–Џ to ѐ–џ, А–П to а–п, Р–Я to р–я, а–п unchanged.
                const char32_t cp = 0x400 + (c - 0x80u);
                const char32_t l = cp < 0x410 ? cp + 0x50 : cp < 0x430 ? cp + 0x20 : cp;
                base::append_utf8(out, l);
                ++i;
                continue;
            }
        }
        if (b == 0xD1 && i + 1 < title.size()) {
            const auto c = static_cast<unsigned char>(title[i + 1]);
            if (c >= 0x80 && c <= 0x9F) {  // р–я and ѐ–џ are lower case already
                out.push_back(static_cast<char>(b));
                out.push_back(static_cast<char>(c));
                ++i;
                continue;
            }
        }
        // Any other or incomplete sequence drops the partial output and converts the whole title
        // again from the start.
        return base::to_lower(title);
    }
    return out;
}

// Larger scores and counts are negated so that an ascending sort puts them first: a score of 80
// becomes -80 and precedes -60. Without a decision, rank and score stay 0. The title only settles
// ties in all the numbers.
CandidateSortKey sort_key(const ChannelCandidate& c) {
    CandidateSortKey k;
    if (c.decision) {
        k.reserve_rank = c.decision->reserve_rank;
        k.negative_score = -c.decision->score;
    }
    k.negative_activity = -c.activity_score;
    k.negative_max_replies = -c.max_post_replies;
    k.negative_posts_with_replies = -c.posts_with_replies;
    k.negative_members = -c.members_count;
    k.title = lower_title(c.title);
    return k;
}

// Candidates are addressed by pool position; `allowed` and `keys` are indexed
// by it, so the ranking needs no hashing beyond one id lookup per bucket entry.
RankedBuckets rank(const Buckets& buckets, const CandidatePool& candidates, const std::vector<char>& allowed,
                   const std::vector<CandidateSortKey>& keys) {
    RankedBuckets ranked;
    ranked.reserve(buckets.size());
    std::vector<char> seen(candidates.size(), 0);
    std::vector<std::size_t> items;
    for (const auto& bucket : buckets.all()) {
        items.clear();
        for (std::int64_t id : bucket.ids) {
            // An id filed in a bucket but absent from the pool is skipped, which also keeps
            // position from throwing.
            if (!candidates.contains(id)) continue;
            const std::size_t p = candidates.position(id);
            if (!allowed[p] || seen[p]) continue;
            seen[p] = 1;
            items.push_back(p);
        }
        // Clears only the flags this bucket set, so the next one can list the same channel without
        // wiping the whole array.
        for (std::size_t p : items) seen[p] = 0;
        std::stable_sort(items.begin(), items.end(),
                         [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
        std::vector<std::int64_t> ids;
        ids.reserve(items.size());
        for (std::size_t p : items) ids.push_back(candidates.at(p).telegram_id);
        // A bucket with no allowed ids still adds an empty list, keeping ranked lists in step with
        // bucket positions.
        ranked.push_back(std::move(ids));
    }
    return ranked;
}

std::vector<CandidateSortKey> all_keys(const CandidatePool& candidates) {
    std::vector<CandidateSortKey> keys;
    keys.reserve(candidates.size());
    for (const auto& c : candidates) keys.push_back(sort_key(c));
    return keys;
}

// Takes one id per bucket in each round, skipping ids already in selected_set and adding those it
// picks. With lists [1,2,3] and [1,4] and a limit of 3, the first round takes 1 and 4, the second
// takes 2, giving [1,4,2].
std::vector<std::int64_t> balanced(const RankedBuckets& ranked, long long limit,
                                   std::unordered_set<std::int64_t>& selected_set) {
    std::vector<std::int64_t> selection;
    if (limit <= 0) return selection;
    // One cursor per bucket. It only moves forward, which is enough because ids are never removed
    // from selected_set.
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
        // A round that took nothing means every list is used up; without this exit a limit above
        // the number of available ids would loop forever.
        if (!took) break;
    }
    return selection;
}

}  // namespace

CandidateSortKey _candidate_sort_key(const ChannelCandidate& c) {
    return sort_key(c);
}

// Turns the id set into flags by pool position, the form rank expects; allowed ids outside the
// pool have no effect.
RankedBuckets _ranked_buckets(const Buckets& buckets, const CandidatePool& candidates,
                              const std::unordered_set<std::int64_t>& allowed) {
    std::vector<char> flags(candidates.size(), 0);
    for (std::size_t p = 0; p < candidates.size(); ++p)
        flags[p] = allowed.count(candidates.at(p).telegram_id) > 0;
    return rank(buckets, candidates, flags, all_keys(candidates));
}

std::vector<std::int64_t> _balanced_candidate_ids(const RankedBuckets& ranked, long long limit) {
    std::unordered_set<std::int64_t> selected;
    return balanced(ranked, limit, selected);
}

std::pair<std::vector<std::int64_t>, SelectionSummary> select_source_candidates(
    const CandidatePool& candidates, const Buckets& buckets, long long total_limit) {
    const std::size_t n = candidates.size();
    std::vector<char> take(n, 0);
    std::vector<char> reserve(n, 0);
    SelectionSummary s;
    for (std::size_t p = 0; p < n; ++p) {
        const auto& c = candidates.at(p);
        // Undecided candidates can't be selected, yet they are included in available_drop below.
        if (!c.decision) continue;
        if (c.decision->status == "take") {
            take[p] = 1;
            ++s.available_take;
        } else if (c.decision->status == "reserve") {
            reserve[p] = 1;
            ++s.available_reserve;
            const auto& level = c.decision->reserve_level;
            if (level == "Высокий") ++s.available_reserve_high;
            if (level == "Средний") ++s.available_reserve_medium;
            if (level == "Слабый") ++s.available_reserve_low;
        }
    }
    // Computed once and used by both rankings, since building a key lower-cases the title.
    const auto keys = all_keys(candidates);
    std::unordered_set<std::int64_t> selected_set;
    std::vector<std::int64_t> selected =
        balanced(rank(buckets, candidates, take, keys), total_limit, selected_set);
    s.selected_take = static_cast<long long>(selected.size());
    // Reserves only fill what the takes left over. With a limit of 5 and 4 takes selected, one
    // reserve is added; a zero or negative limit selects nothing.
    const long long room = total_limit - static_cast<long long>(selected.size());
    if (room > 0) {
        // Takes already selected are not in the reserve set, so the reserve
        // ranking needs no further subtraction.
        const auto extra = balanced(rank(buckets, candidates, reserve, keys), room, selected_set);
        s.selected_reserve = static_cast<long long>(extra.size());
        // Reserves go after all takes, so the order of the result carries the priority.
        selected.insert(selected.end(), extra.begin(), extra.end());
    }
    // Whatever is neither take nor reserve counts as dropped: 10 candidates with 4 takes and 3
    // reserves leave 3.
    s.available_drop = static_cast<long long>(n) - s.available_take - s.available_reserve;
    s.unused_reserve = s.available_reserve - s.selected_reserve;
    return {std::move(selected), s};
}

}  // namespace discovery
