#include "channel_messages_reply.h"

#include "mtproto/tl/codec.h"

namespace bench {
namespace {

using namespace mtproto::tl;

Object peer_channel(std::int64_t id) {
    return make("peerChannel", {{"channel_id", id}});
}

Object post(int i) {
    std::string text =
        "Пост номер " + std::to_string(i) +
        ": запись о работе психолога с тревогой, вопросы читателей и ответы. #психология #тревога "
        "Подробности в комментариях, запись на консультацию в профиле канала.";
    Value::Vector entities{make("messageEntityHashtag", {{"offset", 90}, {"length", 11}}),
                           make("messageEntityHashtag", {{"offset", 102}, {"length", 8}})};
    Object m =
        make("message", {{"post", true},
                         {"id", 1000 + i},
                         {"peer_id", peer_channel(777 + i % 10)},
                         {"date", 1712345678 + i * 60},
                         {"message", text},
                         {"entities", entities},
                         {"views", 1000 + i},
                         {"forwards", i % 7},
                         {"replies", make("messageReplies", {{"comments", true},
                                                             {"replies", i % 40},
                                                             {"replies_pts", 100 + i},
                                                             {"channel_id", std::int64_t{5000 + i % 10}},
                                                             {"max_id", 300 + i}})},
                         {"edit_date", 1712349999 + i}});
    if (i % 3 == 0) {
        m.set("fwd_from", make("messageFwdHeader",
                               {{"from_id", peer_channel(999)}, {"date", 1712000000}, {"channel_post", i}}));
    }
    if (i % 4 == 0) {
        m.set("media",
              make("messageMediaPhoto", {{"photo", make("photoEmpty", {{"id", std::int64_t{80000 + i}}})}}));
    }
    if (i % 5 == 0) {
        m.set("reactions",
              make("messageReactions",
                   {{"results", Value::Vector{make("reactionCount",
                                                   {{"reaction", make("reactionEmoji", {{"emoticon", "👍"}})},
                                                    {"count", 12}})}}}));
    }
    return m;
}

Object channel(int i) {
    return make("channel", {{"broadcast", true},
                            {"id", std::int64_t{777 + i}},
                            {"access_hash", std::int64_t{0x1122334455667788LL + i}},
                            {"title", "Канал психолога " + std::to_string(i)},
                            {"username", "psy_channel_" + std::to_string(i)},
                            {"photo", make("chatPhoto", {{"photo_id", std::int64_t{42 + i}}, {"dc_id", 2}})},
                            {"date", 1600000000 + i},
                            {"participants_count", 2500 + i},
                            {"color", make("peerColor", {{"color", 5}})}});
}

Object user(int i) {
    return make("user",
                {{"id", std::int64_t{10000 + i}},
                 {"access_hash", std::int64_t{0x55667788LL * (i + 1)}},
                 {"first_name", "Анна"},
                 {"last_name", "Иванова " + std::to_string(i)},
                 {"username", "anna_" + std::to_string(i)},
                 {"photo", make("userProfilePhoto", {{"photo_id", std::int64_t{7 + i}}, {"dc_id", 2}})},
                 {"status", make("userStatusRecently")}});
}

}  // namespace

std::string channel_messages_reply() {
    Value::Vector messages;
    for (int i = 0; i < 100; ++i) messages.push_back(post(i));
    Value::Vector chats;
    for (int i = 0; i < 10; ++i) chats.push_back(channel(i));
    Value::Vector users;
    for (int i = 0; i < 20; ++i) users.push_back(user(i));
    return encode(make("messages.channelMessages", {{"pts", 12345},
                                                    {"count", 5000},
                                                    {"messages", messages},
                                                    {"topics", Value::Vector{}},
                                                    {"chats", chats},
                                                    {"users", users}}));
}

}  // namespace bench
