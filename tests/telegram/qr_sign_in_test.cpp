/*
 * Runs the QR sign-in against the in-memory Telegram and checks the result, the progress reports,
 * the log text and the session files. A scan is simulated from inside the token export, which sets
 * off the update that the sign-in listens for. Time comes from a virtual pacer, so deadlines and
 * token renewals are checked by adding up the recorded waits. Tests that need several rounds reset
 * the fake first and then call TearDown and SetUp again.
 */
#include "telegram/qr_sign_in.h"

#include "base/log.h"
#include "base/pacer.h"
#include "support/account_dirs.h"
#include "support/fake_telegram.h"
#include "telegram/auth_errors.h"
#include "telegram/session_files.h"
#include "telegram/telegram_account.h"

#include <spdlog/sinks/ostream_sink.h>

#include <set>
#include <sstream>

namespace fs = std::filesystem;
using telegram::testing::AccountDirs;
using telegram::testing::FakeTelegram;
using telegram::testing::FakeUser;

namespace {

class QrSignIn : public AccountDirs {
  protected:
    // May run several times in one test, each time after TearDown. It adds the user to tg_ and
    // installs a new pacer and log sink, while reports_ and log_text_ keep what earlier rounds
    // left in them.
    void SetUp() override {
        AccountDirs::SetUp();
        // No phone number is stored, which later decides the status the settings report. The hash
        // is a distinctive word so that a search of the log can prove it was not written there.
        write_file(where_.data_dir / ".env",
                   "ACCOUNT_1_API_ID=12345\nACCOUNT_1_API_HASH=secret-hash-value\n");
        FakeUser anna;
        anna.id = 501;
        anna.phone = "+79123456789";
        anna.first_name = "Анна";
        anna.username = "anna";
        tg_.users.push_back(anna);
        old_pacer_ = base::current_pacer();
        pacer_ = std::make_shared<base::VirtualPacer>();
        base::set_pacer(pacer_);
        log_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_text_);
        base::add_log_sink(log_);
    }
    void TearDown() override {
        // The sink writes into log_text_, a member of this fixture, so it has to leave the logger
        // before the fixture is destroyed.
        base::remove_log_sink(log_);
        base::set_pacer(old_pacer_);
        AccountDirs::TearDown();
    }
    // Scans the first token shown.
    void scan_first_token() {
        // The fake calls this while it is still answering the export, so the scan update arrives
        // before the client has received the token. That export still returns a token; the scan
        // shows in the answer to the next one.
        tg_.on_token_exported = [](FakeTelegram& t, int n) {
            if (n == 1) t.scan(501);
        };
    }
    telegram::SignInResult run(const telegram::PasswordCallback& pw = {},
                               const telegram::StopCallback& stop = {}, int timeout = 180) {
        return telegram::run_telegram_qr_authorization(
            [this](const telegram::QrReport& r) { reports_.push_back(r); }, pw, stop, timeout, true, where_,
            tg_.factory());
    }
    std::string status() { return telegram::telegram_settings(false, where_).status; }
    std::vector<std::string> steps() const {
        std::vector<std::string> s;
        for (const auto& r : reports_) s.push_back(r.step + ":" + r.message.substr(0, 20));
        return s;
    }
    // Holds after success, failure and cancellation alike: as many clients disconnected as made,
    // the update handler taken off, and no sink left that could call into a finished sign-in.
    void expect_clean() {
        EXPECT_EQ(tg_.clients_made, tg_.clients_disconnected);
        EXPECT_GE(tg_.update_handlers_removed, 1);
        EXPECT_EQ(tg_.update_sink, nullptr);
    }

    FakeTelegram tg_;
    std::vector<telegram::QrReport> reports_;
    std::shared_ptr<base::Pacer> old_pacer_;
    std::shared_ptr<base::VirtualPacer> pacer_;
    std::ostringstream log_text_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> log_;
};

TEST_F(QrSignIn, ScanOnTheHomeDcSignsIn) {
    // A signed-in session of another user lies in the working directory. The forced run has to
    // delete it and sign in anew instead of reporting it as connected.
    write_session(where_.working_dir / "session_account_1.session", 9);
    scan_first_token();
    auto r = run();
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.message, "Telegram подключен через QR: Анна (@anna)");
    EXPECT_FALSE(fs::exists(where_.working_dir / "session_account_1.session")) << "old session deleted";
    EXPECT_TRUE(telegram::is_session_valid("session_account_1", where_));
    EXPECT_EQ(status(), "missing") << "no phone saved, though the session is signed in";
    ASSERT_GE(reports_.size(), 4u);
    EXPECT_EQ(reports_[0].step, "connect");
    EXPECT_EQ(reports_[1].message, "Готовим безопасный QR-вход...");
    EXPECT_EQ(reports_[2].message, "Запрашиваем QR-код у Telegram...");
    EXPECT_EQ(reports_[3].step, "scan");
    // "tok-1" in URL-safe Base64 without padding.
    EXPECT_EQ(reports_[3].url, "tg://login?token=dG9rLTE");
    EXPECT_TRUE(reports_[3].expiresAt.has_value());
    EXPECT_TRUE(tg_.moves.empty());
    EXPECT_NE(log_text_.str().find(
                  "Telegram QR login completed | source=login_token_success | user=501 | username=anna"),
              std::string::npos);
    EXPECT_EQ(log_text_.str().find("secret-hash-value"), std::string::npos);
    expect_clean();
}

TEST_F(QrSignIn, AccountOnAnotherDcIsFollowed) {
    // The client starts on DC 2, so the next export answers with a move to DC 4. The login is then
    // finished there through auth.importLoginToken.
    tg_.users[0].home_dc = 4;
    scan_first_token();
    auto r = run();
    ASSERT_TRUE(r.ok) << r.message;
    EXPECT_EQ(tg_.moves, std::vector<int>{4});
    EXPECT_NE(std::find(tg_.calls.begin(), tg_.calls.end(), "auth.importLoginToken"), tg_.calls.end());
    expect_clean();
}

TEST_F(QrSignIn, TwoStepPassword) {
    struct Case {
        const char* name;
        bool with_callback;
        std::string answer;
        bool ok;
        bool cancelled;
        std::string message;
    };
    // The right password has an inner space that must reach the check unchanged, while an answer
    // of spaces alone counts as a cancellation. Without a callback the run fails with advice to
    // use the code sign-in, and is not marked as cancelled.
    const Case cases[] = {
        {"password given", true, "pa ss", true, false, "Telegram подключен через QR: Анна (@anna)"},
        {"wrong password", true, "nope", false, false, "Неверный пароль двухфакторной защиты."},
        {"no answer", true, "  ", false, true, "Ввод пароля двухэтапной защиты отменен."},
        {"no callback", false, "", false, false,
         "На аккаунте Telegram включена двухэтапная защита. Войдите через код и пароль 2FA."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake is replaced before SetUp, because SetUp adds the user to it; the other way
        // round the user would be lost. The export hook goes with the old fake, so
        // scan_first_token is called again below.
        tg_ = FakeTelegram();
        TearDown();
        SetUp();
        tg_.users[0].password = "pa ss";
        tg_.users[0].home_dc = 1;  // the move answers SESSION_PASSWORD_NEEDED
        scan_first_token();
        std::vector<std::string> prompts;
        telegram::PasswordCallback cb;
        if (c.with_callback) {
            cb = [&](const std::string& p) {
                prompts.push_back(p);
                return std::optional<std::string>(c.answer);
            };
        }
        // Which calls Telegram had seen when each password step was reported.
        std::vector<std::string> seen_at_sending;
        auto r = telegram::run_telegram_qr_authorization(
            [&](const telegram::QrReport& rep) {
                reports_.push_back(rep);
                // The last call seen at the moment of this report shows what had already happened.
                // It must be account.getPassword: the parameters are fetched, and
                // auth.checkPassword has not gone out yet.
                if (rep.message == "Отправляем пароль двухэтапной защиты в Telegram...")
                    seen_at_sending.push_back(tg_.calls.empty() ? "" : tg_.calls.back());
            },
            cb, {}, 180, true, where_, tg_.factory());
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.cancelled, c.cancelled);
        EXPECT_EQ(r.message, c.message);
        // Issue #12: the sending was reported before the parameters were fetched.
        if (c.with_callback && !c.cancelled) {
            EXPECT_EQ(seen_at_sending, std::vector<std::string>{"account.getPassword"});
        }
        EXPECT_EQ(telegram::is_session_valid("session_account_1", where_), c.ok);
        if (c.with_callback) {
            EXPECT_EQ(prompts, std::vector<std::string>{"Введите пароль двухэтапной защиты Telegram."});
        }
        // The log text is not cleared between cases, so this search covers the earlier cases as
        // well.
        EXPECT_EQ(log_text_.str().find("pa ss"), std::string::npos);
        expect_clean();
    }
}

TEST_F(QrSignIn, NobodyScansUntilTheDeadline) {
    auto r = run({}, {}, 10);  // 10 behaves as 30
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.cancelled);
    EXPECT_EQ(r.message, "Время QR-авторизации истекло. Откройте окно заново и попробуйте еще раз.");
    std::set<std::string> urls;
    int scans = 0;
    for (const auto& rep : reports_) {
        if (rep.step == "scan") {
            ++scans;
            urls.insert(*rep.url);
        }
    }
    EXPECT_GE(scans, 2) << "a new token about 5 s before each expiry";
    // The fake numbers its tokens, so equal counts mean that each scan report carried a new token
    // and none was shown twice.
    EXPECT_EQ(urls.size(), static_cast<std::size_t>(scans));
    double waited = 0;
    // Single waits stay between 0.5 and 3 seconds. A turn that begins just before second 30 can
    // therefore end a little before second 33, which explains the upper bound on the total.
    for (auto w : pacer_->waits()) {
        EXPECT_LE(w.count(), 3.0);
        EXPECT_GE(w.count(), 0.5);
        waited += w.count();
    }
    EXPECT_GE(waited, 30.0);
    EXPECT_LT(waited, 33.5);
    expect_clean();
}

TEST_F(QrSignIn, StopIsHonouredAtTheNextTurn) {
    int asked = 0;
    // The callback says stop on its third call only. The count must still be 3 at the end, so the
    // answer is acted on at once and not asked for again.
    auto r = run({}, [&] { return ++asked == 3; });
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.message, "QR-авторизация отменена.");
    EXPECT_EQ(asked, 3);
    double waited = 0;
    for (auto w : pacer_->waits()) waited += w.count();
    // Two turns pass before the third question, each with at most 3 seconds of waiting.
    EXPECT_LE(waited, 6.0);
    expect_clean();
}

TEST_F(QrSignIn, TimeLimitsByPhase) {
    const std::string token_message =
        "Telegram не выдал QR-код вовремя.\n\nСначала проверьте дату и время Windows. Если время верное, "
        "закройте окно "
        "авторизации, откройте его снова и попробуйте получить новый QR-код.";
    // Running out of time on the first token request ends the operation.
    tg_.fail_once.emplace("auth.exportLoginToken", "TIMEOUT");
    auto r = run();
    EXPECT_EQ(r.message, token_message);
    EXPECT_NE(log_text_.str().find("Telegram QR login timeout | phase=token"), std::string::npos);
    expect_clean();

    tg_ = FakeTelegram();
    TearDown();
    SetUp();
    tg_.fail_once.emplace("connect", "TIMEOUT");
    r = run();
    // Only the first line is compared, so the advice that follows it may change without breaking
    // the test.
    EXPECT_EQ(r.message.substr(0, r.message.find('\n')),
              "Не удалось завершить первое защищенное подключение к Telegram.");

    // After a scan signal it only starts the next turn, which then succeeds.
    tg_ = FakeTelegram();
    TearDown();
    SetUp();
    // The export in progress has already passed its failure check, so the planted timeout hits the
    // second export. The third one finds the scan and completes the login.
    tg_.on_token_exported = [](FakeTelegram& t, int n) {
        if (n == 1) {
            t.scan(501);
            t.fail_once.emplace("auth.exportLoginToken", "TIMEOUT");
        }
    };
    r = run();
    EXPECT_TRUE(r.ok) << r.message;
}

TEST_F(QrSignIn, ValidSessionWithoutForceIsLeftAlone) {
    write_session(where_.data_dir / "session_account_1.session", 7);
    // With force off, a valid session ends the run before a client is made. Empty callbacks are
    // accepted here, including the one for reports.
    auto r = telegram::run_telegram_qr_authorization({}, {}, {}, 180, false, where_, tg_.factory());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "Telegram уже подключен. Можно запускать поиск.");
    EXPECT_EQ(tg_.clients_made, 0);
    EXPECT_TRUE(telegram::is_session_valid("session_account_1", where_));

    fs::remove(where_.data_dir / ".env");
    // Missing API credentials come out as an exception, unlike failures during the sign-in, which
    // are returned in the result.
    EXPECT_THROW(telegram::run_telegram_qr_authorization({}, {}, {}, 180, true, where_, tg_.factory()),
                 std::runtime_error);
}

}  // namespace
