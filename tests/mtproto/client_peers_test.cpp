/*
 * Checks what collect_peers makes of the chats in a reply. Each case pairs a chat object with the
 * peer expected from it; the chat is encoded, decoded, wrapped in messages.chats and passed to
 * collect_peers, and the result is compared field by field. channel_object fills in what the
 * channel cases have in common.
 */
#include "mtproto/client_peers.h"

#include "mtproto/tl/codec.h"

#include <gtest/gtest.h>

namespace {

using mtproto::PeerKind;
using mtproto::tl::make;
using mtproto::tl::Object;
using mtproto::tl::Value;

Object channel_object(std::int64_t id, std::initializer_list<mtproto::tl::Field> extra) {
    Object o = make("channel", {{"id", id},
                                {"title", "Канал " + std::to_string(id)},
                                {"photo", make("chatPhotoEmpty")},
                                {"date", 1700000000}});
    // The extras are set last, one by one, so a case names only the fields that matter to it, such
    // as megagroup and min for chat 13.
    for (const auto& [k, v] : extra) o.set(k, v);
    return o;
}

// The peer cache reads chats through the same decoder as discovery: a channel
// reachable only by a collectible username is cached under that name.
TEST(PeerCache, ChatsOfAReplyBecomePeersWithTheirHashesAndUsernames) {
    // The first entry has no active flag, so it must be passed over although it comes first; the
    // expected name is new_name.
    const Value::Vector collectible{make("username", {{"username", "old_name"}}),
                                    make("username", {{"active", true}, {"username", "new_name"}})};
    // When peer is false no peer may come out, and the fields after it aren't looked at. A chat
    // with no access hash or username is expected to yield 0 and an empty string.
    struct Case {
        const char* name;
        Object chat;
        bool peer;
        PeerKind kind;
        std::int64_t access_hash;
        std::string username;
        bool min;
    };
    const std::vector<Case> cases{
        {"channel", channel_object(11, {{"access_hash", std::int64_t{77}}, {"username", "main"}}), true,
         PeerKind::channel, 77, "main", false},
        {"first active collectible username",
         channel_object(12, {{"access_hash", std::int64_t{5}}, {"usernames", collectible}}), true,
         PeerKind::channel, 5, "new_name", false},
        {"min supergroup", channel_object(13, {{"megagroup", true}, {"min", true}}), true,
         PeerKind::supergroup, 0, "", true},
        {"forbidden channel",
         make("channelForbidden",
              {{"id", std::int64_t{14}}, {"access_hash", std::int64_t{9}}, {"title", "Закрытый"}}),
         true, PeerKind::channel, 9, "", false},
        {"basic group",
         make("chat", {{"id", std::int64_t{15}},
                       {"title", "Группа"},
                       {"photo", make("chatPhotoEmpty")},
                       {"participants_count", 500},
                       {"date", 1700000000},
                       {"version", 1}}),
         true, PeerKind::chat, 0, "", false},
        {"empty chat", make("chatEmpty", {{"id", std::int64_t{16}}}), false, PeerKind::chat, 0, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The round trip gives collect_peers the object as it would come off the wire, not as the
        // test spelled it.
        const Object decoded = mtproto::tl::decode(mtproto::tl::encode(c.chat));
        const auto peers =
            mtproto::collect_peers(Value(make("messages.chats", {{"chats", Value::Vector{decoded}}})));
        // Has to stop the test on a mismatch, since peers[0] is read below.
        ASSERT_EQ(peers.size(), c.peer ? 1u : 0u);
        if (!c.peer) continue;
        // The id is kept bare, with no prefix or sign to mark the kind: channel 11 stays 11.
        EXPECT_EQ(peers[0].id, decoded["id"].as_long());
        EXPECT_EQ(peers[0].kind, c.kind);
        EXPECT_EQ(peers[0].access_hash, c.access_hash);
        EXPECT_EQ(peers[0].username, c.username);
        EXPECT_EQ(peers[0].min, c.min);
    }
}

}  // namespace
