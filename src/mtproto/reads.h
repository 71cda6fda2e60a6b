// The reads the product makes, on top of ApiCaller::invoke. Each is one or a
// few raw calls; results are the decoded Telegram objects, except for the
// chat lookup, which condenses four calls into one record. The replies a run
// reads most (histories, comments, searches) come as typed records holding
// their bytes (tl/hot_replies.h), the rest as the generic tree.
//
// Errors: RpcError with Telegram's name (USERNAME_NOT_OCCUPIED,
// CHANNEL_PRIVATE, FLOOD_WAIT_X, ...), TimeoutError, CancelledError; a chat
// referred to by id whose access hash was never seen is RpcError
// CHANNEL_INVALID without any call.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "mtproto/client_caller.h"
#include "mtproto/tl/value.h"

namespace mtproto {

struct ChatInfo {
    std::string kind;          // "channel" (broadcast), "supergroup", "chat", "user", "bot"
    std::int64_t id = 0;       // marked: −1000000000000 − channel id for channels and supergroups
    std::int64_t peer_id = 0;  // Telegram's own id of the peer
    std::int64_t access_hash = 0;
    std::string title;
    std::string username;
    std::optional<int> members;
    std::string about;
    std::optional<int> pinned_msg_id;
    std::string pinned_text;  // the pinned post's text, or its caption for media
    // A flood wait or time limit met reading the pinned post: what was read
    // before it is kept, and the caller obeys the wait (obey_flood_wait).
    std::exception_ptr pinned_failure;
    std::optional<std::int64_t> linked_chat_id;

    bool is_broadcast() const { return kind == "channel"; }
};

// contacts.resolveUsername; "@" in front is dropped.
asio::awaitable<tl::Object> resolve_username(ApiCaller& client, std::string username);
// The chat lookup: "@username", "username", a marked or raw channel id. A
// username the peer cache knows as a channel with its access hash is read
// without contacts.resolveUsername. A pinned post Telegram refuses to give
// leaves pinned_text empty; a flood wait or time limit on it leaves it empty
// too and is handed back in pinned_failure, never losing the description.
asio::awaitable<ChatInfo> lookup_chat(ApiCaller& client, std::string ref);
// contacts.search -> contacts.found
asio::awaitable<tl::FoundReply> search_contacts(ApiCaller& client, std::string query, int limit);
// channels.searchPosts with a hashtag (given with or without "#");
// `offset_peer` null means inputPeerEmpty.
asio::awaitable<tl::MessagesReply> search_posts_by_hashtag(
    ApiCaller& client, std::string hashtag, int offset_rate, tl::Object offset_peer, int offset_id, int limit,
    std::optional<std::chrono::milliseconds> limit_time = {});
// messages.getHistory, newest first.
asio::awaitable<tl::MessagesReply> get_history(ApiCaller& client, tl::Object input_peer, int offset_id,
                                               int limit);
// messages.getReplies: the comments under a channel post.
asio::awaitable<tl::MessagesReply> get_replies(ApiCaller& client, tl::Object input_peer, int msg_id,
                                               int offset_id, int limit);
// channels.getParticipants with the admins filter -> channels.channelParticipants
// (creator and admins of a supergroup).
asio::awaitable<tl::Object> get_admins(ApiCaller& client, tl::Object input_peer, int offset, int limit);
// messages.getForumTopics of a forum supergroup -> messages.forumTopics; the
// next page starts after (offset_date, offset_id, offset_topic) of the last topic.
asio::awaitable<tl::Object> get_forum_topics(ApiCaller& client, tl::Object input_peer, int offset_date,
                                             int offset_id, int offset_topic, int limit);
// users.getUsers([inputUserSelf]) -> the own user.
asio::awaitable<tl::Object> get_self(ApiCaller& client);

// auth.sendCode with empty code settings -> auth.sentCode (PHONE_MIGRATE_X is
// followed by the client). The phone is sent as digits.
asio::awaitable<tl::Object> send_code(ApiCaller& client, std::string phone, int api_id, std::string api_hash);
// auth.signIn with the code -> auth.authorization (the client records the
// user), or auth.authorizationSignUpRequired; SESSION_PASSWORD_NEEDED when
// the account has a two-step password.
asio::awaitable<tl::Object> sign_in(ApiCaller& client, std::string phone, std::string phone_code_hash,
                                    std::string code);

// inputPeerChannel / inputChannel / inputPeerUser for a cached peer.
tl::Object input_peer(const PeerRecord& peer);
tl::Object input_channel(const PeerRecord& peer);

}  // namespace mtproto
