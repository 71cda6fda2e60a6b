#pragma once
// The replies a run reads most, decoded straight from their bytes into flat
// records of what the product reads, without building the generic tree:
//
//   MessagesReply r = decode_messages(body);   // messages.Messages, any form
//   for (const MessageRecord& m : r.messages) use(m.id, m.text);   // views into `body`
//
// messages.Messages (getHistory, getReplies, searchPosts, getMessages),
// contacts.Found, messages.ChatFull (channels.getFullChannel) and
// Vector<User>. Every other part of a reply (media, entities, reactions, ...)
// is checked and skipped through the constructor table, so a reply is
// refused exactly when the generic decoder (codec.h) refuses it, with
// DecodeError; the records carry the same values as the tree would.
//
// Texts are views into the bytes given (or, for a gzip_packed part, into the
// inflated bytes the reply keeps): they stay valid while both live. A reply
// decoded from a shared buffer holds that buffer itself (`body`), so its
// records stay valid as long as the reply, copies included. Ill-formed UTF-8
// is passed on as it came, as the tree does.
//
// Thread-safety: reentrant.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mtproto::tl {

class Object;

// User and Chat objects met deeper in a reply than its `users` and `chats`
// (a channel named in a web page preview, say) are kept as far down as the
// peer walk over the tree looks for them (client_peers.h).
inline constexpr int EMBEDDED_PEER_DEPTH = 16;

struct PeerRef {
    enum class Kind : std::uint8_t { none, user, chat, channel };
    Kind kind = Kind::none;
    std::int64_t id = 0;
};

struct UserRecord {
    bool is_user = false;  // `user` (false: userEmpty, only the id)
    std::int64_t id = 0;
    std::optional<std::int64_t> access_hash;
    bool bot = false;
    bool min = false;
    std::optional<std::string_view> first_name, last_name, username;
    // The first active entry of `usernames` (collectible usernames).
    std::optional<std::string_view> active_username;
};

struct ChatRecord {
    enum class Kind : std::uint8_t { other, chat_empty, chat, chat_forbidden, channel, channel_forbidden };
    Kind kind = Kind::other;
    std::int64_t id = 0;
    std::optional<std::int64_t> access_hash;
    std::optional<std::string_view> title, username, active_username;
    bool broadcast = false;
    bool megagroup = false;
    bool min = false;
    bool has_link = false;
    bool forum = false;
    std::optional<std::int64_t> participants_count;
};

struct MessageRecord {
    enum class Kind : std::uint8_t { other, empty, message, service };
    Kind kind = Kind::other;
    std::optional<std::int32_t> id;
    PeerRef peer_id, from_id;
    std::optional<std::int64_t> date;
    std::optional<std::string_view> text;  // `message`: the text or a media caption
    bool post = false;
    bool has_replies = false;  // messageReplies present
    std::int32_t replies = 0;
    bool comments = false;
    std::optional<std::int64_t> replies_channel_id;
};

// searchPostsFlood: the account's free post searches.
struct SearchFloodRecord {
    bool query_is_free = false;
    std::int32_t total_daily = 0;
    std::int32_t remains = 0;
    std::optional<std::int32_t> wait_till;
};

// The inflated gzip_packed parts the views of a record may point into.
using KeptBytes = std::vector<std::shared_ptr<const std::string>>;
// The bytes a reply was decoded from, when it holds them.
using ReplyBytes = std::shared_ptr<const std::string>;

// The peers met outside the reply's own `users` and `chats`, in the order met.
struct EmbeddedPeers {
    std::vector<ChatRecord> chats;
    std::vector<UserRecord> users;
};

struct MessagesReply {
    std::string_view form;  // the constructor's name: "messages.channelMessages", ...
    std::optional<std::int32_t> count;
    std::vector<MessageRecord> messages;
    std::vector<ChatRecord> chats;
    std::vector<UserRecord> users;
    // The quota a post search reports, when it is of the searchPostsFlood form.
    std::optional<SearchFloodRecord> search_flood;
    EmbeddedPeers embedded;
    KeptBytes kept;
    ReplyBytes body;
};

struct FoundReply {
    std::vector<PeerRef> my_results, results;
    std::vector<ChatRecord> chats;
    std::vector<UserRecord> users;
    EmbeddedPeers embedded;
    KeptBytes kept;
    ReplyBytes body;
};

struct ChannelFullReply {
    std::string_view full_form;  // "channelFull" or "chatFull"
    std::optional<std::int64_t> id;
    std::optional<std::string_view> about;
    std::optional<std::int64_t> participants_count;
    std::optional<std::int32_t> pinned_msg_id;
    std::optional<std::int64_t> linked_chat_id;
    std::vector<ChatRecord> chats;
    std::vector<UserRecord> users;
    EmbeddedPeers embedded;
    KeptBytes kept;
    ReplyBytes body;
};

struct UsersReply {
    std::vector<UserRecord> users;
    EmbeddedPeers embedded;
    KeptBytes kept;
    ReplyBytes body;
};

// Each throws DecodeError where the generic decoder would, and on trailing
// bytes. The string_view forms leave `body` to the caller; the shared forms
// keep it with the reply.
MessagesReply decode_messages(std::string_view body);
FoundReply decode_found(std::string_view body);
ChannelFullReply decode_channel_full(std::string_view body);
UsersReply decode_users(std::string_view body);
// A temporary's bytes would leave the views dangling: keep them, or share them.
MessagesReply decode_messages(std::string&&) = delete;
FoundReply decode_found(std::string&&) = delete;
ChannelFullReply decode_channel_full(std::string&&) = delete;
UsersReply decode_users(std::string&&) = delete;
MessagesReply decode_messages(std::shared_ptr<const std::string> body);
FoundReply decode_found(std::shared_ptr<const std::string> body);
ChannelFullReply decode_channel_full(std::shared_ptr<const std::string> body);

// The answer of a call whose result is one of the forms above, chosen by the
// call (messages.getHistory: MessagesReply, channels.getFullChannel:
// ChannelFullReply, ...).
using HotReply = std::variant<MessagesReply, FoundReply, ChannelFullReply, UsersReply>;
bool has_hot_reply(const Object& query);
// std::invalid_argument for a call without one.
HotReply decode_hot_result(std::shared_ptr<const std::string> body, const Object& query);

}  // namespace mtproto::tl
