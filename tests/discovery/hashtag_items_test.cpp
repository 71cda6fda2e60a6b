// What a post search reply gives the pool: which messages become post items,
// their reply counts, and where the next page starts.
#include "discovery/hashtag_search.h"

#include <gtest/gtest.h>

#include <memory>

#include "mtproto/tl/codec.h"

using mtproto::tl::make;
using mtproto::tl::MessagesReply;
using mtproto::tl::Object;
using mtproto::tl::Value;
using Vec = mtproto::tl::Value::Vector;

namespace {

// Without replies the field is left out of the message altogether, which is a different input from
// a count of zero.
Object post(int id, Value peer, const char* text, std::optional<int> replies = std::nullopt) {
    Object m =
        make("message", {{"id", id}, {"peer_id", std::move(peer)}, {"date", 1765000000}, {"message", text}});
    if (replies) m.set("replies", make("messageReplies", {{"replies", *replies}, {"replies_pts", 1}}));
    return m;
}

Value in_channel(std::int64_t id) {
    return make("peerChannel", {{"channel_id", id}});
}

Object channel(std::int64_t id, bool with_hash) {
    Object c = make("channel", {{"id", id},
                                {"title", "Канал " + std::to_string(id)},
                                {"photo", make("chatPhotoEmpty")},
                                {"date", 1600000000},
                                {"broadcast", true},
                                {"participants_count", 500}});
    // The hash is derived from the id, so channel 10 gets 7010 and a test can tell whose hash it
    // received. Without with_hash the field is absent.
    if (with_hash) c.set("access_hash", std::int64_t{7000 + id});
    return c;
}

// The reply as the run reads it: through the wire into records.
MessagesReply reply(Vec messages, Vec chats) {
    const Object tree = make("messages.messagesSlice", {{"count", static_cast<int>(messages.size())},
                                                        {"messages", std::move(messages)},
                                                        {"topics", Vec{}},
                                                        {"chats", std::move(chats)},
                                                        {"users", Vec{}}});
    return mtproto::tl::decode_messages(std::make_shared<const std::string>(mtproto::tl::encode(tree)));
}

MessagesReply alone(Object message) {
    return reply({std::move(message)}, {});
}

}  // namespace

TEST(HashtagItems, OnlyPostsOfChannelsTheReplyCarries) {
    const MessagesReply r =
        reply({post(1, in_channel(10), "первый  \n пост", 5),
               post(2, make("peerUser", {{"user_id", 10}}), "от человека"),
               post(3, in_channel(99), "канала нет в chats"), post(4, in_channel(11), "без ответов"),
               post(1, in_channel(10), "первый  \n пост", 5), make("messageEmpty", {{"id", 8}})},
              {channel(10, true), channel(11, false),
               make("channelForbidden", {{"id", 99}, {"access_hash", 1}, {"title", "x"}})});

    auto items = discovery::_second_client_post_items(r);
    ASSERT_EQ(items.size(), 3u) << "the repeated post stays on the second connection";
    EXPECT_EQ(items[0].channel.id, 10);
    EXPECT_EQ(items[0].text, "первый пост");
    EXPECT_EQ(items[0].message_id, 1);
    EXPECT_EQ(items[0].replies, 5);
    EXPECT_EQ(items[1].channel.id, 11);
    EXPECT_EQ(items[1].replies, 0);
    EXPECT_FALSE(items[1].channel.access_hash);

    EXPECT_EQ(discovery::_post_search_channel_items(r).size(), 2u) << "each (channel, post) once";
}

TEST(HashtagItems, ReplyCountsAndNextOffsets) {
    EXPECT_EQ(discovery::_message_reply_count(alone(post(1, in_channel(10), "x", 12)).messages[0]), 12);
    EXPECT_EQ(discovery::_message_reply_count(alone(post(1, in_channel(10), "x", -3)).messages[0]), 0);
    EXPECT_EQ(discovery::_message_reply_count(alone(post(1, in_channel(10), "x")).messages[0]), 0);

    const MessagesReply r = reply({post(1, in_channel(10), "a"), post(2, in_channel(11), "b")},
                                  {channel(10, true), channel(11, false)});
    const Object next = discovery::_second_client_offset_peer(r, r.messages[0]);
    EXPECT_EQ(next.name(), "inputPeerChannel");
    EXPECT_EQ(next["channel_id"].as_long(), 10);
    EXPECT_EQ(next["access_hash"].as_long(), 7010);
    EXPECT_EQ(discovery::_second_client_offset_peer(r, r.messages[1]).name(), "inputPeerEmpty")
        << "a min channel without its hash";
    EXPECT_EQ(
        discovery::_second_client_offset_peer(r, alone(post(3, in_channel(12), "c")).messages[0]).name(),
        "inputPeerEmpty");
    EXPECT_EQ(discovery::_second_client_offset_peer(
                  r, alone(post(4, make("peerUser", {{"user_id", 10}}), "d")).messages[0])
                  .name(),
              "inputPeerEmpty");
}
