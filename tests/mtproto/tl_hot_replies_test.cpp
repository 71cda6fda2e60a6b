// The typed decoding of hot replies against the generic tree: the same values
// for every record, the same peers learned, and the same inputs refused.
#include "mtproto/tl/hot_replies.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <functional>
#include <random>

#include "mtproto/chat.h"
#include "mtproto/client_peers.h"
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
        EXPECT_EQ(got[i].has_link, flag_of(o, "has_link"));
        EXPECT_EQ(got[i].forum, flag_of(o, "forum"));
        EXPECT_EQ(got[i].participants_count, int_of(o, "participants_count"));
        // The one decoded chat form the readers use, from either side.
        const mtproto::TelegramChat a = mtproto::telegram_chat_from_record(got[i]);
        const mtproto::TelegramChat b = mtproto::telegram_chat_from_tl(o);
        EXPECT_EQ(a.kind, b.kind);
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.access_hash, b.access_hash);
        EXPECT_EQ(a.title, b.title);
        EXPECT_EQ(a.username, b.username);
        EXPECT_EQ(std::tie(a.broadcast, a.megagroup, a.has_link, a.forum, a.min),
                  std::tie(b.broadcast, b.megagroup, b.has_link, b.forum, b.min));
        EXPECT_EQ(a.participants_count, b.participants_count);
    }
}

// What the client learns from a reply: the walk over the tree against the records.
void expect_peers(const mtproto::tl::HotReply& typed, const Value& tree) {
    const auto got = mtproto::collect_peers(typed);
    const auto want = mtproto::collect_peers(tree);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("peer " + std::to_string(i));
        EXPECT_EQ(got[i].id, want[i].id);
        EXPECT_EQ(got[i].access_hash, want[i].access_hash);
        EXPECT_EQ(got[i].kind, want[i].kind);
        EXPECT_EQ(got[i].username, want[i].username);
        EXPECT_EQ(got[i].min, want[i].min);
    }
}

void expect_same(const MessagesReply& r, const Object& tree) {
    EXPECT_EQ(r.form, tree.name());
    EXPECT_EQ(r.count,
              tree.has("count") ? std::optional<std::int32_t>(tree["count"].as_int()) : std::nullopt);
    EXPECT_EQ(r.search_flood.has_value(), tree.has("search_flood"));
    if (r.search_flood && tree.has("search_flood")) {
        const Object& f = tree["search_flood"].as_object();
        EXPECT_EQ(r.search_flood->total_daily, f["total_daily"].as_int());
        EXPECT_EQ(r.search_flood->remains, f["remains"].as_int());
        EXPECT_EQ(r.search_flood->wait_till,
                  f.has("wait_till") ? std::optional<std::int32_t>(f["wait_till"].as_int()) : std::nullopt);
        EXPECT_EQ(r.search_flood->query_is_free, flag_of(f, "query_is_free"));
    }
    expect_peers(r, Value(tree));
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

Object channel_named(std::int64_t id, bool min) {
    Object c = make("channel", {{"id", id},
                                {"title", "Канал " + std::to_string(id)},
                                {"username", "named_" + std::to_string(id)},
                                {"photo", make("chatPhotoEmpty")},
                                {"date", 1600000000}});
    if (min) c.set("min", true);
    c.set("access_hash", std::int64_t{9000 + id});
    return c;
}

// Details blocks nested `levels` deep, each naming a channel: the shallow ones
// lie within the depth the peer walk looks at, the deep ones beyond it.
Object nested_details(int level, int levels) {
    // A cover adds one level, so that every depth around the walk's limit is met.
    Value::Vector blocks{
        make("pageBlockChannel", {{"channel", channel_named(900 + level, level % 2 == 1)}}),
        make("pageBlockCover",
             {{"cover", make("pageBlockChannel", {{"channel", channel_named(950 + level, false)}})}})};
    if (level < levels) blocks.push_back(nested_details(level + 1, levels));
    return make("pageBlockDetails", {{"blocks", std::move(blocks)}, {"title", make("textEmpty")}});
}

// A link preview whose instant view names channels: peers inside a message.
Object web_page_media() {
    Object page = make(
        "page", {{"url", "https://t.me/iv"},
                 {"blocks", Value::Vector{make("pageBlockChannel", {{"channel", channel_named(880, false)}}),
                                          nested_details(0, 6)}},
                 {"photos", Value::Vector{}},
                 {"documents", Value::Vector{}}});
    Object web = make("webPage", {{"id", std::int64_t{77}},
                                  {"url", "https://t.me/iv"},
                                  {"display_url", "t.me/iv"},
                                  {"hash", 0},
                                  {"cached_page", std::move(page)}});
    return make("messageMediaWebPage", {{"webpage", std::move(web)}});
}

// Every form the run meets: posts with and without comment counters, a
// comment from a user and one posted as a channel, service and empty
// messages, media and forwards the records skip, a preview naming channels,
// users with collectible usernames, min, forbidden and forum chats.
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
        if (i == 7) m.set("media", web_page_media());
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
                             {"has_link", true},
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
                  {"forum", true},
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
        {"slice",
         encode(make("messages.messagesSlice",
                     {{"inexact", true},
                      {"count", 40},
                      {"next_rate", 3},
                      {"search_flood", make("searchPostsFlood", {{"query_is_free", true},
                                                                 {"total_daily", 10},
                                                                 {"remains", 0},
                                                                 {"wait_till", 1712400000},
                                                                 {"stars_amount", std::int64_t{10}}})},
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

std::string found_wire() {
    return encode(make("contacts.found", {{"my_results", Value::Vector{peer("Channel", 777)}},
                                          {"results", Value::Vector{peer("Channel", 778), peer("User", 1)}},
                                          {"chats", chats()},
                                          {"users", users()}}));
}

std::string chat_full_wire(bool pinned) {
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
    return encode(make("messages.chatFull", {{"full_chat", full}, {"chats", chats()}, {"users", users()}}));
}

void expect_same(const FoundReply& f, const Object& tree) {
    ASSERT_EQ(f.my_results.size(), tree["my_results"].as_vector().size());
    ASSERT_EQ(f.results.size(), tree["results"].as_vector().size());
    for (std::size_t i = 0; i < f.my_results.size(); ++i)
        expect_peer(f.my_results[i], tree["my_results"].as_vector()[i]);
    for (std::size_t i = 0; i < f.results.size(); ++i)
        expect_peer(f.results[i], tree["results"].as_vector()[i]);
    expect_chats(f.chats, tree["chats"]);
    expect_users(f.users, tree["users"]);
    expect_peers(f, Value(tree));
}

void expect_same(const ChannelFullReply& r, const Object& tree) {
    const Object& fc = tree["full_chat"].as_object();
    EXPECT_EQ(r.full_form, fc.name());
    EXPECT_EQ(r.id, int_of(fc, "id"));
    EXPECT_EQ(r.about, text_of(fc, "about"));
    EXPECT_EQ(r.participants_count, int_of(fc, "participants_count"));
    EXPECT_EQ(r.pinned_msg_id, fc.has("pinned_msg_id")
                                   ? std::optional<std::int32_t>(fc["pinned_msg_id"].as_int())
                                   : std::nullopt);
    EXPECT_EQ(r.linked_chat_id, int_of(fc, "linked_chat_id"));
    expect_chats(r.chats, tree["chats"]);
    expect_users(r.users, tree["users"]);
    expect_peers(r, Value(tree));
}

TEST(HotReplies, FoundFullChannelAndUsersReadAsTheTree) {
    const std::string found = found_wire();
    const FoundReply f = decode_found(found);
    ASSERT_EQ(f.results.size(), 2u);
    ASSERT_EQ(f.my_results.size(), 1u);
    expect_same(f, decode_value(found, parse_type("contacts.Found")).as_object());

    for (const bool pinned : {true, false}) {
        SCOPED_TRACE(pinned ? "with a pinned post" : "without one");
        const std::string wire = chat_full_wire(pinned);
        const ChannelFullReply r = decode_channel_full(wire);
        EXPECT_EQ(r.full_form, "channelFull");
        EXPECT_EQ(r.pinned_msg_id.has_value(), pinned);
        expect_same(r, decode_value(wire, parse_type("messages.ChatFull")).as_object());
    }

    Writer w;
    encode_value(w, Value(users()), parse_type("Vector<User>"));
    const std::string wire = w.take();
    expect_users(decode_users(wire).users, decode_value(wire, parse_type("Vector<User>")));
}

// Channels named inside a message (a link preview's instant view) are learned
// as the walk over the tree learns them: the shallow ones, not those nested
// deeper than it looks.
TEST(HotReplies, PeersInsideMessagesAreLearnedToTheWalksDepth) {
    const std::string wire = channel_messages();
    const MessagesReply r = decode_messages(wire);
    std::vector<std::int64_t> ids;
    for (const auto& c : r.embedded.chats) ids.push_back(c.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{880, 900, 950, 901, 951, 902, 952, 903}));
    EXPECT_TRUE(r.embedded.users.empty());
    // The same list as the tree's walk (expect_same), whose depth the decoder shares.
    expect_same(r, decode_value(wire, messages_type()).as_object());
}

// A reply decoded from a shared buffer holds it (and its inflated parts): the
// views stay valid after the caller lets go, in copies too. Meant for the
// sanitizer builds, where a dangling view is a failure.
TEST(HotReplies, RecordsOwnTheBytesTheyViewInto) {
    for (const bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "plain");
        auto body = std::make_shared<const std::string>(packed ? gzip_packed(channel_messages())
                                                               : channel_messages());
        const std::weak_ptr<const std::string> watch = body;
        std::optional<MessagesReply> original = decode_messages(std::move(body));
        const MessagesReply copy = *original;
        original.reset();
        EXPECT_FALSE(watch.expired()) << "the copy keeps the bytes";
        ASSERT_FALSE(copy.messages.empty());
        EXPECT_EQ(copy.messages[0].text, "Текст поста 0 #психология");
        EXPECT_EQ(copy.chats[0].title, "Канал психолога");
        EXPECT_EQ(copy.users[0].username, "anna");
    }
    EXPECT_THROW(decode_messages(std::shared_ptr<const std::string>()), std::invalid_argument);
}

// Each call is read in the form its result has; the rest stays on the tree.
TEST(HotReplies, CallsChooseTheirTypedForm) {
    const Object peer_channel =
        make("inputPeerChannel", {{"channel_id", std::int64_t{777}}, {"access_hash", std::int64_t{1}}});
    const Object history = make("messages.getHistory", {{"peer", peer_channel},
                                                        {"offset_id", 0},
                                                        {"offset_date", 0},
                                                        {"add_offset", 0},
                                                        {"limit", 10},
                                                        {"max_id", 0},
                                                        {"min_id", 0},
                                                        {"hash", std::int64_t{0}}});
    const Object search = make("contacts.search", {{"q", "психолог"}, {"limit", 10}});
    const Object full =
        make("channels.getFullChannel",
             {{"channel",
               make("inputChannel", {{"channel_id", std::int64_t{777}}, {"access_hash", std::int64_t{1}}})}});
    const Object resolve = make("contacts.resolveUsername", {{"username", "psy"}});
    const Object self = make("users.getUsers", {{"id", Value::Vector{make("inputUserSelf")}}});
    Writer users_wire;
    encode_value(users_wire, Value(users()), parse_type("Vector<User>"));
    const struct {
        const Object* call;
        std::string reply;
        std::size_t form;  // the index in HotReply
    } cases[] = {
        {&history, channel_messages(), 0},
        {&search, found_wire(), 1},
        {&full, chat_full_wire(true), 2},
        {&self, users_wire.take(), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call->name());
        EXPECT_TRUE(has_hot_reply(*c.call));
        const HotReply r = decode_hot_result(std::make_shared<const std::string>(c.reply), *c.call);
        EXPECT_EQ(r.index(), c.form);
    }
    EXPECT_FALSE(has_hot_reply(resolve));
    EXPECT_THROW(decode_hot_result(std::make_shared<const std::string>(found_wire()), resolve),
                 std::invalid_argument);
    EXPECT_THROW(decode_hot_result(std::make_shared<const std::string>(found_wire()), history),
                 mtproto::DecodeError)
        << "a reply of another form is refused as the tree refuses it";
}

// Whatever the generic decoder refuses, the typed one refuses too, and what
// both take reads the same: every prefix and a few thousand damaged copies of
// each form.
TEST(HotReplies, RefusesExactlyWhatTheTreeRefuses) {
    const struct {
        const char* name;
        std::string good;
        Type type;
        std::function<void(const std::string&, const Value&)> same;
    } forms[] = {
        {"messages", channel_messages(), messages_type(),
         [](const std::string& w, const Value& t) { expect_same(decode_messages(w), t.as_object()); }},
        {"found", found_wire(), parse_type("contacts.Found"),
         [](const std::string& w, const Value& t) { expect_same(decode_found(w), t.as_object()); }},
        {"full channel", chat_full_wire(true), parse_type("messages.ChatFull"),
         [](const std::string& w, const Value& t) { expect_same(decode_channel_full(w), t.as_object()); }},
    };
    const std::function<void(const std::string&)> typed_decoders[] = {
        [](const std::string& w) { (void)decode_messages(w); },
        [](const std::string& w) { (void)decode_found(w); },
        [](const std::string& w) { (void)decode_channel_full(w); },
    };
    std::mt19937 rng(2027);
    for (std::size_t k = 0; k < std::size(forms); ++k) {
        const auto& form = forms[k];
        SCOPED_TRACE(form.name);
        auto agree = [&](const std::string& wire) {
            std::optional<Value> tree;
            try {
                tree = decode_value(wire, form.type);
            } catch (const mtproto::DecodeError&) {
            }
            bool typed = false;
            try {
                typed_decoders[k](wire);
                typed = true;
            } catch (const mtproto::DecodeError&) {
            }
            EXPECT_EQ(tree.has_value(), typed);
            if (tree && typed) form.same(wire, *tree);
            return !testing::Test::HasFailure();
        };
        const std::string& good = form.good;
        for (std::size_t n = 0; n < good.size(); n += 3)
            ASSERT_TRUE(agree(good.substr(0, n))) << "prefix " << n;
        for (int i = 0; i < 3000; ++i) {
            std::string bad = good;
            const int flips = 1 + static_cast<int>(rng() % 3);
            for (int f = 0; f < flips; ++f) {
                const std::size_t at = rng() % bad.size();
                bad[at] = static_cast<char>(rng() % 4 == 0 ? bad[at] ^ (1 << (rng() % 8)) : rng());
            }
            ASSERT_TRUE(agree(bad)) << "damaged copy " << i;
        }
        EXPECT_THROW(typed_decoders[k](good + "xxxx"), mtproto::DecodeError);
    }
    const std::string other_form = found_wire();
    EXPECT_THROW(decode_messages(other_form), mtproto::DecodeError);
}

}  // namespace
