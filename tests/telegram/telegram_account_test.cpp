#include "telegram/telegram_account.h"
#include "app/event_records.h"
#include "base/file_modes.h"
#include "base/process_env.h"

#include "support/account_dirs.h"
#include "telegram/session_files.h"

#include <atomic>
#include <stdexcept>

namespace fs = std::filesystem;
using telegram::testing::AccountDirs;

namespace {

TEST(PhoneNormalisation, Table) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"8 (912) 345-67-89", "+79123456789"},
        {"9123456789", "+79123456789"},
        {"79123456789", "+79123456789"},
        {"+44 20 7946 0958", "+442079460958"},
        {"12345", "+12345"},
        {"  +7 912 345 67 89 ", "+79123456789"},
        {"89123456789012", "+89123456789012"},
        {"телефон", ""},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(telegram::_normalize_phone(c.in), c.out);
    }
}

class Account : public AccountDirs {
  protected:
    void SetUp() override {
        AccountDirs::SetUp();
        telegram::clear_connection_check_cache();
    }
    void save(const char* id, const char* hash, const char* phone) {
        telegram::save_telegram_settings({id, hash, phone}, where_);
    }
    void sign_in_primary() { write_session(where_.data_dir / "session_account_1.session", 1001); }
};

TEST_F(Account, SettingsStatusFollowsCredentialsAndSession) {
    auto s = telegram::telegram_settings(false, where_);
    EXPECT_EQ(s.status, "missing");
    EXPECT_EQ(s.statusLabel, "Нужно подключить");
    EXPECT_FALSE(s.credentialsReady);
    EXPECT_FALSE(s.sessionFileExists);

    // A valid session alone is not enough.
    sign_in_primary();
    EXPECT_EQ(telegram::telegram_settings(false, where_).status, "missing");
    fs::remove(where_.data_dir / "session_account_1.session");

    save("12345", "0123456789abcdef", "8 (912) 345-67-89");
    s = telegram::telegram_settings(false, where_);
    EXPECT_EQ(s.status, "needs_auth");
    EXPECT_EQ(s.message, "API-данные сохранены. Откройте авторизацию и введите код из Telegram.");
    EXPECT_TRUE(s.credentialsReady && s.canAuthorize);

    write_session(where_.working_dir / "session_account_1.session", std::nullopt);
    s = telegram::telegram_settings(false, where_);
    EXPECT_EQ(s.status, "needs_auth");
    EXPECT_TRUE(s.sessionFileExists);
    EXPECT_FALSE(s.sessionValid);

    sign_in_primary();
    s = telegram::telegram_settings(false, where_);
    EXPECT_EQ(s.status, "connected");
    EXPECT_EQ(s.statusLabel, "Telegram подключен");

    auto j = s.to_json();
    EXPECT_EQ(
        j.dump(),
        R"({"index":1,"apiId":"12345","apiHashSet":true,"apiHashPreview":"•••• cdef","phone":"+79123456789",)"
        R"("sessionName":"session_account_1","status":"connected","statusLabel":"Telegram подключен",)"
        R"("message":"Сессия для чтения готова. Можно запускать поиск.","credentialsReady":true,)"
        R"("sessionFileExists":true,"sessionValid":true,"canAuthorize":true})");
}

TEST_F(Account, SavingWritesTheChosenFileOwnerOnlyAndKeepsAnUntypedHash) {
    write_file(where_.working_dir / ".env", "OTHER=1\n");
    save(" 12345 ", "abcdefgh1234", "9123456789");
    const fs::path env = where_.working_dir / ".env";
    EXPECT_EQ(
        read_file(env),
        "OTHER=1\nACCOUNT_1_API_ID=12345\nACCOUNT_1_API_HASH=abcdefgh1234\nACCOUNT_1_PHONE=+79123456789\n");
    EXPECT_TRUE(base::is_owner_only(env));

    // The settings page sends an empty hash when it was not retyped.
    telegram::testing::clear_account_environment();
    auto s = telegram::save_telegram_settings({"999", "", ""}, where_);
    EXPECT_EQ(s.apiId, "999");
    EXPECT_TRUE(s.apiHashSet);
    EXPECT_EQ(s.apiHashPreview, "•••• 1234");
    EXPECT_EQ(s.phone, "+79123456789");
    EXPECT_STREQ(std::getenv("ACCOUNT_1_API_ID"), "999");
}

TEST_F(Account, ConnectionCheckCachesOnlyTheLiveResult) {
    std::atomic<int> calls{0};
    telegram::LiveCheckRequest seen;
    auto failing = [&](const telegram::LiveCheckRequest& r) -> telegram::ConnectionCheck {
        ++calls;
        seen = r;
        throw std::runtime_error("AUTH_KEY_UNREGISTERED");
    };
    auto working = [&](const telegram::LiveCheckRequest&) {
        ++calls;
        return telegram::ConnectionCheck{true, "connected", "Telegram подключен", "Сессия работает."};
    };

    auto c = telegram::validate_telegram_connection(false, where_, failing);
    EXPECT_EQ(c.status, "missing");
    EXPECT_EQ(c.message, "Укажите API ID, API Hash и номер телефона.");
    save("12345", "hash-hash", "+79123456789");
    c = telegram::validate_telegram_connection(false, where_, failing);
    EXPECT_EQ(c.status, "needs_auth");
    EXPECT_EQ(c.statusLabel, "Нужна авторизация Telegram");
    EXPECT_EQ(calls, 0);

    write_session(where_.working_dir / "session_account_1.session", 77);
    c = telegram::validate_telegram_connection(false, where_, failing);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.status, "error");
    EXPECT_EQ(c.statusLabel, "Telegram требует проверки");
    EXPECT_EQ(c.message, "Сессия Telegram слетела. Авторизуйтесь заново.");
    EXPECT_EQ(seen.working_dir, where_.working_dir);
    EXPECT_EQ(seen.api_hash, "hash-hash");
    EXPECT_EQ(seen.phone, "+79123456789");

    // Without force the cached failure stands; force asks again.
    EXPECT_EQ(telegram::validate_telegram_connection(false, where_, working).status, "error");
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(telegram::validate_telegram_connection(true, where_, working).ok);
    EXPECT_EQ(calls, 2);

    auto s = telegram::telegram_settings(true, where_);
    ASSERT_TRUE(s.connection.has_value());
    EXPECT_TRUE(s.connection->ok);
    EXPECT_EQ(s.to_json()["connectionStatus"], "connected");

    // Credentials removed: answered at once, whatever was cached.
    telegram::testing::clear_account_environment();
    fs::remove(where_.data_dir / ".env");
    EXPECT_EQ(telegram::validate_telegram_connection(false, where_, working).status, "missing");
    EXPECT_FALSE(telegram::telegram_settings(true, where_).connection.has_value());
    EXPECT_EQ(calls, 2);

    // A save clears the cache.
    save("12345", "hash-hash", "+79123456789");
    EXPECT_TRUE(telegram::validate_telegram_connection(false, where_, working).ok);
    EXPECT_EQ(calls, 3);
    save("12345", "", "");
    EXPECT_EQ(telegram::validate_telegram_connection(false, where_, failing).status, "error");
    EXPECT_EQ(calls, 4);
}

TEST_F(Account, ReadinessItem) {
    auto item = telegram::telegram_readiness_item(where_);
    EXPECT_EQ(
        to_json(item).dump(),
        R"({"name":"Telegram","ok":false,"required":true,"text":"Подключите Telegram-аккаунт в настройках"})");
    save("1", "h", "+1234");
    EXPECT_EQ(telegram::telegram_readiness_item(where_).text, "Нужно авторизовать Telegram-сессию");
    sign_in_primary();
    item = telegram::telegram_readiness_item(where_);
    EXPECT_TRUE(item.ok);
    EXPECT_EQ(item.text, "Сессия для чтения подключена");
}

TEST_F(Account, CountsSkipGapsWhileARunStopsAtTheFirstGap) {
    write_file(where_.data_dir / ".env",
               "ACCOUNT_1_API_ID=11\nACCOUNT_1_API_HASH=h1\nACCOUNT_1_PHONE=+111111\n"
               "ACCOUNT_3_API_ID=33\nACCOUNT_3_API_HASH=h3\nACCOUNT_3_PHONE=+333333\n"
               "ACCOUNT_4_API_ID=44\n");
    write_session(where_.project_root / "session_account_3.session", 3);
    write_session(where_.data_dir / "session_account_4.session", 4);
    EXPECT_EQ(telegram::count_configured_accounts(where_), 2);
    EXPECT_EQ(telegram::count_valid_sessions(where_), 2);

    auto accounts = telegram::load_accounts_from_env(where_);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].api_id, 11);
    EXPECT_EQ(accounts[0].phone, "+111111");
    EXPECT_EQ(accounts[0].session_name, "session_account_1");
}

TEST_F(Account, LegacyFormsAndTheFallbackSession) {
    write_file(where_.project_root / ".env", "TELEGRAM_API_ID=5\nTELEGRAM_API_HASH=h\n");
    EXPECT_EQ(telegram::count_configured_accounts(where_), 1)
        << "the legacy phone is not required for the count";
    EXPECT_TRUE(telegram::load_accounts_from_env(where_).empty());

    write_file(where_.data_dir / ".env", "TELEGRAM_PHONE=8 912 345 67 89\n");
    write_session(where_.working_dir / "korvana_session.session", 9);
    EXPECT_EQ(telegram::count_valid_sessions(where_), 1);
    auto accounts = telegram::load_accounts_from_env(where_);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].session_name, "korvana_session");
    EXPECT_EQ(accounts[0].phone, "8 912 345 67 89") << "kept as stored";

    // Account 1 without its own session reads through korvana_session.
    write_file(where_.data_dir / ".env", "ACCOUNT_1_API_ID=7\nACCOUNT_1_API_HASH=x\nACCOUNT_1_PHONE=+7\n");
    accounts = telegram::load_accounts_from_env(where_);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].api_id, 7);
    EXPECT_EQ(accounts[0].session_name, "korvana_session");
    write_file(where_.project_root / "session_account_1.session", "");
    EXPECT_EQ(telegram::load_accounts_from_env(where_)[0].session_name, "session_account_1");
}

TEST_F(Account, ProcessVariablesWinOverTheRootFileButNotTheDataFile) {
    base::set_process_env("ACCOUNT_1_API_ID", "100");
    base::set_process_env("ACCOUNT_1_API_HASH", "from-process");
    base::set_process_env("ACCOUNT_1_PHONE", "+100");
    write_file(where_.project_root / ".env", "ACCOUNT_1_API_HASH=from-root\n");
    write_file(where_.data_dir / ".env", "ACCOUNT_1_API_ID=200\n");
    auto accounts = telegram::load_accounts_from_env(where_);
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].api_id, 200);
    EXPECT_EQ(accounts[0].api_hash, "from-process");
}

TEST_F(Account, NonNumericApiIdFailsTheLoad) {
    write_file(where_.data_dir / ".env", "ACCOUNT_1_API_ID=12a\nACCOUNT_1_API_HASH=x\nACCOUNT_1_PHONE=+7\n");
    EXPECT_THROW(telegram::load_accounts_from_env(where_), std::invalid_argument);
}

}  // namespace
