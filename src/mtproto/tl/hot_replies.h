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
// inflated bytes the reply keeps): they stay valid while both live. Ill-formed
// UTF-8 is passed on as it came, as the tree does.
//
// Thread-safety: reentrant.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mtproto::tl {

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

// What keeps the views of a record valid when a part came gzip_packed.
using KeptBytes = std::vector<std::shared_ptr<const std::string>>;

struct MessagesReply {
    std::string_view form;  // the constructor's name: "messages.channelMessages", ...
    std::optional<std::int32_t> count;
    std::vector<MessageRecord> messages;
    std::vector<ChatRecord> chats;
    std::vector<UserRecord> users;
    KeptBytes kept;
};

struct FoundReply {
    std::vector<PeerRef> my_results, results;
    std::vector<ChatRecord> chats;
    std::vector<UserRecord> users;
    KeptBytes kept;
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
    KeptBytes kept;
};

struct UsersReply {
    std::vector<UserRecord> users;
    KeptBytes kept;
};

// Each throws DecodeError where the generic decoder would, and on trailing bytes.
MessagesReply decode_messages(std::string_view body);
FoundReply decode_found(std::string_view body);
ChannelFullReply decode_channel_full(std::string_view body);
UsersReply decode_users(std::string_view body);

}  // namespace mtproto::tl
