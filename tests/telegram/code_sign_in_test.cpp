#include "telegram/code_sign_in.h"

#include "support/account_dirs.h"
#include "support/fake_telegram.h"
#include "telegram/auth_errors.h"
#include "telegram/session_files.h"
#include "telegram/telegram_account.h"

#include "base/log.h"

#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

namespace fs = std::filesystem;
using telegram::testing::AccountDirs;
using telegram::testing::FakeTelegram;
using telegram::testing::FakeUser;

namespace {

// The account directories, the fake server and the log text are shared by the helpers below, so a
// test can change the server between two calls and the next call meets the new behaviour.
class CodeSignIn : public AccountDirs {
  protected:
    void SetUp() override {
        AccountDirs::SetUp();
        // The phone is written with a leading 8 and spaces, while the fake user has +79123456789,
        // so signing in depends on the number being normalized first.
        write_file(where_.data_dir / ".env",
                   "ACCOUNT_1_API_ID=12345\nACCOUNT_1_API_HASH=secret-hash-value\nACCOUNT_1_PHONE=8 912 345 "
                   "67 89\n");
        FakeUser anna;
        anna.id = 501;
        anna.phone = "+79123456789";
        anna.first_name = "Анна";
        anna.last_name = "Смирнова";
        anna.username = "anna";
        tg_.users.push_back(anna);
        log_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text_);
        base::add_log_sink(log_);
    }
    // The sink holds a reference to log_text_, so it is unregistered before the fixture and its
    // stream are destroyed.
    void TearDown() override {
        base::remove_log_sink(log_);
        AccountDirs::TearDown();
    }
    telegram::CodeRequestResult request() {
        return telegram::request_telegram_login_code(where_, tg_.factory());
    }
    telegram::SignInResult complete(const std::string& hash, const std::string& code,
                                    const std::string& pw = "", const telegram::PasswordCallback& cb = {}) {
        return telegram::complete_telegram_authorization(hash, code, pw, cb, where_, tg_.factory());
    }
    std::string status() { return telegram::telegram_settings(false, where_).status; }

    FakeTelegram tg_;
    std::ostringstream log_text_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_;
};

TEST_F(CodeSignIn, RequestDeletesTheOldSessionAndSignsInWithASpacedCode) {
    write_session(where_.working_dir / "session_account_1.session", 1);
    write_session(where_.data_dir / "session_account_1.session", 1);
    // Proves the old session counted as connected; otherwise needs_auth below would not show that
    // the request removed it.
    ASSERT_EQ(status(), "connected");

    auto sent = request();
    ASSERT_TRUE(sent.ok) << sent.message;
    EXPECT_FALSE(fs::exists(where_.working_dir / "session_account_1.session"));
    EXPECT_EQ(status(), "needs_auth");
    EXPECT_EQ(sent.phone, "+79123456789");
    EXPECT_EQ(sent.delivery.type, "APP");
    ASSERT_TRUE(sent.nextDelivery.has_value());
    EXPECT_EQ(sent.nextDelivery->type, "SMS");
    EXPECT_EQ(
        sent.message,
        "Код запрошен для +79123456789. Telegram выбрал доставку: приложение Telegram. Проверьте приложение "
        "Telegram на телефоне, других устройствах и чат Telegram. Повторный запрос будет доступен примерно "
        "через 60 сек. Следующий способ доставки: SMS.");
    EXPECT_NE(log_text_.str().find(
                  "Telegram code requested | phone=+7***6789 | delivery=APP | next=SMS | timeout=60"),
              std::string::npos);

    // Blanks around and inside the code must go before it is sent: " 12 345 " reaches the server
    // as "12345".
    auto done = complete(sent.phoneCodeHash, " 12 345 ");
    ASSERT_TRUE(done.ok) << done.message;
    EXPECT_EQ(tg_.codes_seen.back(), "12345");
    EXPECT_EQ(done.name, "Анна Смирнова");
    EXPECT_EQ(done.message, "Telegram подключен: Анна Смирнова (@anna)");
    EXPECT_EQ(status(), "connected");
    // Holds over the request and the completion together: a client left connected by either would
    // make the counts differ.
    EXPECT_EQ(tg_.clients_made, tg_.clients_disconnected);

    std::string log = log_text_.str();
    EXPECT_EQ(log.find("secret-hash-value"), std::string::npos);
    // Searched without its prefix, so that both the +7 and the 8 spelling would be found.
    EXPECT_EQ(log.find("9123456789"), std::string::npos);
    EXPECT_EQ(log.find("12345 "), std::string::npos);
}

TEST_F(CodeSignIn, ResendWithAndWithoutANextType) {
    auto first = request();
    ASSERT_TRUE(first.ok);
    tg_.sent_type = "auth.sentCodeTypeSms";
    tg_.next_type.reset();
    tg_.code_timeout = 0;
    auto again = telegram::resend_telegram_login_code(" " + first.phoneCodeHash + " ", where_, tg_.factory());
    ASSERT_TRUE(again.ok) << again.message;
    EXPECT_NE(again.phoneCodeHash, first.phoneCodeHash);
    EXPECT_FALSE(again.nextDelivery.has_value());
    EXPECT_EQ(again.message,
              "Повторный код запрошен для +79123456789. Telegram выбрал доставку: SMS. Проверьте SMS на этом "
              "номере.");
    EXPECT_TRUE(to_json(again)["nextDelivery"].is_null());
    EXPECT_NE(
        log_text_.str().find("Telegram code resent | phone=+7***6789 | delivery=SMS | next=- | timeout=0"),
        std::string::npos);

    // The old hash is spent: the code confirms only with the new one.
    EXPECT_EQ(complete(first.phoneCodeHash, "12345").message, "Код устарел. Получите новый код.");
    EXPECT_TRUE(complete(again.phoneCodeHash, "12345").ok);
}

// The type is the constructor name without its prefix, in upper snake case:
// auth.sentCodeTypeMissedCall gives MISSED_CALL. A name without a label of its own still gets its
// type, as SMS_WORD does, but a general label. Only an empty name gives UNKNOWN.
TEST_F(CodeSignIn, DeliveryTypesAndTheirTexts) {
    struct Case {
        const char* constructor;
        const char* type;
        const char* label;
    };
    const Case cases[] = {
        {"auth.sentCodeTypeApp", "APP", "приложение Telegram"},
        {"auth.sentCodeTypeCall", "CALL", "звонок"},
        {"auth.codeTypeFlashCall", "FLASH_CALL", "flash-звонок"},
        {"auth.sentCodeTypeMissedCall", "MISSED_CALL", "пропущенный звонок"},
        {"auth.codeTypeFragmentSms", "FRAGMENT_SMS", "Fragment SMS"},
        {"auth.sentCodeTypeEmailCode", "EMAIL_CODE", "email"},
        {"auth.sentCodeTypeFirebaseSms", "FIREBASE_SMS", "SMS"},
        {"auth.sentCodeTypeSetUpEmailRequired", "SET_UP_EMAIL_REQUIRED", "способ доставки Telegram"},
        {"auth.sentCodeTypeSmsWord", "SMS_WORD", "способ доставки Telegram"},
        {"", "UNKNOWN", "способ доставки Telegram"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.constructor);
        auto d = telegram::delivery_from_type(c.constructor);
        EXPECT_EQ(d.type, c.type);
        EXPECT_EQ(d.label, c.label);
    }
    EXPECT_EQ(telegram::delivery_from_type("auth.sentCodeTypeSmsPhrase").instruction,
              "Проверьте Telegram и доступные способы доставки кода.");
}

// The same hash and code serve the first four completions, so a missing or wrong password must not
// spend the code.
TEST_F(CodeSignIn, TwoStepPasswordThroughTheCallbackOrASecondCall) {
    tg_.users[0].password = "correct horse";
    auto sent = request();
    ASSERT_TRUE(sent.ok);

    // No password and no callback: the dialog must ask.
    auto r = complete(sent.phoneCodeHash, "12345");
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.needsPassword);
    EXPECT_EQ(r.message, "Telegram просит пароль двухфакторной защиты.");
    EXPECT_EQ(status(), "needs_auth");

    // A callback answering blanks counts as no password.
    std::vector<std::string> prompts;
    // The password argument is empty, so the callback is asked instead. The prompts are collected
    // to show that it was called exactly once and with which text.
    r = complete(sent.phoneCodeHash, "12345", "", [&](const std::string& p) {
        prompts.push_back(p);
        return std::optional<std::string>("   ");
    });
    EXPECT_TRUE(r.needsPassword);
    EXPECT_EQ(prompts, std::vector<std::string>{"Введите пароль двухфакторной защиты Telegram."});

    r = complete(sent.phoneCodeHash, "12345", "wrong");
    EXPECT_FALSE(r.ok);
    // A wrong password does not set needsPassword, which lets the caller tell a refused password
    // from one not given yet.
    EXPECT_FALSE(r.needsPassword);
    EXPECT_EQ(r.message, "Неверный пароль двухфакторной защиты.");

    // The second call of the dialog, with the password typed.
    r = complete(sent.phoneCodeHash, "12345", "correct horse");
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(status(), "connected");

    // And through the callback in one go.
    sent = request();
    r = complete(sent.phoneCodeHash, "12345", "",
                 [](const std::string&) { return std::optional<std::string>("correct horse"); });
    ASSERT_TRUE(r.ok) << r.message;
    std::string log = log_text_.str();
    // The log gives only the length of the password: "correct horse" is 7 + 1 + 5 = 13 characters.
    EXPECT_NE(log.find("Telegram code 2FA prompt returned | has_value=true | length=13"), std::string::npos);
    EXPECT_NE(log.find("Telegram code check_password succeeded | user=501"), std::string::npos);
    EXPECT_EQ(log.find("correct horse"), std::string::npos);
}

TEST_F(CodeSignIn, FailuresEndInTheirMessages) {
    struct Case {
        const char* name;
        // Changes the fake server for one row, after the code has been requested.
        std::function<void(FakeTelegram&)> arrange;
        const char* code;
        std::string message;
    };
    const std::string help = telegram::_telegram_connection_help_message();
    const Case cases[] = {
        {"wrong code", [](FakeTelegram&) {}, "11111",
         "Неверный код из Telegram. Проверьте код и попробуйте еще раз."},
        {"sign-up required", [](FakeTelegram& t) { t.users[0].registered = false; }, "12345",
         "Telegram вернул запрос регистрации вместо входа в существующий аккаунт."},
        {"flood 30 s", [](FakeTelegram& t) { t.fail_once.emplace("auth.signIn", "FLOOD_WAIT_30"); }, "12345",
         "Telegram временно ограничил вход. Попробуйте через 1 мин."},
        {"flood 125 s", [](FakeTelegram& t) { t.fail_once.emplace("auth.signIn", "FLOOD_WAIT_125"); },
         "12345", "Telegram временно ограничил вход. Попробуйте через 2 мин."},
        {"sign-in time limit", [](FakeTelegram& t) { t.time_out.insert("auth.signIn"); }, "12345", help},
        {"connect time limit", [](FakeTelegram& t) { t.time_out.insert("connect"); }, "12345", help},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the faults and users left by the previous row. SetUp then adds the user again, so
        // this has to come first.
        tg_ = FakeTelegram();
        SetUp();
        auto sent = request();
        ASSERT_TRUE(sent.ok);
        // Arranged after the request so that the fault hits the completion. Set earlier, the
        // connect time limit would already stop the code request.
        c.arrange(tg_);
        auto r = complete(sent.phoneCodeHash, c.code);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(status(), "needs_auth");
        EXPECT_EQ(tg_.clients_made, tg_.clients_disconnected);
        TearDown();
    }
    // The last row ended with TearDown, so the fixture is set up once more for the TearDown that
    // GoogleTest runs after the test body.
    SetUp();
}

TEST_F(CodeSignIn, RequestFailuresAreLoggedMaskedAndAnswered) {
    tg_.fail_once.emplace("auth.sendCode", "PHONE_NUMBER_INVALID");
    auto r = request();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Неверный номер телефона Telegram.");
    EXPECT_EQ(to_json(r).dump(), R"({"ok":false,"message":"Неверный номер телефона Telegram."})");
    EXPECT_NE(log_text_.str().find(
                  "Telegram code request failed | phone=+7***6789 | error=Неверный номер телефона"),
              std::string::npos);

    tg_.time_out.insert("auth.sendCode");
    EXPECT_EQ(request().message, telegram::_telegram_connection_help_message());

    write_file(where_.data_dir / ".env",
               "ACCOUNT_1_API_ID=12x\nACCOUNT_1_API_HASH=h\nACCOUNT_1_PHONE=+79123456789\n");
    r = request();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(tg_.clients_made, tg_.clients_disconnected);
}

TEST_F(CodeSignIn, PreconditionsFailBeforeAnyTelegramWork) {
    // Reports a failure if nothing is thrown. The text is compared as std::string, so by content
    // and not by pointer.
    auto expect_failure = [&](const std::function<void()>& f, const std::string& text) {
        try {
            f();
            ADD_FAILURE() << "expected: " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), text);
        }
    };
    expect_failure([&] { telegram::resend_telegram_login_code("  ", where_, tg_.factory()); },
                   "Сначала получите первый код из Telegram");
    expect_failure([&] { complete("", "12345"); }, "Сначала получите код из Telegram");
    // A code made of blanks only counts as missing, so the made-up hash is never looked at.
    expect_failure([&] { complete("hash", " \t "); }, "Введите код из Telegram");
    fs::remove(where_.data_dir / ".env");
    // A successful request deletes the old session. This one must survive, which requires the
    // credentials to be checked before anything is deleted.
    write_session(where_.data_dir / "session_account_1.session", 7);
    expect_failure([&] { request(); }, "Сначала сохраните API ID, API Hash и номер телефона");
    expect_failure([&] { complete("hash", "1"); }, "Сначала сохраните API ID, API Hash и номер телефона");
    EXPECT_TRUE(fs::exists(where_.data_dir / "session_account_1.session")) << "nothing deleted";
    // None of the five calls above may get as far as making a client.
    EXPECT_EQ(tg_.clients_made, 0);
}

}  // namespace
