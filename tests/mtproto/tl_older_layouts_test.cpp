// Replies of channel post search from a server still on the layouts before
// layer 223: the bytes are written out field by field here, independently of
// the table, so that a wrong field order in a registered layout shows up.

#include "mtproto/tl/codec.h"

#include <gtest/gtest.h>

#include "mtproto/errors.h"
#include "mtproto/tl/wire.h"

namespace mtproto::tl {
namespace {

constexpr std::uint32_t PEER_COLOR = 0xb54b5acf;

void vector_header(Writer& w, std::uint32_t n) {
    w.u32(ID_VECTOR);
    w.u32(n);
}

// messages.messagesSlice#762b263d with one post carrying a video with a cover
// and a self-destruct time, flags2 bit 5 (report_delivery_until_date), a
// channel and a user in their older layouts.
std::string older_search_reply() {
    Writer w;
    w.u32(0x762b263d);
    w.u32((1u << 0) | (1u << 3));  // next_rate, search_flood
    w.u32(1);                      // count
    w.u32(5);                      // next_rate
    w.u32(0x3e0b5b6a);             // searchPostsFlood
    w.u32((1u << 0) | (1u << 1));  // query_is_free, wait_till
    w.u32(10);
    w.u32(9);
    w.u32(1700000000);
    w.u64(0);

    vector_header(w, 1);
    w.u32(0x9815cec8);                                        // message
    w.u32((1u << 14) | (1u << 9) | (1u << 10) | (1u << 23));  // post, media, views+forwards, replies
    w.u32((1u << 0) | (1u << 5));  // via_business_bot_id, report_delivery_until_date
    w.u32(101);                    // id
    w.u32(0xa2a5371e);             // peer_id: peerChannel
    w.u64(777);
    w.u64(55);          // via_business_bot_id
    w.u32(1712345678);  // date
    w.bytes("Пост о #психология");
    w.u32(0x52d8ccd9);  // messageMediaDocument
    w.u32((1u << 0) | (1u << 6) | (1u << 9) | (1u << 10) | (1u << 2));
    w.u32(0x36f8c871);  // document: documentEmpty
    w.u64(1234);
    w.u32(0x2331b22d);  // video_cover: photoEmpty
    w.u64(4321);
    w.u32(12);          // video_timestamp
    w.u32(30);          // ttl_seconds
    w.u32(1000);        // views
    w.u32(3);           // forwards
    w.u32(0x83d60fc2);  // messageReplies
    w.u32(1u << 0);     // comments, channel_id
    w.u32(42);          // replies
    w.u32(7);           // replies_pts
    w.u64(778);         // channel_id
    w.u32(1700000100);  // report_delivery_until_date

    vector_header(w, 1);
    w.u32(0xfe685355);  // channel
    w.u32((1u << 5) | (1u << 13) | (1u << 6) |
          (1u << 17));             // broadcast, access_hash, username, participants_count
    w.u32((1u << 4) | (1u << 7));  // stories_max_id (int), color
    w.u64(777);
    w.u64(0x1122334455667788ULL);
    w.bytes("Психолог рядом");
    w.bytes("psy_near");
    w.u32(0x37c1011c);  // chatPhotoEmpty
    w.u32(1600000000);
    w.u32(2500);  // participants_count
    w.u32(3);     // stories_max_id
    w.u32(PEER_COLOR);
    w.u32(1);
    w.u32(5);

    vector_header(w, 1);
    w.u32(0x020b1422);                         // user
    w.u32((1u << 0) | (1u << 1));              // access_hash, first_name
    w.u32((1u << 5) | (1u << 8) | (1u << 1));  // stories_max_id (int), color, bot_can_edit
    w.u64(9);
    w.u64(99);
    w.bytes("Анна");
    w.u32(2);  // stories_max_id
    w.u32(PEER_COLOR);
    w.u32(0);
    return w.take();
}

TEST(TlOlderLayouts, SearchReplyDecodesFieldByField) {
    const Object request = make("channels.searchPosts", {{"hashtag", "психология"},
                                                         {"offset_rate", 0},
                                                         {"offset_peer", make("inputPeerEmpty")},
                                                         {"offset_id", 0},
                                                         {"limit", 50}});
    const std::string wire = older_search_reply();
    const Object reply = decode_result(wire, request).as_object();
    EXPECT_EQ(reply.name(), "messages.messagesSlice");
    EXPECT_EQ(reply["count"].as_int(), 1);
    EXPECT_EQ(reply["search_flood"].as_object()["remains"].as_int(), 9);
    EXPECT_TRUE(reply["search_flood"].as_object()["query_is_free"].as_bool());
    EXPECT_FALSE(reply.has("topics"));

    const Object& msg = reply["messages"].as_vector().at(0).as_object();
    EXPECT_EQ(msg.id(), 0x9815cec8u);
    EXPECT_EQ(msg["id"].as_int(), 101);
    EXPECT_EQ(msg["peer_id"].as_object()["channel_id"].as_long(), 777);
    EXPECT_EQ(msg["message"].as_string(), "Пост о #психология");
    EXPECT_TRUE(msg["post"].as_bool());
    EXPECT_FALSE(msg["out"].as_bool());
    EXPECT_EQ(msg["views"].as_int(), 1000);
    EXPECT_EQ(msg["replies"].as_object()["replies"].as_int(), 42);
    EXPECT_EQ(msg["report_delivery_until_date"].as_int(), 1700000100);
    const Object& media = msg["media"].as_object();
    EXPECT_TRUE(media["video"].as_bool());
    EXPECT_EQ(media["video_cover"].as_object()["id"].as_long(), 4321);
    EXPECT_EQ(media["video_timestamp"].as_int(), 12);
    EXPECT_EQ(media["ttl_seconds"].as_int(), 30);

    const Object& chan = reply["chats"].as_vector().at(0).as_object();
    EXPECT_EQ(chan.id(), 0xfe685355u);
    EXPECT_EQ(chan["access_hash"].as_long(), 0x1122334455667788LL);
    EXPECT_EQ(chan["title"].as_string(), "Психолог рядом");
    EXPECT_EQ(chan["username"].as_string(), "psy_near");
    EXPECT_TRUE(chan["broadcast"].as_bool());
    EXPECT_FALSE(chan["megagroup"].as_bool());
    EXPECT_EQ(chan["participants_count"].as_int(), 2500);

    const Object& user = reply["users"].as_vector().at(0).as_object();
    EXPECT_EQ(user.id(), 0x020b1422u);
    EXPECT_EQ(user["first_name"].as_string(), "Анна");
    EXPECT_TRUE(user["bot_can_edit"].as_bool());
    EXPECT_FALSE(user.has("username"));

    // What decodes re-encodes to the same bytes.
    EXPECT_EQ(encode(reply), wire);
}

TEST(TlOlderLayouts, RegistrationKeepsExistingEntries) {
    // Every declared layout is what the table holds under its id: the four
    // older ones were registered, and the four that layer 223 still uses agree
    // field for field with the generated entries.
    Schema& schema = default_schema();
    for (const Constructor& older : older_layouts()) {
        SCOPED_TRACE(older.name);
        const Constructor* current = schema.find(older.id);
        ASSERT_NE(current, nullptr);
        ASSERT_EQ(current->params.size(), older.params.size());
        for (std::size_t i = 0; i < older.params.size(); ++i) {
            EXPECT_EQ(older.params[i].name, current->params[i].name);
            EXPECT_EQ(to_string(older.params[i].type), to_string(current->params[i].type));
            EXPECT_EQ(older.params[i].flag_param, current->params[i].flag_param);
            EXPECT_EQ(older.params[i].bit, current->params[i].bit);
        }
    }
    // A later registration for an id that exists changes nothing.
    const Constructor* before = schema.find(0x9815cec8);
    EXPECT_FALSE(schema.add_if_absent(parse_declaration("message#9815cec8 id:int = Message", false)));
    EXPECT_EQ(schema.find(0x9815cec8), before);
    EXPECT_EQ(schema.find(0x9815cec8)->params.size(), before->params.size());
    // The current layout keeps the name.
    EXPECT_EQ(schema.find("message")->id, 0x3ae56482u);
    // A free id is taken.
    EXPECT_TRUE(schema.add_if_absent(parse_declaration("zentrikProbe#0badf00d x:int = ZentrikProbe", false)));
    EXPECT_EQ(decode(encode(make("zentrikProbe", {{"x", 5}})))["x"].as_int(), 5);
}

TEST(TlOlderLayouts, DeclarationsAreValidated) {
    const char* bad[] = {
        "noid x:int = Foo",          "foo#zz x:int = Foo",
        "foo#1 x:flags.0?int = Foo", "foo#1 flags:# x:flags.32?int = Foo",
        "foo#1 x:true = Foo",        "foo#1 x:int",
        "foo#1 x:Vec<int = Foo",
    };
    for (const char* d : bad) {
        SCOPED_TRACE(d);
        EXPECT_THROW(parse_declaration(d, false), std::invalid_argument);
    }
}

}  // namespace
}  // namespace mtproto::tl
