// The account code against the loopback sandbox over real sockets: code
// sign-in, the live connection check, the reader session and the console
// helper, each through the product's own client and session files.
#include "telegram/code_sign_in.h"
#include "telegram/reader_client.h"
#include "telegram/session_files.h"
#include "telegram/telegram_account.h"

#include "app/events.h"
#include "base/log.h"
#include "mtproto/client.h"
#include "mtproto/net/endpoints.h"
#include "sandbox_running.h"
#include "support/account_dirs.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using telegram::testing::AccountDirs;

namespace {

constexpr const char* ANNA = "+79161234567";

class AccountSandbox : public AccountDirs {
protected:
    static void SetUpTestSuite() {
        sandbox_ = new sandbox_test::RunningSandbox(
            sandbox::World::load_file(ZENTRIK_SOURCE_DIR "/tests/telegram/data/account_world.json"));
    }
    static void TearDownTestSuite() {
        delete sandbox_;
        sandbox_ = nullptr;
    }

    void SetUp() override {
        AccountDirs::SetUp();
        // The client finds the sandbox the way the product would: through the
        // process environment, never a .env file.
        std::string dcs;
        for (const auto& a : sandbox_->server().dc_addresses()) {
            if (!dcs.empty()) dcs += ",";
            dcs += std::to_string(a.dc_id) + "=" + a.host + ":" + std::to_string(a.port);
        }
        fs::path key = root_ / "sandbox.pem";
        write_file(key, sandbox_->server().public_key_pem());
        ::setenv(mtproto::net::DCS_ENV, dcs.c_str(), 1);
        ::setenv(mtproto::net::RSA_KEY_ENV, key.c_str(), 1);
        log_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text_);
        base::add_log_sink(log_);
        telegram::clear_connection_check_cache();
    }
    void TearDown() override {
        base::remove_log_sink(log_);
        ::unsetenv(mtproto::net::DCS_ENV);
        ::unsetenv(mtproto::net::RSA_KEY_ENV);
        AccountDirs::TearDown();
    }
    void credentials(const char* phone) {
        write_file(where_.data_dir / ".env", std::string("ACCOUNT_1_API_ID=12345\nACCOUNT_1_API_HASH=") +
                                                 "0123456789abcdef0123456789abcdef\nACCOUNT_1_PHONE=" + phone + "\n");
    }
    telegram::SignInResult sign_in(const std::string& code) {
        auto sent = telegram::request_telegram_login_code(where_);
        EXPECT_TRUE(sent.ok) << sent.message;
        return telegram::complete_telegram_authorization(sent.phoneCodeHash, code, "", {}, where_);
    }

    // The run's loop: the reader client lives and dies on one loop.
    static void on_loop(const std::function<asio::awaitable<void>()>& body) {
        asio::io_context io;
        std::exception_ptr error;
        asio::co_spawn(io, body(), [&](std::exception_ptr e) {
            error = e;
            io.stop();
        });
        io.run_for(std::chrono::seconds(120));
        if (error) std::rethrow_exception(error);
    }

    static sandbox_test::RunningSandbox* sandbox_;
    std::ostringstream log_text_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_;
};

sandbox_test::RunningSandbox* AccountSandbox::sandbox_ = nullptr;

TEST_F(AccountSandbox, CodeSignInThenTheLiveCheckConfirmsIt) {
    credentials(ANNA);
    auto sent = telegram::request_telegram_login_code(where_);
    ASSERT_TRUE(sent.ok) << sent.message;
    EXPECT_EQ(sent.delivery.type, "APP");
    EXPECT_FALSE(sent.nextDelivery.has_value());

    auto wrong = telegram::complete_telegram_authorization(sent.phoneCodeHash, "00000", "", {}, where_);
    EXPECT_EQ(wrong.message, "Неверный код из Telegram. Проверьте код и попробуйте еще раз.");

    auto done = telegram::complete_telegram_authorization(sent.phoneCodeHash, "246 80", "", {}, where_);
    ASSERT_TRUE(done.ok) << done.message;
    EXPECT_EQ(done.message, "Telegram подключен: Анна Ридер (@anna_reader)");
    EXPECT_EQ(telegram::telegram_settings(false, where_).status, "connected");

    auto check = telegram::validate_telegram_connection(true, where_);
    EXPECT_TRUE(check.ok) << check.message;
    EXPECT_EQ(check.status, "connected");
    EXPECT_EQ(check.message, "Сессия работает. Можно запускать поиск.");
    EXPECT_EQ(log_text_.str().find("0123456789abcdef0123456789abcdef"), std::string::npos);
}

TEST_F(AccountSandbox, AccountOnAnotherDcAndAnUnknownNumber) {
    credentials("+79161234568");
    auto done = sign_in("13579");
    EXPECT_TRUE(done.ok) << done.message;
    EXPECT_TRUE(telegram::is_session_valid(telegram::PRIMARY_SESSION, where_));

    credentials("+79160000000");
    auto sent = telegram::request_telegram_login_code(where_);
    ASSERT_TRUE(sent.ok) << sent.message;
    auto r = telegram::complete_telegram_authorization(sent.phoneCodeHash, "12345", "", {}, where_);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Telegram вернул запрос регистрации вместо входа в существующий аккаунт.");
    EXPECT_EQ(telegram::telegram_settings(false, where_).status, "needs_auth");
}

TEST_F(AccountSandbox, ReaderSessionStartsFromTheWorkingDirectoryAndStops) {
    // Signed in by the console helper's route: the session is made in the
    // working directory, not the data directory.
    telegram::SignInTarget target{"12345", "0123456789abcdef0123456789abcdef", ANNA, "session_account_1",
                                  where_.working_dir, where_};
    auto sent = telegram::request_login_code(target);
    ASSERT_TRUE(sent.ok) << sent.message;
    ASSERT_TRUE(telegram::confirm_login_code(target, sent.phoneCodeHash, "24680").ok);
    ASSERT_TRUE(fs::exists(where_.working_dir / "session_account_1.session"));

    credentials(ANNA);
    auto accounts = telegram::load_accounts_from_env(where_);
    ASSERT_EQ(accounts.size(), 1u);
    auto events_before = app::events().history().size();
    bool started = false;
    on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await telegram::start_reader_client(accounts, where_);
        started = client && client->signed_in();
        co_await telegram::stop_reader_client(client);
    });
    EXPECT_TRUE(started);
    EXPECT_NE(log_text_.str().find("Запущена техническая Telegram-сессия для чтения: +7***4567"), std::string::npos);
    EXPECT_NE(log_text_.str().find("Техническая Telegram-сессия остановлена"), std::string::npos);
    EXPECT_EQ(app::events().history().size(), events_before);
}

TEST_F(AccountSandbox, ReaderSkipsUnsignedSessionsAndReportsOnesThatFailToStart) {
    // Account 1: no session at all. Account 2: signed in, but Telegram
    // refuses the key when the reader starts.
    telegram::SignInTarget oleg{"12345", "0123456789abcdef0123456789abcdef", "+79161234568", "session_account_2",
                                where_.data_dir, where_};
    auto sent = telegram::request_login_code(oleg);
    ASSERT_TRUE(sent.ok) << sent.message;
    ASSERT_TRUE(telegram::confirm_login_code(oleg, sent.phoneCodeHash, "13579").ok);
    sandbox::Fault refuse;
    refuse.method = "users.getUsers";
    refuse.error_name = "AUTH_KEY_UNREGISTERED";
    refuse.error_code = 401;
    sandbox_->faults().add(refuse);
    std::vector<telegram::Account> accounts{
        {12345, "0123456789abcdef0123456789abcdef", ANNA, "session_account_1"},
        {12345, "0123456789abcdef0123456789abcdef", "+79161234568", "session_account_2"},
    };
    auto history_before = app::events().history();
    bool started = true;
    on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await telegram::start_reader_client(accounts, where_);
        started = client != nullptr;
    });
    EXPECT_FALSE(started);
    std::string log = log_text_.str();
    EXPECT_NE(log.find("Пропущена сессия +7***4567 — нет авторизации."), std::string::npos);
    EXPECT_NE(log.find("Не удалось запустить Telegram-сессию для чтения +7***4568: "), std::string::npos);
    EXPECT_NE(log.find("Нет активной read-only Telegram-сессии для парсинга."), std::string::npos);
    auto history = app::events().history();
    ASSERT_EQ(history.size(), history_before.size() + 1);
    EXPECT_EQ(history.back().stage, "Подключение");
    EXPECT_EQ(history.back().level, "warning");
    EXPECT_EQ(history.back().message.rfind("Telegram-сессия не запустилась: ", 0), 0u);
}

TEST_F(AccountSandbox, ConsoleHelperLeavesASessionTheSettingsReportConnected) {
    credentials(ANNA);
    fs::path helper = fs::path(ZENTRIK_BIN_DIR) / "_auth_single";
    ASSERT_TRUE(fs::exists(helper));
    // The helper runs in the application root, as the settings page starts it.
    std::string cmd = "cd '" + where_.project_root.string() + "' && KORVANA_DATA_DIR='" + where_.data_dir.string() +
                      "' '" + helper.string() + "' 12345 0123456789abcdef0123456789abcdef '8 916 123-45-67' " +
                      "session_account_1 > out.txt 2>&1";
    FILE* p = ::popen(cmd.c_str(), "w");
    ASSERT_NE(p, nullptr);
    std::fputs("24680\n\n", p);
    int rc = ::pclose(p);
    std::string out = read_file(where_.project_root / "out.txt");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Telegram подключен: Анна Ридер"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(where_.project_root / "session_account_1.session"));
    EXPECT_EQ(telegram::telegram_settings(false, where_).status, "connected");

    auto accounts = telegram::load_accounts_from_env(where_);
    bool started = false;
    on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await telegram::start_reader_client(accounts, where_);
        started = client != nullptr;
        co_await telegram::stop_reader_client(client);
    });
    EXPECT_TRUE(started);
}

}  // namespace
