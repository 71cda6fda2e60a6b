#include "telegram/console_sign_in.h"
#include "base/process_env.h"

#include "support/account_dirs.h"
#include "support/fake_telegram.h"
#include "telegram/authorization_launch.h"
#include "telegram/session_files.h"
#include "telegram/telegram_account.h"

#include <cstdlib>
#include <sstream>

namespace fs = std::filesystem;
using telegram::testing::AccountDirs;
using telegram::testing::FakeTelegram;
using telegram::testing::FakeUser;

namespace {

class ConsoleSignIn : public AccountDirs {
  protected:
    void SetUp() override {
        AccountDirs::SetUp();
        FakeUser u;
        u.id = 77;
        u.phone = "+79123456789";
        u.first_name = "Иван";
        u.password = "tajna";
        tg_.users.push_back(u);
        // An old, signed-out session in the data directory would shadow the
        // new one in the application root; the helper must clear it.
        write_session(where_.data_dir / "session_account_1.session", std::nullopt);
        // The fake finds users by exact string, so the sign-in works only if "8 912 345-67-89" has
        // become "+79123456789" by the time the code is requested.
        target_ = {"12345", "hash", "8 912 345-67-89", "session_account_1", where_.project_root, where_};
    }
    // Each call starts again at the first secret, and running out of secrets reads as end of input
    // at the password prompt. out_ keeps the text of earlier calls.
    int run(const std::string& input, std::vector<std::string> secrets) {
        std::istringstream in(input);
        return telegram::run_console_sign_in(
            target_, in, out_,
            [secrets, i = std::size_t{0}](const std::string&) mutable -> std::optional<std::string> {
                if (i >= secrets.size()) return std::nullopt;
                return secrets[i++];
            },
            tg_.factory());
    }
    FakeTelegram tg_;
    telegram::SignInTarget target_;
    std::ostringstream out_;
};

TEST_F(ConsoleSignIn, WrongCodeThenResendThenCodeAndPasswordLeaveASignedInSession) {
    // "000" is refused, "повтор" asks for another code, and the third line is accepted although it
    // contains a space. The first password then fails its check and the second one matches.
    EXPECT_EQ(run("000\nповтор\n12 345\n", {"wrong", "tajna"}), 0) << out_.str();
    std::string text = out_.str();
    EXPECT_NE(text.find("Неверный код из Telegram"), std::string::npos);
    EXPECT_NE(text.find("Повторный код запрошен"), std::string::npos);
    EXPECT_NE(text.find("Неверный пароль двухфакторной защиты."), std::string::npos);
    EXPECT_NE(text.find("Telegram подключен: Иван"), std::string::npos);
    EXPECT_FALSE(fs::exists(where_.data_dir / "session_account_1.session"));
    EXPECT_TRUE(telegram::probe_session_file(where_.project_root / "session_account_1.session"));

    // What the settings page then reports.
    write_file(where_.data_dir / ".env",
               "ACCOUNT_1_API_ID=12345\nACCOUNT_1_API_HASH=hash\nACCOUNT_1_PHONE=+79123456789\n");
    EXPECT_EQ(telegram::telegram_settings(false, where_).status, "connected");
}

TEST_F(ConsoleSignIn, EndOfInputOrAFailedRequestEndsWithOne) {
    EXPECT_EQ(run("", {}), 1);
    // The planted error is used up by the next auth.sendCode, so it does not carry over into the
    // run after it.
    tg_.fail_once.emplace("auth.sendCode", "PHONE_NUMBER_INVALID");
    EXPECT_EQ(run("12345\n", {}), 1);
    EXPECT_NE(out_.str().find("Неверный номер телефона Telegram."), std::string::npos);
    target_.api_hash = "";
    EXPECT_EQ(run("12345\n", {}), 1);
    EXPECT_NE(out_.str().find("Сначала сохраните API ID, API Hash и номер телефона"), std::string::npos);
}

}  // namespace

namespace {

TEST(HelperCredentials, FourArgumentsOrTheSessionWithTheRestFromTheEnvironment) {
    const auto four = telegram::helper_credentials({"1", "h", "+7", "s"});
    ASSERT_TRUE(four);
    EXPECT_EQ(four->api_hash, "h");
    EXPECT_EQ(four->session, "s");

    base::set_process_env(telegram::AUTH_ENV_API_ID, "12345");
    base::set_process_env(telegram::AUTH_ENV_API_HASH, "abcdef");
    base::set_process_env(telegram::AUTH_ENV_PHONE, "+79123456789");
    const auto from_env = telegram::helper_credentials({"session_account_1"});
    ASSERT_TRUE(from_env);
    EXPECT_EQ(from_env->api_id, "12345");
    EXPECT_EQ(from_env->api_hash, "abcdef");
    EXPECT_EQ(from_env->phone, "+79123456789");
    EXPECT_EQ(from_env->session, "session_account_1");
    // Read once and gone: nothing the helper starts inherits them.
    EXPECT_EQ(std::getenv(telegram::AUTH_ENV_API_HASH), nullptr);

    base::set_process_env(telegram::AUTH_ENV_API_ID, "12345");
    EXPECT_FALSE(telegram::helper_credentials({"session_account_1"}));  // hash and phone missing
    EXPECT_EQ(std::getenv(telegram::AUTH_ENV_API_ID), nullptr);
    EXPECT_FALSE(telegram::helper_credentials({}));
    EXPECT_FALSE(telegram::helper_credentials({"1", "h", "s"}));
}

}  // namespace
