// The account code against the loopback sandbox over real sockets: code
// sign-in (with resends and the two-step password), QR sign-in scanned
// through the sandbox's control port, the live connection check, the reader
// session and the console helper, each through the product's own client and
// session files.
#include "telegram/code_sign_in.h"
#include "telegram/qr_sign_in.h"
#include "telegram/reader_client.h"
#include "telegram/session_files.h"
#include "telegram/telegram_account.h"

#include "app/events.h"
#include "base/log.h"
#include "base/pacer.h"
#include "mtproto/client.h"
#include "mtproto/net/endpoints.h"
#include "sandbox_running.h"
#include "support/account_dirs.h"

#include <spdlog/sinks/ostream_sink.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using telegram::testing::AccountDirs;

namespace {

constexpr const char* ANNA = "+79161234567";  // DC 2
constexpr const char* OLEG = "+79161234568";  // DC 1
constexpr const char* VERA = "+79161234569";  // DC 2, two-step password
constexpr const char* DINA = "+79161234571";  // app, then SMS, then a call
constexpr const char* EFIM = "+79161234572";  // codes live 120 s
// The ids say who scans a QR code. GLEB_ID has no phone constant because that account signs in
// here by QR only.
constexpr std::int64_t ANNA_ID = 7101, OLEG_ID = 7102, VERA_ID = 7103, GLEB_ID = 7104;
// Ten characters long, which the check for "length=10" in the log relies on. The console helper
// test also types it literally, so a change has to reach both places.
constexpr const char* VERA_PASSWORD = "secret-2fa";
constexpr const char* GLEB_PASSWORD = "пароль 2FA";

// Virtual time for the process while it lives: the QR loop's waits and the
// sandbox's clock for tokens and codes move together, without sleeping.
struct VirtualTime {
    // The current pacer is saved before the new one is installed, so the destructor can put it
    // back even when a failed ASSERT leaves the test early.
    VirtualTime() : old(base::current_pacer()), pacer(std::make_shared<base::VirtualPacer>()) {
        base::set_pacer(pacer);
    }
    ~VirtualTime() { base::set_pacer(old); }
    std::shared_ptr<base::Pacer> old;
    std::shared_ptr<base::VirtualPacer> pacer;
};

std::optional<std::string> answer_with(const char* password) {
    return std::string(password);
}

// One sandbox serves the whole suite, while folders, environment variables and the log sink are
// made anew for each test. Calls recorded by the sandbox therefore carry over between tests, and a
// test that counts them clears them first.
class AccountSandbox : public AccountDirs {
  protected:
    static void SetUpTestSuite() {
        // Held by a static pointer because the suite hooks are static and run outside any fixture
        // object.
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
        sandbox_env_.emplace(*sandbox_, root_);
        // The sink writes into log_text_, a member of this test's fixture object, so each test
        // sees its own log text only.
        log_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text_);
        base::add_log_sink(log_);
        // The cache outlives a single test, so it is emptied to keep an earlier check from
        // answering for this one.
        telegram::clear_connection_check_cache();
    }
    void TearDown() override {
        // Undone in reverse order. The sink must be detached while log_text_ still exists, because
        // it holds a reference to it.
        base::remove_log_sink(log_);
        sandbox_env_.reset();
        AccountDirs::TearDown();
    }
    // Writes the settings of account 1, the only account the file describes. Calling it again
    // within a test moves the following calls to another phone.
    void credentials(const char* phone) {
        write_file(where_.data_dir / ".env",
                   std::string("ACCOUNT_1_API_ID=12345\nACCOUNT_1_API_HASH=") +
                       "0123456789abcdef0123456789abcdef\nACCOUNT_1_PHONE=" + phone + "\n");
    }
    telegram::SignInResult sign_in(const std::string& code) {
        auto sent = telegram::request_telegram_login_code(where_);
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // with a result. The confirmation gets neither a password nor a callback, so this helper
        // suits accounts without a two-step password.
        EXPECT_TRUE(sent.ok) << sent.message;
        return telegram::complete_telegram_authorization(sent.phoneCodeHash, code, "", {}, where_);
    }

    // Collects what one QR run produced, in order of arrival, so that a test can check the steps
    // as well as the outcome.
    struct QrRun {
        telegram::SignInResult result;
        std::vector<telegram::QrReport> reports;
        std::vector<base::Json> scans;  // the control port's answers
        std::vector<std::string> prompts;
    };
    // A QR sign-in in which `scanner` (if any) scans the first QR shown;
    // `password` is what the password callback answers (none: no callback).
    // `on_report` sees each report too, on the operation's thread.
    QrRun qr_sign_in(std::optional<std::int64_t> scanner, std::optional<std::string> password = std::nullopt,
                     const telegram::StopCallback& stop = {}, int timeout = 60,
                     const telegram::QrCallback& on_report = {}) {
        QrRun run;
        // The lambdas write into run by reference, which holds because the sign-in call below
        // returns before run does.
        auto on_qr = [&](const telegram::QrReport& rep) {
            run.reports.push_back(rep);
            if (on_report) on_report(rep);
            // The check for an empty scans list means that only the first QR is scanned, even if
            // later ones replace it. The report is stored and passed on before the scan, so
            // on_report sees the QR as still unscanned.
            if (rep.step == "scan" && scanner && run.scans.empty()) {
                run.scans.push_back(sandbox_->scan_over_control_port(*rep.url, *scanner));
            }
        };
        telegram::PasswordCallback on_password;
        // Without a password the callback stays empty, which is a different case from a callback
        // that answers with an empty text: the first fails with advice to use a code, the second
        // counts as cancelled.
        if (password) {
            on_password = [&](const std::string& prompt) {
                run.prompts.push_back(prompt);
                return std::optional<std::string>(*password);
            };
        }
        run.result = telegram::run_telegram_qr_authorization(on_qr, on_password, stop, timeout, true, where_);
        return run;
    }
    // Counts over everything recorded since the last clear_calls, in this test or an earlier one.
    // Each comparison adds 0 or 1.
    static int calls_of(const std::string& method) {
        int n = 0;
        for (const auto& c : sandbox_->faults().calls()) n += c.method == method;
        return n;
    }

    // The run's loop: the reader client lives and dies on one loop.
    static void on_loop(const std::function<asio::awaitable<void>()>& body) {
        asio::io_context io;
        std::exception_ptr error;
        // The loop is stopped as soon as the body ends, even with other work pending. The
        // exception is kept and rethrown outside the loop, in the test's own call stack.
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
    std::optional<sandbox_test::SandboxEnvironment> sandbox_env_;
};

sandbox_test::RunningSandbox* AccountSandbox::sandbox_ = nullptr;

TEST_F(AccountSandbox, CodeSignInThenTheLiveCheckConfirmsIt) {
    credentials(ANNA);
    auto sent = telegram::request_telegram_login_code(where_);
    ASSERT_TRUE(sent.ok) << sent.message;
    EXPECT_EQ(sent.delivery.type, "APP");
    EXPECT_FALSE(sent.nextDelivery.has_value());

    // The wrong code must not spend the request: the same hash is used again for the right one
    // below.
    auto wrong = telegram::complete_telegram_authorization(sent.phoneCodeHash, "00000", "", {}, where_);
    EXPECT_EQ(wrong.message, "Неверный код из Telegram. Проверьте код и попробуйте еще раз.");

    // The space inside the code is dropped, so this is accepted as 24680.
    auto done = telegram::complete_telegram_authorization(sent.phoneCodeHash, "246 80", "", {}, where_);
    ASSERT_TRUE(done.ok) << done.message;
    EXPECT_EQ(done.message, "Telegram подключен: Анна Ридер (@anna_reader)");
    // The settings read the new session as connected before any connection check has been made.
    EXPECT_EQ(telegram::telegram_settings(false, where_).status, "connected");

    auto check = telegram::validate_telegram_connection(true, where_);
    EXPECT_TRUE(check.ok) << check.message;
    EXPECT_EQ(check.status, "connected");
    EXPECT_EQ(check.message, "Сессия работает. Можно запускать поиск.");
    // The API hash was passed through the whole sign-in and must not appear in the log.
    EXPECT_EQ(log_text_.str().find("0123456789abcdef0123456789abcdef"), std::string::npos);
}

TEST_F(AccountSandbox, AccountOnAnotherDcAndAnUnknownNumber) {
    // This account lives on DC 1, so the sign-in has to end on a different DC than the one used by
    // the previous test's account.
    credentials("+79161234568");
    auto done = sign_in("13579");
    EXPECT_TRUE(done.ok) << done.message;
    EXPECT_TRUE(telegram::is_session_valid(telegram::PRIMARY_SESSION, where_));

    // Requesting a code succeeds even for a number without an account; only the confirmation shows
    // it. The session left by the sign-in above must not make this account look connected, hence
    // the needs_auth check.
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
    telegram::SignInTarget target{
        "12345", "0123456789abcdef0123456789abcdef", ANNA, "session_account_1", where_.working_dir, where_};
    auto sent = telegram::request_login_code(target);
    ASSERT_TRUE(sent.ok) << sent.message;
    ASSERT_TRUE(telegram::confirm_login_code(target, sent.phoneCodeHash, "24680").ok);
    ASSERT_TRUE(fs::exists(where_.working_dir / "session_account_1.session"));

    credentials(ANNA);
    auto accounts = telegram::load_accounts_from_env(where_);
    ASSERT_EQ(accounts.size(), 1u);
    // The event history is shared by the process, so the test compares its size before and after
    // instead of expecting a fixed number.
    auto events_before = app::events().history().size();
    bool started = false;
    on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await telegram::start_reader_client(accounts, where_);
        // A null client is tested first, so a failed start gives a failed expectation and not a
        // crash.
        started = client && client->signed_in();
        co_await telegram::stop_reader_client(client);
    });
    EXPECT_TRUE(started);
    // Phones are logged masked, with the last four digits only.
    EXPECT_NE(log_text_.str().find("Запущена техническая Telegram-сессия для чтения: +7***4567"),
              std::string::npos);
    EXPECT_NE(log_text_.str().find("Техническая Telegram-сессия остановлена"), std::string::npos);
    // A normal start and stop are written to the log but add no event to the history.
    EXPECT_EQ(app::events().history().size(), events_before);
}

TEST_F(AccountSandbox, ReaderSkipsUnsignedSessionsAndReportsOnesThatFailToStart) {
    // Account 1: no session at all. Account 2: signed in, but Telegram
    // refuses the key when the reader starts.
    telegram::SignInTarget oleg{"12345",         "0123456789abcdef0123456789abcdef",
                                "+79161234568",  "session_account_2",
                                where_.data_dir, where_};
    auto sent = telegram::request_login_code(oleg);
    ASSERT_TRUE(sent.ok) << sent.message;
    ASSERT_TRUE(telegram::confirm_login_code(oleg, sent.phoneCodeHash, "13579").ok);
    // Added after the sign-in, so the refusal first meets the reader's start and the session file
    // on disk is a complete one.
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
        // With no usable account the result is null, so there is no client to stop.
        started = client != nullptr;
    });
    EXPECT_FALSE(started);
    std::string log = log_text_.str();
    EXPECT_NE(log.find("Пропущена сессия +7***4567 — нет авторизации."), std::string::npos);
    EXPECT_NE(log.find("Не удалось запустить Telegram-сессию для чтения +7***4568: "), std::string::npos);
    EXPECT_NE(log.find("Нет активной read-only Telegram-сессии для парсинга."), std::string::npos);
    auto history = app::events().history();
    // Two accounts drop out but one event is added: the missing session is only logged, while the
    // failed start also reaches the history.
    ASSERT_EQ(history.size(), history_before.size() + 1);
    EXPECT_EQ(history.back().stage, "Подключение");
    EXPECT_EQ(history.back().level, "warning");
    // rfind with position 0 tests for a prefix, since the text after it depends on the error.
    EXPECT_EQ(history.back().message.rfind("Telegram-сессия не запустилась: ", 0), 0u);
}

TEST_F(AccountSandbox, ConsoleHelperLeavesASessionTheSettingsReportConnected) {
    credentials(ANNA);
    fs::path helper = fs::path(ZENTRIK_BIN_DIR) / "_auth_single";
    ASSERT_TRUE(fs::exists(helper));
    // The helper runs in the application root, as the settings page starts it.
    std::string cmd = "cd '" + where_.project_root.string() + "' && KORVANA_DATA_DIR='" +
                      where_.data_dir.string() + "' '" + helper.string() +
                      "' 12345 0123456789abcdef0123456789abcdef '8 916 123-45-67' " +
                      "session_account_1 > out.txt 2>&1";
    FILE* p = ::popen(cmd.c_str(), "w");
    ASSERT_NE(p, nullptr);
    std::fputs("24680\n\n", p);
    // pclose sends the buffered input, closes the helper's stdin and waits for it to end, so
    // out.txt is complete when it is read.
    int rc = ::pclose(p);
    std::string out = read_file(where_.project_root / "out.txt");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("Telegram подключен: Анна Ридер"), std::string::npos) << out;
    // The session file lands in the folder the helper was started from, and the settings have to
    // find it there.
    EXPECT_TRUE(fs::exists(where_.project_root / "session_account_1.session"));
    EXPECT_EQ(telegram::telegram_settings(false, where_).status, "connected");

    auto accounts = telegram::load_accounts_from_env(where_);
    bool started = false;
    // Goes one step past the settings: the reader must be able to start from the session the
    // separate process left behind.
    on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await telegram::start_reader_client(accounts, where_);
        started = client != nullptr;
        co_await telegram::stop_reader_client(client);
    });
    EXPECT_TRUE(started);
}

TEST_F(AccountSandbox, ConsoleHelperAsksForThePasswordAndOffersResends) {
    // typed is the whole input, one line per prompt, and shown lists texts that must occur
    // somewhere in the output.
    struct Case {
        const char* name;
        const char* phone;
        const char* typed;
        std::vector<std::string> shown;
    };
    // The first case types a good code, a wrong password and then the right one, so the helper
    // must ask again rather than give up. The second asks for a resend in place of a code and then
    // enters the one sent by SMS.
    const Case cases[] = {
        {"wrong password, then the right one",
         VERA,
         "11111\nnot-it\nsecret-2fa\n",
         {"Неверный пароль двухфакторной защиты.", "Telegram подключен: Вера"}},
        {"code sent again by SMS",
         DINA,
         "повтор\n33333\n",
         {"(или «повтор», чтобы получить его другим способом)",
          "Повторный код запрошен для +79161234571. "
          "Telegram выбрал доставку: SMS.",
          "Telegram подключен: Дина"}},
    };
    fs::path helper = fs::path(ZENTRIK_BIN_DIR) / "_auth_single";
    ASSERT_TRUE(fs::exists(helper));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        credentials(c.phone);
        // The redirect truncates out.txt, so each case reads its own output.
        std::string cmd = "cd '" + where_.project_root.string() + "' && KORVANA_DATA_DIR='" +
                          where_.data_dir.string() + "' '" + helper.string() +
                          "' 12345 0123456789abcdef0123456789abcdef '" + c.phone +
                          "' session_account_1 > out.txt 2>&1";
        FILE* p = ::popen(cmd.c_str(), "w");
        ASSERT_NE(p, nullptr);
        std::fputs(c.typed, p);
        int rc = ::pclose(p);
        std::string out = read_file(where_.project_root / "out.txt");
        EXPECT_EQ(rc, 0) << out;
        for (const auto& text : c.shown) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
        // The first case types this password, so the check covers a run in which the helper really
        // received it.
        EXPECT_EQ(out.find(VERA_PASSWORD), std::string::npos) << "the password is never printed";
        EXPECT_EQ(telegram::telegram_settings(false, where_).status, "connected");
    }
}

TEST_F(AccountSandbox, CodeSignInWithTheTwoStepPassword) {
    credentials(VERA);
    // Through a second call: the first confirmation only learns that the
    // password is needed; a wrong password does not spend the code.
    auto sent = telegram::request_telegram_login_code(where_);
    ASSERT_TRUE(sent.ok) << sent.message;
    auto first = telegram::complete_telegram_authorization(sent.phoneCodeHash, "11111", "", {}, where_);
    EXPECT_FALSE(first.ok);
    EXPECT_TRUE(first.needsPassword);
    EXPECT_EQ(first.message, "Telegram просит пароль двухфакторной защиты.");
    // needsPassword tells a missing password from a refused one: it is true when none was given
    // and false here, where one was given and rejected.
    auto wrong = telegram::complete_telegram_authorization(sent.phoneCodeHash, "11111", "not-it", {}, where_);
    EXPECT_FALSE(wrong.ok);
    EXPECT_FALSE(wrong.needsPassword);
    EXPECT_EQ(wrong.message, "Неверный пароль двухфакторной защиты.");
    // Knowing the code alone leaves no usable session behind.
    EXPECT_EQ(telegram::telegram_settings(false, where_).status, "needs_auth");
    auto second =
        telegram::complete_telegram_authorization(sent.phoneCodeHash, "11111", VERA_PASSWORD, {}, where_);
    ASSERT_TRUE(second.ok) << second.message;
    EXPECT_EQ(second.message, "Telegram подключен: Вера");
    EXPECT_EQ(telegram::telegram_settings(false, where_).status, "connected");

    // Through the callback, in one call.
    sent = telegram::request_telegram_login_code(where_);
    ASSERT_TRUE(sent.ok) << sent.message;
    EXPECT_EQ(telegram::telegram_settings(false, where_).status, "needs_auth")
        << "a new request drops the session";
    std::vector<std::string> prompts;
    // The password argument is empty again, but the callback is asked within the same call, so no
    // needsPassword round trip happens.
    auto done = telegram::complete_telegram_authorization(
        sent.phoneCodeHash, "11111", "",
        [&](const std::string& p) {
            prompts.push_back(p);
            return answer_with(VERA_PASSWORD);
        },
        where_);
    ASSERT_TRUE(done.ok) << done.message;
    // One prompt exactly: a correct answer must not lead to a second question.
    EXPECT_EQ(prompts, std::vector<std::string>{"Введите пароль двухфакторной защиты Telegram."});
    auto check = telegram::validate_telegram_connection(true, where_);
    EXPECT_TRUE(check.ok) << check.message;

    EXPECT_EQ(log_text_.str().find(VERA_PASSWORD), std::string::npos);
    // The log may say that a password was given and how long it is, but not what it is.
    EXPECT_NE(log_text_.str().find("Telegram code 2FA prompt returned | has_value=true | length=10"),
              std::string::npos);
}

// Walks the delivery chain from app to SMS to call. Each successful resend returns a new hash that
// replaces the one before it, so the later steps must pass the hash of the latest answer.
TEST_F(AccountSandbox, ResendFollowsTheNextDeliveryUntilThereIsNone) {
    credentials(DINA);
    auto sent = telegram::request_telegram_login_code(where_);
    ASSERT_TRUE(sent.ok) << sent.message;
    EXPECT_EQ(sent.delivery.type, "APP");
    ASSERT_TRUE(sent.nextDelivery.has_value());
    EXPECT_EQ(sent.nextDelivery->type, "SMS");
    EXPECT_EQ(sent.timeout, 60);
    EXPECT_EQ(
        sent.message,
        "Код запрошен для +79161234571. Telegram выбрал доставку: приложение Telegram. Проверьте приложение "
        "Telegram на телефоне, других устройствах и чат Telegram. Повторный запрос будет доступен примерно "
        "через "
        "60 сек. Следующий способ доставки: SMS.");

    auto sms = telegram::resend_telegram_login_code(sent.phoneCodeHash, where_);
    ASSERT_TRUE(sms.ok) << sms.message;
    EXPECT_EQ(sms.delivery.type, "SMS");
    ASSERT_TRUE(sms.nextDelivery.has_value());
    EXPECT_EQ(sms.nextDelivery->type, "CALL");
    EXPECT_NE(sms.phoneCodeHash, sent.phoneCodeHash) << "the hash of the answer";
    EXPECT_EQ(sms.message.rfind("Повторный код запрошен для +79161234571. Telegram выбрал доставку: SMS.", 0),
              0u);

    // The hash from before the resend is dead, and its use is reported with the same text as an
    // expired code.
    auto stale = telegram::resend_telegram_login_code(sent.phoneCodeHash, where_);
    EXPECT_FALSE(stale.ok);
    EXPECT_EQ(stale.message, "Код устарел. Получите новый код.");

    auto call = telegram::resend_telegram_login_code(sms.phoneCodeHash, where_);
    ASSERT_TRUE(call.ok) << call.message;
    EXPECT_EQ(call.delivery.type, "CALL");
    // At the end of the chain there is no next delivery and no timeout, so the message must leave
    // out both sentences that would announce them.
    EXPECT_FALSE(call.nextDelivery.has_value());
    EXPECT_FALSE(call.timeout.has_value());
    EXPECT_EQ(call.message.find("Следующий способ доставки"), std::string::npos);
    EXPECT_EQ(call.message.find("Повторный запрос будет доступен"), std::string::npos);

    // Asking once more is refused, and that refusal must not cancel the code already sent, as the
    // sign-in at the end shows.
    auto none = telegram::resend_telegram_login_code(call.phoneCodeHash, where_);
    EXPECT_FALSE(none.ok);
    EXPECT_NE(none.message.find("SEND_CODE_UNAVAILABLE"), std::string::npos) << none.message;
    EXPECT_NE(log_text_.str().find("Telegram code resend failed | phone=+7***4571 | error="),
              std::string::npos);

    // The last code sent is still good.
    auto done = telegram::complete_telegram_authorization(call.phoneCodeHash, "33333", "", {}, where_);
    EXPECT_TRUE(done.ok) << done.message;
}

TEST_F(AccountSandbox, ResendWithoutANextTypeAndAnExpiredCode) {
    credentials(ANNA);
    auto sent = telegram::request_telegram_login_code(where_);
    ASSERT_TRUE(sent.ok) << sent.message;
    ASSERT_FALSE(sent.nextDelivery.has_value());
    // This account has no next delivery from the start, so the first resend is refused. The code
    // remains valid and completes the sign-in below.
    auto again = telegram::resend_telegram_login_code(sent.phoneCodeHash, where_);
    EXPECT_FALSE(again.ok);
    EXPECT_NE(again.message.find("SEND_CODE_UNAVAILABLE"), std::string::npos) << again.message;
    EXPECT_TRUE(telegram::complete_telegram_authorization(sent.phoneCodeHash, "24680", "", {}, where_).ok);

    credentials(EFIM);
    // Installed only here, so the first half of the test runs on real time and the expiry below on
    // virtual time.
    VirtualTime time;
    sent = telegram::request_telegram_login_code(where_);
    ASSERT_TRUE(sent.ok) << sent.message;
    // One second past the 120 s life of this account's codes. The virtual pacer moves the clock
    // forward without a real wait.
    time.pacer->sleep_blocking(std::chrono::seconds(121));
    auto late = telegram::complete_telegram_authorization(sent.phoneCodeHash, "44444", "", {}, where_);
    EXPECT_FALSE(late.ok);
    EXPECT_EQ(late.message, "Код устарел. Получите новый код.");
    // Once expired, the hash cannot be revived by a resend either.
    EXPECT_EQ(telegram::resend_telegram_login_code(sent.phoneCodeHash, where_).message,
              "Код устарел. Получите новый код.");
    EXPECT_EQ(telegram::telegram_settings(false, where_).status, "needs_auth");
}

TEST_F(AccountSandbox, QrSignInOnTheHomeDc) {
    credentials(ANNA);
    // The sandbox still holds calls from earlier tests, which would upset the count of imports
    // below.
    sandbox_->faults().clear_calls();
    auto run = qr_sign_in(ANNA_ID);
    ASSERT_TRUE(run.result.ok) << run.result.message;
    EXPECT_EQ(run.result.message, "Telegram подключен через QR: Анна Ридер (@anna_reader)");
    ASSERT_EQ(run.scans.size(), 1u);
    EXPECT_EQ(run.scans[0]["status"], 200) << run.scans[0];
    EXPECT_EQ(run.scans[0]["sent"], 1) << "only the exporting session is told";
    // The pushed updateLoginToken, not a token refresh, led to the sign-in.
    int token_requests = 0;
    // Requests are counted by their progress text. A count of one means the first token was
    // enough, so the push did the work.
    for (const auto& rep : run.reports) token_requests += rep.message == "Запрашиваем QR-код у Telegram...";
    EXPECT_EQ(token_requests, 1);
    // The account is at home on the DC that issued the token, so there is no token to import
    // elsewhere.
    EXPECT_EQ(calls_of("auth.importLoginToken"), 0);
    EXPECT_EQ(telegram::telegram_settings(false, where_).status, "connected");
    auto check = telegram::validate_telegram_connection(true, where_);
    EXPECT_TRUE(check.ok) << check.message;

    // The token was spent by the sign-in; a token nobody issued is refused.
    std::string link = *run.reports[3].url;
    EXPECT_EQ(sandbox_->scan_over_control_port(link, ANNA_ID)["error"], "AUTH_TOKEN_INVALID");
    EXPECT_EQ(sandbox_->scan_over_control_port("tg://login?token=AAAA", ANNA_ID)["error"],
              "AUTH_TOKEN_INVALID");
    // Text that cannot be decoded as a token is rejected as a bad request, apart from the error
    // for a well-formed token that is unknown.
    EXPECT_EQ(sandbox_->scan_over_control_port("not base64!", ANNA_ID)["status"], 400);
}

TEST_F(AccountSandbox, QrSignInFollowsTheAccountToItsHomeDc) {
    credentials(OLEG);
    sandbox_->faults().clear_calls();
    auto run = qr_sign_in(OLEG_ID);
    ASSERT_TRUE(run.result.ok) << run.result.message;
    EXPECT_EQ(run.result.message, "Telegram подключен через QR: Олег");
    bool imported_on_dc1 = false;
    for (const auto& c : sandbox_->faults().calls()) {
        // The flag is overwritten by each import call, so the last one decides: it must have gone
        // to DC 1 and succeeded.
        if (c.method == "auth.importLoginToken") imported_on_dc1 = c.dc == 1 && c.outcome == "ok";
    }
    EXPECT_TRUE(imported_on_dc1);
    // The session now lives on DC 1: the live check and the reader use it there.
    auto check = telegram::validate_telegram_connection(true, where_);
    EXPECT_TRUE(check.ok) << check.message;
    // Cleared a second time, so that the loop at the end sees the reader's calls only and not
    // those of the sign-in, which involved another DC as well.
    sandbox_->faults().clear_calls();
    auto accounts = telegram::load_accounts_from_env(where_);
    bool started = false;
    on_loop([&]() -> asio::awaitable<void> {
        auto client = co_await telegram::start_reader_client(accounts, where_);
        // The home DC comes from the saved session, so this shows that the move to DC 1 was stored
        // and not just followed once.
        started = client && client->home_dc() == 1;
        co_await telegram::stop_reader_client(client);
    });
    EXPECT_TRUE(started);
    for (const auto& c : sandbox_->faults().calls()) EXPECT_EQ(c.dc, 1) << c.method;
}

TEST_F(AccountSandbox, QrSignInWithTheTwoStepPassword) {
    struct Case {
        const char* name;
        std::int64_t user;
        std::optional<std::string> password;  // none: no callback
        bool ok;
        bool cancelled;
        std::string message;
    };
    // An empty password stands for a user who closes the prompt and counts as cancelled. No
    // password at all means no callback, and that run fails without being cancelled. The GLEB_ID
    // cases also change DC before the password is asked for.
    const Case cases[] = {
        {"typed beforehand", VERA_ID, VERA_PASSWORD, true, false, "Telegram подключен через QR: Вера"},
        {"after a move to DC 1", GLEB_ID, GLEB_PASSWORD, true, false, "Telegram подключен через QR: Глеб"},
        {"wrong password", VERA_ID, "secret-2fb", false, false, "Неверный пароль двухфакторной защиты."},
        {"no password given", VERA_ID, "", false, true, "Ввод пароля двухэтапной защиты отменен."},
        {"no callback", GLEB_ID, std::nullopt, false, false,
         "На аккаунте Telegram включена двухэтапная защита. Войдите через код и пароль 2FA."},
    };
    // The stored phone stays the same for every case, including those scanned by another account:
    // in a QR sign-in the scanning account decides who is signed in.
    credentials(VERA);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto run = qr_sign_in(c.user, c.password);
        EXPECT_EQ(run.result.ok, c.ok);
        EXPECT_EQ(run.result.cancelled, c.cancelled);
        EXPECT_EQ(run.result.message, c.message);
        // The first two cases leave a valid session and the later ones must not, so a failed
        // attempt may not leave the previous case's session in use.
        EXPECT_EQ(telegram::is_session_valid(telegram::PRIMARY_SESSION, where_), c.ok);
        if (c.password) {
            EXPECT_EQ(run.prompts, std::vector<std::string>{"Введите пароль двухэтапной защиты Telegram."});
        }
        if (c.ok) {
            // The cases share one test, so the cache is emptied here as well to make the check
            // look at this case's session.
            telegram::clear_connection_check_cache();
            EXPECT_TRUE(telegram::validate_telegram_connection(true, where_).ok);
        }
    }
    EXPECT_EQ(log_text_.str().find(VERA_PASSWORD), std::string::npos);
    EXPECT_EQ(log_text_.str().find(GLEB_PASSWORD), std::string::npos);
}

TEST_F(AccountSandbox, QrNobodyScansUntilTheDeadline) {
    credentials(ANNA);
    sandbox_->faults().clear_calls();
    // Must be in place before the sign-in starts, so that the deadline and the token lifetimes run
    // on the same clock.
    VirtualTime time;
    auto run = qr_sign_in(std::nullopt, std::nullopt, {}, 10);  // 10 behaves as 30
    EXPECT_FALSE(run.result.ok);
    EXPECT_FALSE(run.result.cancelled);
    EXPECT_EQ(run.result.message, "Время QR-авторизации истекло. Откройте окно заново и попробуйте еще раз.");
    // Tokens live 10 s and are replaced 5 s before they expire.
    std::set<std::string> links;
    std::vector<std::int64_t> expiries;
    for (const auto& rep : run.reports) {
        if (rep.step != "scan") continue;
        links.insert(*rep.url);
        expiries.push_back(*rep.expiresAt);
    }
    // A new token appears every 5 s, at 0, 5, 10, 15, 20 and 25 s, which gives 6 within the 30 s.
    EXPECT_EQ(expiries.size(), 6u);
    EXPECT_EQ(links.size(), expiries.size()) << "every token is a new one";
    // The expiry times follow the same rhythm: 10, 15, 20 s and so on after the start, 5 s apart.
    for (std::size_t i = 1; i < expiries.size(); ++i) EXPECT_EQ(expiries[i] - expiries[i - 1], 5);
    // One export call per QR shown, so polling for the scan must not request extra tokens.
    EXPECT_EQ(calls_of("auth.exportLoginToken"), static_cast<int>(expiries.size()));
    double waited = 0;
    for (auto w : time.pacer->waits()) waited += w.count();
    // The sum of the virtual waits must reach the deadline, and may pass it by less than 3.5 s.
    EXPECT_GE(waited, 30.0);
    EXPECT_LT(waited, 33.5);
    EXPECT_FALSE(telegram::is_session_valid(telegram::PRIMARY_SESSION, where_));
}

TEST_F(AccountSandbox, QrCancelledWhileWaitingForTheScan) {
    credentials(ANNA);
    VirtualTime time;
    // Serves two purposes: it marks the moment the dialog closed, and having a value is what the
    // stop callback reports.
    std::optional<std::chrono::system_clock::time_point> closed;
    // The dialog is closed as soon as the first QR is on screen.
    auto on_report = [&](const telegram::QrReport& rep) {
        if (rep.step == "scan" && !closed) closed = time.pacer->now();
    };
    auto run = qr_sign_in(
        std::nullopt, std::nullopt, [&] { return closed.has_value(); }, 60, on_report);
    EXPECT_FALSE(run.result.ok);
    EXPECT_TRUE(run.result.cancelled);
    EXPECT_EQ(run.result.message, "QR-авторизация отменена.");
    ASSERT_TRUE(closed.has_value());
    // Measured on the virtual clock, so the result does not depend on the machine's speed. The
    // waiting loop must notice the stop within 3 s, far ahead of its 60 s timeout.
    EXPECT_LE(time.pacer->now() - *closed, std::chrono::seconds(3));
    EXPECT_FALSE(telegram::is_session_valid(telegram::PRIMARY_SESSION, where_));
}

}  // namespace
