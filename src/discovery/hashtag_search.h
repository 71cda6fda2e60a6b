// The hashtag stage of a keyword search: public posts carrying each hashtag
// give their channels to the candidate pool, with the post text and its reply
// count as evidence. A second Telegram connection on its own signed-in
// session pages through the posts; without one, the reader session asks once
// per hashtag under a time limit and gives up after two time-outs in a row.
//
// Runs on the discovery call's loop, one request at a time; it changes the
// pool only through _upsert_channel_candidate.
#pragma once

#include "discovery/candidates.h"
#include "discovery/chat_finder.h"
#include "discovery/search_expansion.h"
#include "mtproto/client_caller.h"
#include "mtproto/tl/value.h"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace discovery {

// Marks the keyword events of units searched on the second connection.
inline constexpr const char* HASHTAG_LAYER_NAME = "hashtag_layer";
inline constexpr int SECOND_CLIENT_PAGE_SIZE = 100;
inline constexpr int READER_HASHTAG_REQUEST_LIMIT = 50;

struct HashtagStage {
    const std::vector<std::string>& hashtags;  // without "#"
    const SearchExpansion& expansion;
    const std::vector<std::string>& user_keywords;
    CandidatePool& candidates;
    Buckets& buckets;
    int pool_limit = 0;
    int search_limit = 0;
    int total_limit = 0;
    std::size_t total_keywords = 0;  // all search units
    std::size_t keyword_offset = 0;  // channel queries before the first hashtag unit
    std::size_t user_keyword_total = 1;
};

struct PostItem {
    TelegramChat channel;
    std::string text;  // white space collapsed
    int message_id = 0;
    long long replies = 0;
};

// The `replies` count of a message's messageReplies, never below 0.
long long _message_reply_count(const mtproto::tl::MessageRecord& message);
// Posts of a reply whose channel the reply carries as a channel object.
std::vector<PostItem> _second_client_post_items(const mtproto::tl::MessagesReply& reply);
// The same, each (channel, message) pair once.
std::vector<PostItem> _post_search_channel_items(const mtproto::tl::MessagesReply& reply);
// inputPeerChannel of the last message's channel, or inputPeerEmpty when that
// message is not in a channel or its channel or access hash is missing.
mtproto::tl::Object _second_client_offset_peer(const mtproto::tl::MessagesReply& reply,
                                               const mtproto::tl::MessageRecord& message);

// The second connection; true when it processed at least one hashtag. When
// its session is the reader's account, the peers it sees go into
// `reader_peers` too.
asio::awaitable<bool> _search_hashtags_with_second_client(HashtagStage& stage,
                                                          const DiscoveryEnvironment& env,
                                                          mtproto::SessionStore* reader_peers = nullptr);
// The reader session, once per hashtag.
asio::awaitable<void> _search_hashtags_with_reader(mtproto::ApiCaller& client, HashtagStage& stage,
                                                   const DiscoveryEnvironment& env);
// The whole stage: the second connection, else the reader session.
asio::awaitable<void> search_hashtags(mtproto::ApiCaller& client, HashtagStage& stage,
                                      const DiscoveryEnvironment& env);

}  // namespace discovery
