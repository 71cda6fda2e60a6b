// The sandbox's Telegram: accounts, channels, posts and comments read from a
// JSON world file, plus the queries the API handlers answer from it.
//
// World file (keys optional unless marked):
//   {"dcs": 3,
//    "users": [{"id"*, "phone"*, "code", "password", "home_dc", "first_name",
//               "last_name", "username", "access_hash", "bot",
//               "delivery" (how codes go out, first for auth.sendCode, then
//                           one per auth.resendCode; default ["app"]),
//               "code_timeout" (seconds reported before a resend is possible),
//               "code_lifetime" (seconds until a sent code expires)}],
//    "channels": [{"id"*, "title"*, "kind": "channel"|"supergroup",
//                  "username", "about", "access_hash", "members", "private",
//                  "invalid", "pinned" (post id), "linked_chat" (id of the
//                  discussion supergroup), "min" (post search replies carry
//                  it as a min channel without its access hash),
//                  "posts": [{"id"*, "date"*, "text", "media" (the text is a
//                             caption), "replies" (count; default: comments),
//                             "from_user" | "from_channel" (a group's message:
//                             its author),
//                             "comments": [{"id", "date", "text", "from_user"
//                                           | "from_channel", "min", "media"}]}],
//                  "admins": [user id, ...] (a group's; the first is its creator),
//                  "forum": false,
//                  "topics": [{"id"*, "title"*, "date", "messages": [as comments]}]}],
//    "channel_search": {"query": ["username" or id, ...]},
//    "hashtag_search": {"tag": [["username" or id, post id], ...]},
//    "older_layout_search": false,
//    "post_search_page": 100 (most posts one channels.searchPosts page holds),
//    "post_search_quota": {"total_daily", ...} (PostSearchQuota below),
//    "login_token_seconds": 30}
//
// Any text field may be given as "<field>_hex" instead, its bytes in hex, for
// texts that JSON cannot carry (ill-formed UTF-8). A comment from_channel the
// discussion group itself is an anonymous admin's. tools/telegram_sandbox/
// make_world.py writes worlds from short recipes.
//
// Without a channel_search entry a query matches title and username
// case-insensitively (Unicode lower case), as Telegram's channel search does; without a hashtag_search entry
// a tag matches "#tag" in post texts. Comments sit in the linked supergroup, as Telegram keeps them.
// A supergroup's posts are its own messages (the history a member sees); a
// forum's topics hold their messages apart, read as replies to the topic's
// first message, whose id is the topic's. Message ids the file leaves out
// follow the group's posts.
//
// Delivery names: "app", "sms", "call", "flash_call", "missed_call",
// "fragment_sms", "email_code", "firebase_sms"; only the five that Telegram
// names as a next method (auth.codeType...) may follow the first.
//
// Thread safety: immutable after load; the sign-in state lives elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_fwd.h"

namespace sandbox {

class WorldError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One way of sending a login code: its auth.sentCodeType constructor and,
// when it can be the next method of a resend, its auth.codeType one.
struct DeliveryKind {
    const char* name;
    const char* sent_type;
    const char* next_type;  // nullptr: never a next method
};
const DeliveryKind* delivery_kind(std::string_view name);

struct User {
    std::int64_t id = 0;
    std::int64_t access_hash = 0;
    std::string phone;  // digits only
    std::string code;   // login code; default "12345"
    std::optional<std::string> password;
    int home_dc = 1;
    std::string first_name;
    std::string last_name;
    std::string username;
    bool bot = false;
    std::vector<std::string> delivery{"app"};
    std::optional<int> code_timeout;
    std::optional<int> code_lifetime;
};

struct Comment {
    int id = 0;
    std::int64_t date = 0;
    std::string text;
    std::optional<std::int64_t> from_user;
    std::optional<std::int64_t> from_channel;
    bool min_author = false;  // the author comes back as a `min` user
    bool media = false;       // the text is a caption
};

struct Post {
    int id = 0;
    std::int64_t date = 0;
    std::string text;
    bool media = false;
    int replies = 0;
    std::optional<std::int64_t> from_user;  // a group's message: its author
    std::optional<std::int64_t> from_channel;
    std::vector<Comment> comments;
};

struct Topic {
    int id = 0;  // the id of the message that opened it
    std::string title;
    std::int64_t date = 0;
    std::vector<Comment> messages;  // ascending by id
};

struct Channel {
    std::int64_t id = 0;
    std::int64_t access_hash = 0;
    std::string title;
    std::string username;
    std::string about;
    bool broadcast = true;  // false: supergroup
    int members = 0;
    bool is_private = false;
    bool invalid = false;
    bool min_in_search = false;
    std::optional<int> pinned;
    std::optional<std::int64_t> linked_chat;
    std::vector<Post> posts;  // ascending by id
    std::vector<std::int64_t> admins;
    bool forum = false;
    std::vector<Topic> topics;

    const Post* post(int id) const;
    const Topic* topic(int id) const;
};

// "post_search_quota": {"total_daily"*, "remains" (default total_daily),
// "refill_seconds" (after the last free one; default 86400), "stars_amount"}.
struct PostSearchQuota {
    int total_daily = 0;
    int remains = 0;
    int refill_seconds = 86400;
    std::int64_t stars_amount = 10;
};

struct PostRef {
    std::int64_t channel_id = 0;
    int post_id = 0;
};

class World {
  public:
    static World load_file(const std::filesystem::path& path);
    static World from_json(const base::Json& j);

    int dc_count = 2;
    // Answer channels.searchPosts in the layout of the server one step behind
    // layer 223 (messages.messagesSlice#762b263d with message#9815cec8,
    // channel#fe685355, user#020b1422), as some DCs still do.
    bool older_layout_search = false;
    // Telegram often answers a post search with fewer posts than asked for.
    int post_search_page = 100;
    // How long an exported QR login token lives.
    int login_token_seconds = 30;
    // The free post searches of every account; none: unlimited, and the
    // replies carry no searchPostsFlood.
    std::optional<PostSearchQuota> post_search_quota;
    std::vector<User> users;
    std::vector<Channel> channels;

    const User* user(std::int64_t id) const;
    const User* user_by_phone(std::string_view phone) const;
    const Channel* channel(std::int64_t id) const;
    // Users and channels share the username space.
    const User* user_by_username(std::string_view username) const;
    const Channel* channel_by_username(std::string_view username) const;

    // Channels for contacts.search, at most `limit`.
    std::vector<const Channel*> search_channels(std::string_view query, int limit) const;
    // Posts for channels.searchPosts with a hashtag (without "#"), newest first.
    std::vector<PostRef> search_hashtag(std::string_view tag) const;

  private:
    // Positions in `users` by id: large worlds look authors up per comment.
    std::map<std::int64_t, std::size_t> user_index_;
    std::map<std::string, std::vector<std::int64_t>> channel_search_;
    std::map<std::string, std::vector<PostRef>> hashtag_search_;
};

// Digits of a phone number ("+7 999 000-00-01" -> "79990000001").
std::string phone_digits(std::string_view phone);
std::string ascii_lower(std::string_view s);

}  // namespace sandbox
