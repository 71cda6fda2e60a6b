#include "store/channel_selection.h"

#include "store/db.h"
#include "store/records.h"
#include "store/rows.h"

#include <algorithm>
#include <deque>
#include <unordered_set>

namespace store {
namespace {

// Recently discovered first; among equals, never collected first, then the
// least recently collected, then the newest.
const char* const DISCOVERY_ORDER =
    " ORDER BY (last_discovered_at IS NULL), last_discovered_at DESC, (last_parsed_at IS NOT NULL),"
    " last_parsed_at ASC, created_at DESC, id DESC";
const char* const COLLECTION_ORDER =
    " ORDER BY (last_parsed_at IS NOT NULL), last_parsed_at ASC, created_at DESC, id DESC";
const char* const ACTIVE_CHANNEL = " WHERE chat_type IN ('channel', 'supergroup') AND is_active = 1";

std::optional<std::int64_t> effective_limit(std::optional<std::int64_t> limit) {
    if (!limit || *limit == 0) return std::nullopt;
    return std::max<std::int64_t>(*limit, 1);
}

std::vector<Chat> active_channels(const char* order) {
    auto s = get_session(TxMode::Read);
    auto st = s->prepare(std::string("SELECT ") + CHAT_COLUMNS + " FROM chats" + ACTIVE_CHANNEL + order);
    std::vector<Chat> out;
    while (st.step()) out.push_back(read_chat(st));
    return out;
}

}  // namespace

// Compares whole strings exactly, so an empty keyword list matches nothing.
bool _chat_matches_keywords(const std::optional<std::string>& discovery_keywords,
                            const std::vector<std::string>& keywords) {
    const auto set = parse_discovery_keywords(discovery_keywords);
    for (const auto& k : keywords)
        if (std::find(set.begin(), set.end(), k) != set.end()) return true;
    return false;
}

std::vector<Chat> select_channels_for_keywords(const std::vector<std::string>& keywords,
                                               std::optional<std::int64_t> limit,
                                               const std::set<std::int64_t>& exclude_ids) {
    const auto kws = normalize_keywords(keywords);
    if (kws.empty()) return {};
    const auto cap = effective_limit(limit);

    // Read without the limit: cutting the query itself could drop every channel of a keyword whose
    // finds come late in the order.
    const auto channels = active_channels(DISCOVERY_ORDER);
    // One bucket per keyword, holding indexes into `channels` in discovery order.
    std::vector<std::deque<std::size_t>> buckets(kws.size());
    for (std::size_t i = 0; i < channels.size(); ++i) {
        // Skipped before the buckets are filled, so excluded channels use up none of the limit.
        if (exclude_ids.count(channels[i].id)) continue;
        const auto set = parse_discovery_keywords(channels[i].discovery_keywords);
        for (std::size_t k = 0; k < kws.size(); ++k)
            if (std::find(set.begin(), set.end(), kws[k]) != set.end()) buckets[k].push_back(i);
    }

    std::vector<Chat> selected;
    std::unordered_set<std::int64_t> taken;
    auto full = [&] { return cap && static_cast<std::int64_t>(selected.size()) >= *cap; };
    // Each round takes at most one channel per keyword. With buckets {0, 1, 2} and {0, 3}, round
    // one takes 0, then drops the repeated 0 and takes 3; later rounds take 1 and 2. A limit of 2
    // gives 0 and 3.
    while (!full()) {
        bool took = false;
        for (auto& bucket : buckets) {
            while (!bucket.empty() && taken.count(channels[bucket.front()].id)) bucket.pop_front();
            if (bucket.empty()) continue;
            const auto& chat = channels[bucket.front()];
            bucket.pop_front();
            taken.insert(chat.id);
            selected.push_back(chat);
            took = true;
            if (full()) break;
        }
        // A round that took nothing means the buckets are empty; without a limit this is the only
        // way out of the loop.
        if (!took) break;
    }
    return selected;
}

std::int64_t count_channels_for_keywords(const std::vector<std::string>& keywords) {
    // Counts the real selection, so a channel found by several keywords counts once.
    return static_cast<std::int64_t>(select_channels_for_keywords(keywords).size());
}

std::vector<Chat> select_active_channels(std::optional<std::int64_t> limit) {
    auto out = active_channels(COLLECTION_ORDER);
    if (const auto cap = effective_limit(limit); cap && static_cast<std::int64_t>(out.size()) > *cap)
        out.resize(static_cast<std::size_t>(*cap));
    return out;
}

std::int64_t count_active_channels() {
    auto s = get_session(TxMode::Read);
    return s->scalar_int(std::string("SELECT COUNT(*) FROM chats") + ACTIVE_CHANNEL);
}

}  // namespace store
