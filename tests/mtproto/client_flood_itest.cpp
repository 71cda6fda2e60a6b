// The client's memory of Telegram's flood waits, against the sandbox on
// virtual time: what one process learnt holds the next one back, short waits
// slow their method down and raise the early warning, and the day's username
// resolutions are counted per account.
#include "base/process.h"
#include "control.h"
#include "mtproto/client.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <unistd.h>

#include <filesystem>

#include "base/async.h"
#include "base/pacer.h"
#include "mtproto/errors.h"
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
constexpr const char* API_HASH = "0123456789abcdef0123456789abcdef";

ClientOptions options() {
    return sandbox_test::itest_client_options();
}

// The FLOOD_WAIT seconds a call failed with; nothing when it went through.
asio::awaitable<std::optional<int>> search_wait(Client& client) {
    try {
        (void)co_await search_contacts(client, "психолог", 5);
    } catch (const RpcError& e) {
        if (e.base_name() == "FLOOD_WAIT") co_return e.wait_seconds().value_or(0);
        throw;
    }
    co_return std::nullopt;
}

class ClientFlood : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ =
            fs::temp_directory_path() / ("client_flood_" + std::to_string(base::current_process_id()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        old_pacer_ = base::current_pacer();
        pacer_ = std::make_shared<base::VirtualPacer>();
        base::set_pacer(pacer_);
    }
    void TearDown() override {
        base::set_pacer(old_pacer_);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::size_t sent(const std::string& method) {
        std::size_t n = 0;
        for (const auto& c : sandbox_.faults().calls()) n += c.method == method ? 1 : 0;
        return n;
    }
    void fault(const std::string& method, const std::string& error, int times = 1) {
        sandbox_.faults().add(sandbox::fault_from_json(
            {{"method", method}, {"action", "error"}, {"error", error}, {"times", times}}));
    }
    std::shared_ptr<SessionStore> session_file() const {
        return std::make_shared<SessionFile>(session_file_path(dir_, "session_account_1"));
    }

    fs::path dir_;
    std::shared_ptr<base::Pacer> old_pacer_;
    std::shared_ptr<base::VirtualPacer> pacer_;
    RunningSandbox sandbox_{sandbox_test::test_world()};
};

TEST_F(ClientFlood, AWaitStoredByOneProcessHoldsTheMethodOffInTheNext) {
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client first(io.get_executor(), options(), session_file(), sandbox_.endpoints());
        co_await sandbox_test::sign_in_by_code(first);
        fault("contacts.search", "FLOOD_WAIT_300");
        EXPECT_EQ(co_await search_wait(first), 300);
        co_await first.stop();
    });
    ASSERT_EQ(sent("contacts.search"), 1u);

    // The next process: a new client on the same session file, a minute on.
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        co_await base::pacer_sleep(base::Seconds(60));
        Client next(io.get_executor(), options(), session_file(), sandbox_.endpoints());
        EXPECT_EQ(co_await search_wait(next), 240) << "what is left of the wait, without asking";
        (void)co_await get_self(next);  // other methods are not held back
        co_await base::pacer_sleep(base::Seconds(240));
        EXPECT_EQ(co_await search_wait(next), std::nullopt) << "sent once the wait has run out";
        co_await next.stop();
    });
    EXPECT_EQ(sent("contacts.search"), 2u);
    EXPECT_EQ(sent("users.getUsers"), 1u);
}

TEST_F(ClientFlood, ThreeShortWaitsSlowTheMethodDownAndWarn) {
    std::vector<FloodNotice> notices;
    std::vector<double> pauses_before_search;
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(), std::make_shared<MemorySessionStore>(),
                      sandbox_.endpoints());
        client.on_flood([&](const FloodNotice& n) { notices.push_back(n); });
        co_await sandbox_test::sign_in_by_code(client);
        fault("contacts.search", "FLOOD_WAIT_3", 3);
        for (int i = 0; i < 4; ++i) {
            const std::size_t before = pacer_->waits().size();
            auto wait = co_await search_wait(client);
            const auto waits = pacer_->waits();
            pauses_before_search.push_back(waits.size() > before ? waits[before].count() : 0.0);
            if (wait) co_await base::pacer_sleep(base::Seconds(*wait + 5));
        }
        co_await client.stop();
    });
    ASSERT_EQ(notices.size(), 3u);
    struct Row {
        bool warning;
        double pause;
    };
    const Row expected[] = {{false, 2.0}, {false, 4.0}, {true, 8.0}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(notices[i].method, "contacts.search");
        EXPECT_EQ(notices[i].wait, std::chrono::seconds(3));
        EXPECT_EQ(notices[i].early_warning, expected[i].warning);
        EXPECT_DOUBLE_EQ(notices[i].pause, expected[i].pause);
    }
    EXPECT_EQ(pauses_before_search, (std::vector<double>{0.0, 2.0, 4.0, 8.0}));
    EXPECT_EQ(sent("contacts.search"), 4u) << "no call repeated behind the caller's back";
}

TEST_F(ClientFlood, ResolutionsAreCountedPerDayAndKept) {
    run_client([&](asio::io_context& io) -> asio::awaitable<void> {
        Client client(io.get_executor(), options(), session_file(), sandbox_.endpoints());
        co_await sandbox_test::sign_in_by_code(client);
        for (const char* name : {"psy_online", "no_such_name_here"}) {
            try {
                (void)co_await resolve_username(client, name);
            } catch (const RpcError&) {
            }
        }
        co_await client.stop();
    });
    const AccountLimits kept = session_file()->load_limits();
    const std::string today = local_day(
        std::chrono::duration_cast<std::chrono::seconds>(base::pacer().now().time_since_epoch()).count());
    EXPECT_EQ(kept.resolutions_on(today), 2) << "an unknown name costs a resolution too";
    EXPECT_EQ(kept.resolutions_on("1999-01-01"), 0);
}

}  // namespace
