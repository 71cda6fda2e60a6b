// The pure half of comment collection: the per-channel settings, which posts
// of a channel are read, which comments count, and the lead a comment gives.
// Everything that comes from Telegram passes base::valid_utf8 first.
#pragma once

#include "base/json_fwd.h"
#include "mtproto/tl/hot_replies.h"
#include "mtproto/tl/value.h"
#include "store/models.h"
#include "store/records.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mtproto {
class ApiCaller;
}

namespace collection {

inline constexpr int MIN_COMMENT_CHARS = 8;
inline constexpr int SHORT_POST_CHARS = 20;
inline constexpr int CONTEXT_POST_CHARS = 600;
inline constexpr const char* SHORT_POST_NOTE = "Пост короткий или без текста";

// Read from the `telegram` section of config.yaml; a zero or missing post
// limit falls back to posts_limit_per_channel when the posts are chosen.
struct ParseSettings {
    std::int64_t posts_scan_limit_per_channel = 80;
    std::int64_t active_posts_per_channel = 30;
    std::int64_t comments_per_post = 100;
    std::int64_t parse_days_back = 14;
    std::int64_t posts_limit_per_channel = 30;
    // The most messages read from one public group's history.
    std::int64_t group_messages_limit = 300;
};

// A stored chat that is a public group (read by its messages, not comments).
bool is_group(const store::Chat& chat);

// The stored context record (one-line JSON) of a group message's lead:
// channel (the group's title), topic (a forum's, else empty), post_text
// (empty), post_date; the lead adds the message's id as comment_id.
std::string group_message_context(const std::string& group_title, const std::string& topic,
                                  const mtproto::tl::MessageRecord& message);
// The stored context record of a lead found in a channel's description: its channel only.
std::string channel_context(const std::string& channel_title);
ParseSettings parse_settings_from_config(const base::Json& config);

struct PriorityPost {
    int id = 0;
    std::string text;  // trimmed text or caption
    std::int64_t replies = 0;
    std::optional<std::int64_t> date;  // unix seconds
    bool comments_open = false;        // the post has a discussion thread
};

// The replies counter of the message's reply information; 0 without one.
std::int64_t _post_reply_count(const mtproto::tl::MessageRecord& post);
// Whether the post's reply information is that of a discussion thread (its
// channel takes comments).
bool _post_comments_open(const mtproto::tl::MessageRecord& post);
bool _is_meaningful_comment(std::string_view text);

// The choice among `history` (newest first, as messages.getHistory answers):
// the scan stops at the first post older than `cutoff`; posts with replies,
// most replies first and the older first among equals; without any replies
// the newest posts.
std::vector<PriorityPost> choose_priority_posts(const std::vector<const mtproto::tl::MessageRecord*>& history,
                                                const ParseSettings& settings,
                                                std::chrono::system_clock::time_point cutoff);
// Reads the posts to scan with messages.getHistory and chooses among them.
asio::awaitable<std::vector<PriorityPost>> _collect_priority_posts(
    mtproto::ApiCaller& client, mtproto::tl::Object peer, ParseSettings settings,
    std::chrono::system_clock::time_point cutoff);
int posts_to_scan(const ParseSettings& settings);
int posts_to_read(const ParseSettings& settings);

// The stored context record of a lead: channel, post_text, post_is_short,
// post_context_note, post_date, post_comments_count, post_id, in this order
// (each comment's lead adds its comment_id).
std::string comment_context(const std::string& channel_title, const PriorityPost& post);

// The users of a messages.getReplies answer by id; they point into the reply.
using UserIndex = std::unordered_map<std::int64_t, const mtproto::tl::UserRecord*>;
UserIndex index_users(const std::vector<mtproto::tl::UserRecord>& users);

// The lead of one comment of a messages.getReplies answer, or nothing when
// the comment does not count: no sending user, a bot, no username, or a text
// that is not meaningful. `context` is the post's context record as JSON
// text, the same for every comment under the post.
std::optional<store::LeadFields> comment_lead(const mtproto::tl::MessageRecord& comment,
                                              const UserIndex& users, const store::Chat& channel,
                                              const std::string& context, std::optional<std::int64_t> run_id);
// A comment that could never be a lead whoever wrote it: from a bot, or a
// text without meaning.
bool is_noise_comment(const mtproto::tl::MessageRecord& comment, const UserIndex& users);

}  // namespace collection
