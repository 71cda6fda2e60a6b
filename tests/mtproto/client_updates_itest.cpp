// A client's updates machinery against the sandbox, through our own client
// and TL layer: messages pushed live carry their pts, and after
// updatesTooLong updates.getState / updates.getDifference catch up.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "mtproto/client.h"
#include "mtproto/errors.h"
#include "mtproto/reads.h"
#include "mtproto/tl/codec.h"
#include "sandbox_direct.h"
#include "sandbox_running.h"

using namespace mtproto;
using mtproto::tl::Object;
using sandbox_test::run_client;
using sandbox_test::RunningSandbox;

namespace {

constexpr const char* PHONE = "+79990000001";  // user 5001, home DC 2
constexpr std::int64_t ME = 5001;
constexpr std::int64_t FRIEND = 6001;

ClientOptions options() {
    return sandbox_test::itest_client_options();
}

// NB: built outside the coroutines; GCC 12 miscompiles braced lists inside one.
Object get_difference(std::int32_t pts, std::int32_t date, std::optional<std::int32_t> total_limit = {}) {
    Object q = tl::make("updates.getDifference", {{"pts", pts}, {"date", date}, {"qts", 0}});
    if (total_limit) q.set("pts_total_limit", *total_limit);
    return q;
}

std::vector<std::string> texts(const std::string& prefix, int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// What the client knows of the account's updates, as an updates machine
// keeps it.
struct Local {
    std::int32_t pts = 0;
    std::int32_t date = 0;
    std::vector<std::string> messages;
    int too_long = 0;
    int differences = 0;
};

}  // namespace

TEST(ClientUpdates, AfterUpdatesTooLongGetDifferenceCatchesUp) {
    RunningSandbox sb(sandbox_test::test_world());
    Local local;
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(), std::make_shared<MemorySessionStore>(), sb.endpoints());
        client.on_update([&](const Object& u) {
            if (u.name() == "updatesTooLong") {
                ++local.too_long;
                return;
            }
            if (u.name() != "updates") return;
            for (const auto& v : u["updates"].as_vector()) {
                const Object& one = v.as_object();
                if (one.name() != "updateNewMessage") continue;
                // Applied only when it follows what we have, as pts demands.
                if (one["pts"].as_int() != local.pts + one["pts_count"].as_int()) continue;
                local.pts = one["pts"].as_int();
                local.messages.push_back(one["message"].as_object()["message"].as_string());
            }
        });
        co_await sandbox_test::sign_in_by_code(client);
        Object state = (co_await client.invoke(tl::make("updates.getState"))).as_object();
        local.pts = state["pts"].as_int();
        local.date = state["date"].as_int();
        EXPECT_EQ(state["qts"].as_int(), 0);

        asio::steady_timer t(io);
        auto wait_for = [&](auto done) -> asio::awaitable<void> {
            for (int i = 0; i < 200 && !done(); ++i) {
                t.expires_after(std::chrono::milliseconds(10));
                co_await t.async_wait(asio::use_awaitable);
            }
        };
        // Live: the messages come pushed with their pts.
        EXPECT_EQ(sb.server().deliver_messages(ME, FRIEND, texts("live ", 3), false), 1u);
        co_await wait_for([&] { return local.messages.size() == 3; });
        EXPECT_EQ(local.messages.size(), 3u);

        // Too many: only updatesTooLong comes; the difference brings them.
        EXPECT_EQ(sb.server().deliver_messages(ME, FRIEND, texts("missed ", 150), true), 1u);
        co_await wait_for([&] { return local.too_long == 1; });
        EXPECT_EQ(local.too_long, 1);
        EXPECT_EQ(local.messages.size(), 3u) << "nothing of them arrived pushed";
        for (;;) {
            Object d = (co_await client.invoke(get_difference(local.pts, local.date))).as_object();
            ++local.differences;
            if (d.name() == "updates.differenceEmpty") break;
            if (d.name() != "updates.difference" && d.name() != "updates.differenceSlice") {
                ADD_FAILURE() << d.name();
                break;
            }
            for (const auto& m : d["new_messages"].as_vector())
                local.messages.push_back(m.as_object()["message"].as_string());
            const auto& users = d["users"].as_vector();
            EXPECT_TRUE(users.size() == 1 && users[0].as_object()["id"].as_long() == FRIEND)
                << "the sender comes along";
            const bool slice = d.name() == "updates.differenceSlice";
            const Object& next = d[slice ? "intermediate_state" : "state"].as_object();
            local.pts = next["pts"].as_int();
            local.date = next["date"].as_int();
            if (!slice) break;
        }
        Object current = (co_await client.invoke(tl::make("updates.getState"))).as_object();
        EXPECT_EQ(local.pts, current["pts"].as_int());
        Object empty = (co_await client.invoke(get_difference(local.pts, local.date))).as_object();
        EXPECT_EQ(empty.name(), "updates.differenceEmpty");

        // The documented refusals: a gap beyond pts_total_limit, a pts from
        // the future.
        Object too_long =
            (co_await client.invoke(get_difference(local.pts - 100, local.date, 10))).as_object();
        EXPECT_EQ(too_long.name(), "updates.differenceTooLong");
        EXPECT_EQ(too_long["pts"].as_int(), local.pts);
        std::string refused;
        try {
            (void)co_await client.invoke(get_difference(local.pts + 5, local.date));
        } catch (const RpcError& e) {
            refused = e.name();
        }
        EXPECT_EQ(refused, "PERSISTENT_TIMESTAMP_INVALID");
        co_await client.stop();
    });
    EXPECT_EQ(local.differences, 2) << "a slice of 100, then the rest";
    std::vector<std::string> want = texts("live ", 3);
    for (auto& m : texts("missed ", 150)) want.push_back(m);
    EXPECT_EQ(local.messages, want);
}
