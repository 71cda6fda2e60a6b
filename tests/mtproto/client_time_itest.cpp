// Our client's clock against the loopback sandbox: a stale offset in the
// session file and a system clock that steps while a run goes on.
#include <gtest/gtest.h>
#include "base/process.h"

#include <asio/io_context.hpp>

#include <atomic>
#include <filesystem>

#include "mtproto/client.h"
#include "mtproto/reads.h"
#include "mtproto/session_file/session_file.h"
#include "sandbox_direct.h"
#include "sandbox_running.h"

using namespace mtproto;
using mtproto::tl::Object;
using sandbox_test::run_client;
using sandbox_test::RunningSandbox;
namespace fs = std::filesystem;

namespace {

constexpr const char* PHONE = "+79990000001";  // home DC 2, code 24680

ClientOptions options() {
    return sandbox_test::itest_client_options();
}

fs::path temp_dir() {
    return sandbox_test::fresh_test_dir("client_time_itest");
}

// The sandbox runs in this process on the system clock: the true offset is 0.
std::int64_t stored_offset(const fs::path& path) {
    auto s = SessionFile(path).load_session();
    return s.server_state.at(2).time_offset.value_or(-99999);
}

}  // namespace

TEST(ClientTime, StaleStoredOffsetSignsInAndReadsAtTheNextStartAndIsRewritten) {
    RunningSandbox sb(sandbox_test::test_world());
    for (std::int64_t off : {-120, 120}) {
        SCOPED_TRACE(off);
        auto dir = temp_dir();
        auto path = session_file_path(dir, "session_account_1");
        run_client([&](asio::io_context& io) -> asio::awaitable<void> {
            Client client(io.get_executor(), options(), std::make_shared<SessionFile>(path), sb.endpoints());
            co_await sandbox_test::sign_in_by_code(client);
            co_await client.stop();
        });
        {
            SessionFile file(path);
            auto s = file.load_session();
            ASSERT_TRUE(s.server_state.count(2));
            s.server_state[2].time_offset = off;
            file.save_session(s);
        }
        sb.faults().clear_calls();
        run_client([&](asio::io_context& io) -> asio::awaitable<void> {
            Client client(io.get_executor(), options(), std::make_shared<SessionFile>(path), sb.endpoints());
            Object me = co_await get_self(client);
            EXPECT_EQ(me["id"].as_long(), 5001);
            co_await client.stop();
        });
        EXPECT_EQ(sb.faults().calls().size(), 1u) << "read at once, no reconnects resending it";
        EXPECT_LE(std::abs(stored_offset(path)), 2) << "the first answer rewrote the stored guess";
        fs::remove_all(dir);
    }
}

TEST(ClientTime, ClockSteppedBackMidRunAndTheRunGoesOn) {
    RunningSandbox sb(sandbox_test::test_world());
    auto dir = temp_dir();
    auto path = session_file_path(dir, "session_account_1");
    std::atomic<std::int64_t> shift{0};
    auto o = options();
    o.wall_clock = [&shift] { return std::chrono::system_clock::now() + std::chrono::seconds(shift.load()); };
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), o, std::make_shared<SessionFile>(path), sb.endpoints());
        co_await sandbox_test::sign_in_by_code(client);
        Object me = co_await get_self(client);
        EXPECT_EQ(me["id"].as_long(), 5001);
        shift = -60;
        for (int i = 0; i < 3; ++i) {
            me = co_await get_self(client);
            EXPECT_EQ(me["id"].as_long(), 5001);
        }
        co_await client.stop();
    });
    EXPECT_NEAR(static_cast<double>(stored_offset(path)), 60.0, 2.0);
    fs::remove_all(dir);
}
