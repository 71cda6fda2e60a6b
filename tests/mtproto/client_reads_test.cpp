#include "control.h"
#include "mtproto/reads.h"

#include <gtest/gtest.h>

#include <set>

#include "mtproto/client_peers.h"
#include "mtproto/errors.h"
#include "sandbox_direct.h"

using namespace mtproto;
using mtproto::tl::Object;
using sandbox_test::DirectCaller;
using sandbox_test::run_sync;
using sandbox_test::tree_of;

namespace {

struct Fixture {
    sandbox::FaultBoard faults;
    sandbox::Api api{sandbox_test::test_world(), faults, {{1, "127.0.0.1", 1}, {2, "127.0.0.1", 2}}};
    DirectCaller client{api, 2, 5001};
};

std::string rpc_error_of(std::function<asio::awaitable<void>()> task) {
    try {
        run_sync(std::move(task));
    } catch (const RpcError& e) {
        return e.name();
    }
    return "ok";
}

}  // namespace

TEST(ClientReads, ChatLookupCondensesChannelFullInfoAndPinnedPost) {
    Fixture f;
    ChatInfo info;
    run_sync([&]() -> asio::awaitable<void> { info = co_await lookup_chat(f.client, "@psy_online"); });
    EXPECT_EQ(info.kind, "channel");
    EXPECT_TRUE(info.is_broadcast());
    EXPECT_EQ(info.id, -1000000001001);
    EXPECT_EQ(info.peer_id, 1001);
    EXPECT_EQ(info.access_hash, 7700000001);
    EXPECT_EQ(info.title, "Психолог онлайн");
    EXPECT_EQ(info.username, "psy_online");
    EXPECT_EQ(info.members, 15400);
    EXPECT_EQ(info.about, "Консультации психолога. Запись: @anna_psy_admin");
    EXPECT_EQ(info.pinned_msg_id, 12);
    EXPECT_EQ(info.pinned_text, "Закреплённый пост: расписание консультаций") << "caption of a media post";
    EXPECT_EQ(info.linked_chat_id, 1002);
    EXPECT_EQ(f.client.calls(), 3) << "resolve, full channel, pinned message";

    ChatInfo coach;
    run_sync([&]() -> asio::awaitable<void> { coach = co_await lookup_chat(f.client, "coach_anna"); });
    EXPECT_EQ(coach.kind, "channel");
    EXPECT_FALSE(coach.pinned_msg_id);
    EXPECT_EQ(coach.pinned_text, "");

    ChatInfo person;
    run_sync([&]() -> asio::awaitable<void> { person = co_await lookup_chat(f.client, "@maria_asks"); });
    EXPECT_EQ(person.kind, "user");
    EXPECT_FALSE(person.is_broadcast());
    EXPECT_EQ(person.id, 6001);
}

TEST(ClientReads, LookupByIdUsesTheAccessHashSeenInASearchReply) {
    Fixture f;
    EXPECT_EQ(rpc_error_of(
                  [&]() -> asio::awaitable<void> { (void)co_await lookup_chat(f.client, "-1000000001005"); }),
              "CHANNEL_INVALID");
    EXPECT_EQ(f.client.calls(), 0) << "an unseen channel is not guessed at";

    Object found;
    run_sync(
        [&]() -> asio::awaitable<void> { found = tree_of(co_await search_contacts(f.client, "юрист", 10)); });
    ASSERT_EQ(found["chats"].as_vector().size(), 1u);
    for (const char* ref : {"-1000000001005", "1005"}) {
        SCOPED_TRACE(ref);
        ChatInfo info;
        run_sync([&]() -> asio::awaitable<void> { info = co_await lookup_chat(f.client, ref); });
        EXPECT_EQ(info.title, "Юрист без имени");
        EXPECT_EQ(info.username, "");
        EXPECT_EQ(info.about, "Консультации юриста");
    }
}

TEST(ClientReads, LookupFailuresCarryTelegramNames) {
    Fixture f;
    struct Case {
        const char* ref;
        const char* expected;
    };
    const Case cases[] = {
        {"@closed_club", "CHANNEL_PRIVATE"},
        {"@nobody_here", "USERNAME_NOT_OCCUPIED"},
        {"@a", "USERNAME_INVALID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        EXPECT_EQ(
            rpc_error_of([&]() -> asio::awaitable<void> { (void)co_await lookup_chat(f.client, c.ref); }),
            c.expected);
    }
    f.faults.add(
        sandbox::fault_from_json({{"method", "channels.getFullChannel"}, {"error", "FLOOD_WAIT_7"}}));
    try {
        run_sync([&]() -> asio::awaitable<void> { (void)co_await lookup_chat(f.client, "@psy_online"); });
        ADD_FAILURE();
    } catch (const RpcError& e) {
        EXPECT_EQ(e.wait_seconds(), 7);
    }
}

TEST(ClientReads, CommentsComeFromTheDiscussionGroupAndMinAuthorsKeepTheirStoredHash) {
    Fixture f;
    run_sync([&]() -> asio::awaitable<void> { (void)co_await lookup_chat(f.client, "@petr_min"); });
    auto full_hash = f.client.peers().find_peer(PeerKind::user, 6002)->access_hash;

    PeerRecord channel{1001, 7700000001, PeerKind::channel, "psy_online", false};
    Object replies;
    run_sync([&]() -> asio::awaitable<void> {
        replies = tree_of(co_await get_replies(f.client, input_peer(channel), 11, 0, 100));
    });
    const auto& msgs = replies["messages"].as_vector();
    ASSERT_EQ(msgs.size(), 4u);
    std::set<std::string> senders;
    for (const auto& m : msgs) {
        const Object& mo = m.as_object();
        EXPECT_EQ(mo["peer_id"].as_object()["channel_id"].as_long(), 1002)
            << "comments live in the linked group";
        EXPECT_EQ(mo["reply_to"].as_object()["reply_to_msg_id"].as_int(), 11);
        senders.insert(mo["from_id"].as_object().name());
    }
    EXPECT_EQ(senders, (std::set<std::string>{"peerUser", "peerChannel"}));
    bool saw_min = false;
    for (const auto& u : replies["users"].as_vector()) {
        if (u.as_object()["id"].as_long() == 6002) saw_min = u.as_object().has("min");
    }
    EXPECT_TRUE(saw_min);
    auto after = f.client.peers().find_peer(PeerKind::user, 6002);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->access_hash, full_hash) << "a min user must not replace the full one";
    EXPECT_TRUE(f.client.peers().find_peer(PeerKind::bot, 6003)) << "bots are told apart from people";

    // Newest first, paging backwards by offset_id.
    run_sync([&]() -> asio::awaitable<void> {
        replies = tree_of(
            co_await get_replies(f.client, input_peer(channel), 11, msgs[1].as_object()["id"].as_int(), 100));
    });
    EXPECT_EQ(replies["messages"].as_vector().size(), 2u);
}

TEST(ClientReads, HistoryAndHashtagSearchPageThroughEverything) {
    Fixture f;
    PeerRecord channel{1001, 7700000001, PeerKind::channel, "psy_online", false};
    std::vector<int> ids;
    int offset = 0;
    for (int page = 0; page < 5; ++page) {
        Object h;
        run_sync([&]() -> asio::awaitable<void> {
            h = tree_of(co_await get_history(f.client, input_peer(channel), offset, 3));
        });
        EXPECT_EQ(h.name(), "messages.channelMessages");
        EXPECT_EQ(h["count"].as_int(), 4);
        if (h["messages"].as_vector().empty()) break;
        for (const auto& m : h["messages"].as_vector()) ids.push_back(m.as_object()["id"].as_int());
        offset = ids.back();
    }
    EXPECT_EQ(ids, (std::vector<int>{13, 12, 11, 10}));

    // Posts with the tag: psy_online 13 and 10, coach_anna 5; pages of one.
    std::vector<std::pair<std::int64_t, int>> posts;
    Object offset_peer;
    int offset_id = 0;
    for (int page = 0; page < 6; ++page) {
        Object r;
        run_sync([&]() -> asio::awaitable<void> {
            r = tree_of(
                co_await search_posts_by_hashtag(f.client, "#психология", 0, offset_peer, offset_id, 1));
        });
        const auto& msgs = r["messages"].as_vector();
        if (msgs.empty()) break;
        const Object& m = msgs.back().as_object();
        std::int64_t ch = m["peer_id"].as_object()["channel_id"].as_long();
        posts.push_back({ch, m["id"].as_int()});
        ASSERT_EQ(r["chats"].as_vector().size(), 1u);
        const Object& c = r["chats"].as_vector()[0].as_object();
        EXPECT_TRUE(c.has("access_hash"));
        offset_peer = input_peer(*peer_from_object(c));
        offset_id = m["id"].as_int();
        if (ch == 1001) {
            ASSERT_TRUE(m.has("replies"));
            EXPECT_EQ(m["replies"].as_object()["channel_id"].as_long(), 1002);
        }
    }
    EXPECT_EQ(posts, (std::vector<std::pair<std::int64_t, int>>{{1001, 13}, {1003, 5}, {1001, 10}}));
}

TEST(ClientReads, SelfIsTheSignedInUser) {
    Fixture f;
    Object me;
    run_sync([&]() -> asio::awaitable<void> { me = co_await get_self(f.client); });
    EXPECT_EQ(me["id"].as_long(), 5001);
    EXPECT_TRUE(me["self"].as_bool());
    DirectCaller anonymous(f.api, 2, std::nullopt);
    EXPECT_EQ(rpc_error_of([&]() -> asio::awaitable<void> { (void)co_await get_self(anonymous); }),
              "AUTH_KEY_UNREGISTERED");
}

TEST(ClientReads, LookupSkipsUsernameResolutionForChannelsTheCacheHolds) {
    auto resolves = [](const sandbox::FaultBoard& faults) {
        int n = 0;
        for (const auto& c : faults.calls()) n += c.method == "contacts.resolveUsername";
        return n;
    };
    Fixture f;
    ChatInfo unseen;
    run_sync([&]() -> asio::awaitable<void> { unseen = co_await lookup_chat(f.client, "@psy_online"); });
    EXPECT_EQ(resolves(f.faults), 1) << "a name the cache does not know is resolved";

    Fixture g;
    run_sync([&]() -> asio::awaitable<void> { (void)co_await search_contacts(g.client, "психолог", 10); });
    g.faults.clear_calls();
    ChatInfo seen;
    run_sync([&]() -> asio::awaitable<void> { seen = co_await lookup_chat(g.client, "@PSY_online"); });
    EXPECT_EQ(resolves(g.faults), 0);
    EXPECT_EQ(g.client.calls(), 3) << "search, full channel, pinned message";
    EXPECT_EQ(seen.id, unseen.id);
    EXPECT_EQ(seen.access_hash, unseen.access_hash);
    EXPECT_EQ(seen.title, unseen.title);
    EXPECT_EQ(seen.username, unseen.username);
    EXPECT_EQ(seen.members, unseen.members);
    EXPECT_EQ(seen.about, unseen.about);
    EXPECT_EQ(seen.pinned_text, unseen.pinned_text);
}

// Issue #24: a wait or a time-out on the pinned post threw away the
// description; it is handed back beside what was read.
TEST(ClientReads, ARefusedPinnedPostCostsOnlyItsText) {
    struct Case {
        const char* name;
        base::Json fault;
        bool failure_handed_back;
    };
    const Case cases[] = {
        {"MSG_ID_INVALID", {{"error", "MSG_ID_INVALID"}}, false},
        {"CHANNEL_PRIVATE", {{"error", "CHANNEL_PRIVATE"}}, false},
        {"FLOOD_WAIT_5", {{"error", "FLOOD_WAIT_5"}}, true},
        {"no answer", {{"action", "no_answer"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto fault = c.fault;
        fault["method"] = "channels.getMessages";
        f.faults.add(sandbox::fault_from_json(fault));
        ChatInfo info;
        EXPECT_EQ(rpc_error_of([&]() -> asio::awaitable<void> {
                      info = co_await lookup_chat(f.client, "@psy_online");
                  }),
                  "ok");
        EXPECT_EQ(info.about, "Консультации психолога. Запись: @anna_psy_admin");
        EXPECT_EQ(info.pinned_msg_id, 12);
        EXPECT_EQ(info.pinned_text, "");
        EXPECT_EQ(static_cast<bool>(info.pinned_failure), c.failure_handed_back);
    }
}
