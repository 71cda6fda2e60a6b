// The typed decoding of hot replies against the generic tree: the same values
// for every record, and the same inputs refused.
#include "mtproto/tl/hot_replies.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "mtproto/errors.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/schema.h"
#include "mtproto/tl/wire.h"

namespace {

using namespace mtproto::tl;

std::optional<std::string_view> text_of(const Object& o, const char* f) {
    if (!o.has(f)) return std::nullopt;
    return std::string_view(o[f].as_string());
}

std::optional<std::int64_t> int_of(const Object& o, const char* f) {
    if (!o.has(f)) return std::nullopt;
    return o[f].as_long();
}

bool flag_of(const Object& o, const char* f) {
    return o.has(f) && o[f].as_bool();
}

std::optional<std::string_view> active_of(const Object& o) {
    if (!o.has("usernames")) return std::nullopt;
    for (const auto& u : o["usernames"].as_vector())
        if (flag_of(u.as_object(), "active")) return text_of(u.as_object(), "username");
    return std::nullopt;
}

void expect_peer(const PeerRef& p, const Value& v) {
    if (!v.present()) {
        EXPECT_EQ(p.kind, PeerRef::Kind::none);
        return;
    }
    const Object& o = v.as_object();
    if (o.name() == "peerUser") {
        EXPECT_EQ(p.kind, PeerRef::Kind::user);
        EXPECT_EQ(p.id, o["user_id"].as_long());
    } else if (o.name() == "peerChat") {
        EXPECT_EQ(p.kind, PeerRef::Kind::chat);
        EXPECT_EQ(p.id, o["chat_id"].as_long());
    } else {
        EXPECT_EQ(p.kind, PeerRef::Kind::channel);
        EXPECT_EQ(p.id, o["channel_id"].as_long());
    }
}

void expect_users(const std::vector<UserRecord>& got, const Value& want) {
    ASSERT_EQ(got.size(), want.as_vector().size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Object& o = want.as_vector()[i].as_object();
        SCOPED_TRACE("user " + std::to_string(i));
        EXPECT_EQ(got[i].is_user, o.name() == "user");
        EXPECT_EQ(got[i].id, o["id"].as_long());
        EXPECT_EQ(got[i].access_hash, int_of(o, "access_hash"));
        EXPECT_EQ(got[i].bot, flag_of(o, "bot"));
        EXPECT_EQ(got[i].min, flag_of(o, "min"));
        EXPECT_EQ(got[i].first_name, text_of(o, "first_name"));
        EXPECT_EQ(got[i].last_name, text_of(o, "last_name"));
        EXPECT_EQ(got[i].username, text_of(o, "username"));
        EXPECT_EQ(got[i].active_username, active_of(o));
    }
}

void expect_chats(const std::vector<ChatRecord>& got, const Value& want) {
    ASSERT_EQ(got.size(), want.as_vector().size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        const Object& o = want.as_vector()[i].as_object();
        SCOPED_TRACE("chat " + std::to_string(i) + " " + o.name());
        EXPECT_EQ(got[i].kind == ChatRecord::Kind::channel, o.name() == "channel");
        EXPECT_EQ(got[i].kind == ChatRecord::Kind::chat, o.name() == "chat");
        EXPECT_EQ(got[i].kind == ChatRecord::Kind::channel_forbidden, o.name() == "channelForbidden");
        EXPECT_EQ(got[i].id, o["id"].as_long());
        EXPECT_EQ(got[i].access_hash, int_of(o, "access_hash"));
        EXPECT_EQ(got[i].title, text_of(o, "title"));
        EXPECT_EQ(got[i].username, text_of(o, "username"));
        EXPECT_EQ(got[i].active_username, active_of(o));
        EXPECT_EQ(got[i].broadcast, flag_of(o, "broadcast"));
        EXPECT_EQ(got[i].megagroup, flag_of(o, "megagroup"));
        EXPECT_EQ(got[i].min, flag_of(o, "min"));
        EXPECT_EQ(got[i].participants_count, int_of(o, "participants_count"));
    }
}

void expect_same(const MessagesReply& r, const Object& tree) {
    EXPECT_EQ(r.form, tree.name());
    EXPECT_EQ(r.count,
              tree.has("count") ? std::optional<std::int32_t>(tree["count"].as_int()) : std::nullopt);
    if (!tree.has("messages")) {
        EXPECT_TRUE(r.messages.empty() && r.chats.empty() && r.users.empty());
        return;
    }
    const auto& ms = tree["messages"].as_vector();
    ASSERT_EQ(r.messages.size(), ms.size());
    for (std::size_t i = 0; i < ms.size(); ++i) {
        const Object& o = ms[i].as_object();
        const MessageRecord& m = r.messages[i];
        SCOPED_TRACE("message " + std::to_string(i) + " " + o.name());
        EXPECT_EQ(m.kind == MessageRecord::Kind::message, o.name() == "message");
        EXPECT_EQ(m.kind == MessageRecord::Kind::service, o.name() == "messageService");
        EXPECT_EQ(m.kind == MessageRecord::Kind::empty, o.name() == "messageEmpty");
        EXPECT_EQ(m.id, o.has("id") ? std::optional<std::int32_t>(o["id"].as_int()) : std::nullopt);
        expect_peer(m.peer_id, o["peer_id"]);
        expect_peer(m.from_id, o["from_id"]);
        EXPECT_EQ(m.date, int_of(o, "date"));
        EXPECT_EQ(m.text, text_of(o, "message"));
        EXPECT_EQ(m.post, flag_of(o, "post"));
        EXPECT_EQ(m.has_replies, o.has("replies"));
        if (o.has("replies")) {
            const Object& rep = o["replies"].as_object();
            EXPECT_EQ(m.replies, rep["replies"].as_int());
            EXPECT_EQ(m.comments, flag_of(rep, "comments"));
            EXPECT_EQ(m.replies_channel_id, int_of(rep, "channel_id"));
        }
    }
    expect_chats(r.chats, tree["chats"]);
    expect_users(r.users, tree["users"]);
}

std::string gzip_packed(const std::string& body) {
    z_stream zs{};
    deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, static_cast<uLong>(body.size())) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    Writer w;
    w.u32(ID_GZIP_PACKED);
    w.bytes(out);
    return w.take();
}

Object peer(const char* kind, std::int64_t id) {
    const std::string name = std::string("peer") + kind;
    const char* field = kind[0] == 'U'                                       ? "user_id"
                        : kind[1] == 'h' && kind[2] == 'a' && kind[3] == 't' ? "chat_id"
                                                                             : "channel_id";
    return make(name, {{field, id}});
}

// Every form the run meets: posts with and without comment counters, a
// comment from a user and one posted as a channel, service and empty
// messages, media and forwards the records skip, users with collectible
// usernames, min and forbidden chats.
Value::Vector messages() {
    Value::Vector out;
    for (int i = 0; i < 12; ++i) {
        Object m = make("message", {{"id", 100 + i},
                                    {"peer_id", peer("Channel", 777)},
                                    {"date", 1712345678 + i},
                                    {"message", "Текст поста " + std::to_string(i) + " #психология"}});
        if (i % 2) m.set("post", true);
        if (i % 3 == 0)
            m.set("replies", make("messageReplies", {{"comments", i % 2 == 1},
                                                     {"replies", i * 4},
                                                     {"replies_pts", 9},
                                                     {"channel_id", std::int64_t{5000 + i}}}));
        if (i % 3 == 1) m.set("replies", make("messageReplies", {{"replies", 2}, {"replies_pts", 1}}));
        if (i % 4 == 0) m.set("from_id", peer("User", 10000 + i));
        if (i % 4 == 2) m.set("from_id", peer("Channel", 999));
        if (i % 5 == 0)
            m.set("media",
                  make("messageMediaPhoto", {{"photo", make("photoEmpty", {{"id", std::int64_t{8}}})}}));
        if (i % 5 == 1)
            m.set("entities", Value::Vector{make("messageEntityHashtag", {{"offset", 15}, {"length", 11}})});
        if (i % 6 == 0)
            m.set("fwd_from",
                  make("messageFwdHeader", {{"from_id", peer("Channel", 1)}, {"date", 1712000000}}));
        out.push_back(m);
    }
    out.push_back(make("messageService", {{"id", 200},
                                          {"peer_id", peer("Channel", 777)},
                                          {"date", 1712345000},
                                          {"action", make("messageActionPinMessage")}}));
    out.push_back(make("messageEmpty", {{"id", 201}}));
    return out;
}

Value::Vector chats() {
    return {make("channel", {{"broadcast", true},
                             {"id", std::int64_t{777}},
                             {"access_hash", std::int64_t{0x1122334455667788LL}},
                             {"title", "Канал психолога"},
                             {"username", "psy_channel"},
                             {"photo", make("chatPhotoEmpty")},
                             {"date", 1600000000},
                             {"participants_count", 2500}}),
            make("channel",
                 {{"megagroup", true},
                  {"min", true},
                  {"id", std::int64_t{778}},
                  {"title", "Обсуждение"},
                  {"photo", make("chatPhotoEmpty")},
                  {"date", 1600000001},
                  {"usernames", Value::Vector{make("username", {{"username", "old_name"}}),
                                              make("username", {{"active", true}, {"username", "new"}})}}}),
            make("channelForbidden", {{"broadcast", true},
                                      {"id", std::int64_t{779}},
                                      {"access_hash", std::int64_t{5}},
                                      {"title", "Закрыт"}}),
            make("chat", {{"id", std::int64_t{12}},
                          {"title", "Группа"},
                          {"photo", make("chatPhotoEmpty")},
                          {"participants_count", 7},
                          {"date", 1},
                          {"version", 1}})};
}

Value::Vector users() {
    return {
        make("user", {{"id", std::int64_t{10000}},
                      {"access_hash", std::int64_t{-42}},
                      {"first_name", "Анна"},
                      {"last_name", "Иванова"},
                      {"username", "anna"},
                      {"status", make("userStatusRecently")}}),
        make("user",
             {{"bot", true}, {"id", std::int64_t{10004}}, {"first_name", "Бот"}, {"bot_info_version", 1}}),
        make("user",
             {{"min", true},
              {"id", std::int64_t{10008}},
              {"first_name", "Без"},
              {"usernames", Value::Vector{make("username", {{"active", true}, {"username", "nft_name"}})}}}),
        make("userEmpty", {{"id", std::int64_t{10012}}})};
}

std::string channel_messages() {
    return encode(make("messages.channelMessages", {{"pts", 1},
                                                    {"count", 5000},
                                                    {"messages", messages()},
                                                    {"topics", Value::Vector{}},
                                                    {"chats", chats()},
                                                    {"users", users()}}));
}

const Type& messages_type() {
    static const Type t = parse_type("messages.Messages");
    return t;
}

TEST(HotReplies, MessagesOfEveryFormReadAsTheTree) {
    // A comment page whose vector of messages came packed on its own.
    Writer packed_messages;
    packed_messages.u32(make("messages.messagesSlice", {}).id());
    packed_messages.u32(0);  // flags
    packed_messages.u32(40);
    {
        Writer v;
        encode_value(v, Value(messages()), parse_type("Vector<Message>"));
        packed_messages.raw(gzip_packed(v.take()));
    }
    encode_value(packed_messages, Value(Value::Vector{}), parse_type("Vector<ForumTopic>"));
    encode_value(packed_messages, Value(chats()), parse_type("Vector<Chat>"));
    encode_value(packed_messages, Value(users()), parse_type("Vector<User>"));

    const struct {
        const char* name;
        std::string wire;
    } cases[] = {
        {"channelMessages", channel_messages()},
        {"messages", encode(make("messages.messages", {{"messages", messages()},
                                                       {"topics", Value::Vector{}},
                                                       {"chats", chats()},
                                                       {"users", users()}}))},
        {"slice", encode(make("messages.messagesSlice", {{"inexact", true},
                                                         {"count", 40},
                                                         {"next_rate", 3},
                                                         {"messages", messages()},
                                                         {"topics", Value::Vector{}},
                                                         {"chats", chats()},
                                                         {"users", users()}}))},
        {"not modified", encode(make("messages.messagesNotModified", {{"count", 3}}))},
        {"packed whole", gzip_packed(channel_messages())},
        {"packed messages vector", packed_messages.take()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Value tree = decode_value(c.wire, messages_type());
        const MessagesReply r = decode_messages(c.wire);
        expect_same(r, tree.as_object());
    }
}

TEST(HotReplies, FoundFullChannelAndUsersReadAsTheTree) {
    const std::string found =
        encode(make("contacts.found", {{"my_results", Value::Vector{peer("Channel", 777)}},
                                       {"results", Value::Vector{peer("Channel", 778), peer("User", 1)}},
                                       {"chats", chats()},
                                       {"users", users()}}));
    const Value ft = decode_value(found, parse_type("contacts.Found"));
    const FoundReply f = decode_found(found);
    ASSERT_EQ(f.results.size(), 2u);
    ASSERT_EQ(f.my_results.size(), 1u);
    expect_peer(f.my_results[0], ft.as_object()["my_results"].as_vector()[0]);
    expect_peer(f.results[0], ft.as_object()["results"].as_vector()[0]);
    expect_peer(f.results[1], ft.as_object()["results"].as_vector()[1]);
    expect_chats(f.chats, ft.as_object()["chats"]);
    expect_users(f.users, ft.as_object()["users"]);

    for (const bool pinned : {true, false}) {
        SCOPED_TRACE(pinned ? "with a pinned post" : "without one");
        Object full = make("channelFull", {{"id", std::int64_t{777}},
                                           {"about", "О канале: запись на консультацию"},
                                           {"participants_count", 2500},
                                           {"read_inbox_max_id", 1},
                                           {"read_outbox_max_id", 1},
                                           {"unread_count", 0},
                                           {"chat_photo", make("photoEmpty", {{"id", std::int64_t{1}}})},
                                           {"notify_settings", make("peerNotifySettings")},
                                           {"bot_info", Value::Vector{}},
                                           {"pts", 5}});
        if (pinned) {
            full.set("pinned_msg_id", 55);
            full.set("linked_chat_id", std::int64_t{778});
        }
        const std::string wire =
            encode(make("messages.chatFull", {{"full_chat", full}, {"chats", chats()}, {"users", users()}}));
        const Object tree = decode_value(wire, parse_type("messages.ChatFull")).as_object();
        const ChannelFullReply r = decode_channel_full(wire);
        const Object& fc = tree["full_chat"].as_object();
        EXPECT_EQ(r.full_form, "channelFull");
        EXPECT_EQ(r.id, int_of(fc, "id"));
        EXPECT_EQ(r.about, text_of(fc, "about"));
        EXPECT_EQ(r.participants_count, int_of(fc, "participants_count"));
        EXPECT_EQ(r.pinned_msg_id, fc.has("pinned_msg_id")
                                       ? std::optional<std::int32_t>(fc["pinned_msg_id"].as_int())
                                       : std::nullopt);
        EXPECT_EQ(r.linked_chat_id, int_of(fc, "linked_chat_id"));
        expect_chats(r.chats, tree["chats"]);
        expect_users(r.users, tree["users"]);
    }

    Writer w;
    encode_value(w, Value(users()), parse_type("Vector<User>"));
    const std::string wire = w.take();
    expect_users(decode_users(wire).users, decode_value(wire, parse_type("Vector<User>")));
}

// Whatever the generic decoder refuses, the typed one refuses too, and what
// both take reads the same: every prefix and a few thousand damaged copies.
TEST(HotReplies, RefusesExactlyWhatTheTreeRefuses) {
    const std::string good = channel_messages();
    auto agree = [](const std::string& wire) {
        std::optional<Value> tree;
        try {
            tree = decode_value(wire, messages_type());
        } catch (const mtproto::DecodeError&) {
        }
        std::optional<MessagesReply> typed;
        try {
            typed = decode_messages(wire);
        } catch (const mtproto::DecodeError&) {
        }
        EXPECT_EQ(tree.has_value(), typed.has_value());
        if (tree && typed) expect_same(*typed, tree->as_object());
        return !testing::Test::HasFailure();
    };
    for (std::size_t n = 0; n < good.size(); n += 3) ASSERT_TRUE(agree(good.substr(0, n))) << "prefix " << n;
    std::mt19937 rng(2027);
    for (int i = 0; i < 3000; ++i) {
        std::string bad = good;
        const int flips = 1 + static_cast<int>(rng() % 3);
        for (int f = 0; f < flips; ++f) {
            const std::size_t at = rng() % bad.size();
            bad[at] = static_cast<char>(rng() % 4 == 0 ? bad[at] ^ (1 << (rng() % 8)) : rng());
        }
        ASSERT_TRUE(agree(bad)) << "damaged copy " << i;
    }
    EXPECT_THROW(decode_messages(good + "xxxx"), mtproto::DecodeError);
    EXPECT_THROW(decode_messages(encode(make("contacts.found", {{"my_results", Value::Vector{}},
                                                                {"results", Value::Vector{}},
                                                                {"chats", Value::Vector{}},
                                                                {"users", Value::Vector{}}}))),
                 mtproto::DecodeError);
}

}  // namespace
