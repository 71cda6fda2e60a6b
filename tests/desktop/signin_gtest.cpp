// Both sign-in dialogs against the loopback Telegram: the code way with and
// without a two-step password, resending, the QR way scanned through the
// sandbox's control port, and closing while it waits.
// NB: the sandbox's headers come before any Qt header, whose `emit` macro
// would eat a method of the same name in the transport.
#include "mtproto/net/endpoints.h"
#include "sandbox_running.h"

#include "desktop/support/desktop_env.h"
#include "desktop/support/qt_app.h"
#include "desktop/support/recorded_prompts.h"
#include "desktop/telegram_auth_dialog.h"
#include "desktop/telegram_qr_dialog.h"
#include "telegram/session_files.h"
#include "telegram/telegram_account.h"

#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using desktop::TelegramAuthDialog;
using desktop::TelegramQrAuthDialog;
using desktop_test::DesktopEnv;

// Phone numbers as they are written into the account settings. They have to match accounts in the
// world file that the suite loads, since the sandbox answers by its own list of accounts.
constexpr const char* ANNA = "+79161234567";
constexpr const char* VERA = "+79161234569";  // two-step password
constexpr const char* DINA = "+79161234571";  // app, then SMS, then a call
constexpr std::int64_t ANNA_ID = 7101, VERA_ID = 7103;
constexpr const char* VERA_PASSWORD = "secret-2fa";
// Upper bound for one wait, in milliseconds. A wait returns as soon as its signal arrives, so a
// passing test doesn't spend this time.
constexpr int WAIT_MS = 30000;

// Fixture for the dialogs that talk to the sandbox. One sandbox serves the whole suite, while the
// folders, the environment and the recorded prompts are new for each test. Sandbox state changed
// by one test can therefore be met by the next, but a session file can't.
class SignInDialogs : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Started once per suite and kept in a static pointer, because gtest makes a new fixture
        // object for each test and a plain member would not survive between them.
        sandbox_ = new sandbox_test::RunningSandbox(
            sandbox::World::load_file(ZENTRIK_SOURCE_DIR "/tests/telegram/data/account_world.json"));
    }
    static void TearDownTestSuite() {
        delete sandbox_;
        sandbox_ = nullptr;
    }

    // The fixture's members exist before this runs, so env_ has already cleared the inherited
    // variables when the sandbox environment is set up on its root.
    void SetUp() override {
        desktop_test::ensure_application();
        sandbox_env_.emplace(*sandbox_, env_.root());
    }
    // Ends the sandbox environment while the folders of env_ still exist.
    void TearDown() override { sandbox_env_.reset(); }

    // Writes the settings of account 1, replacing an earlier file. Call it before building a
    // dialog: the first status text already names the phone. The API id and hash are the same for
    // each account, so the phone alone picks who signs in.
    void credentials(const char* phone) {
        DesktopEnv::write(
            env_.data_dir() / ".env",
            std::string("ACCOUNT_1_API_ID=12345\nACCOUNT_1_API_HASH=0123456789abcdef0123456789abcdef\n") +
                "ACCOUNT_1_PHONE=" + phone + "\n");
    }
    // Judges by the session stored under the test's folders, not by what the dialog displays, so
    // it also proves that the sign-in reached the disk.
    bool signed_in() const { return telegram::is_session_valid(telegram::PRIMARY_SESSION, env_.where()); }

    // Runs one step of the code way and waits for its answer.
    static void step(TelegramAuthDialog& d, const std::function<void()>& press) {
        // The spy must exist before the press, or a worker that finishes quickly could signal
        // unseen and the wait would run to its limit.
        QSignalSpy done(&d, &TelegramAuthDialog::worker_finished);
        press();
        EXPECT_TRUE(d.busy());
        // A fatal assertion here leaves only this helper. The calling test goes on, so its later
        // checks can fail as a consequence of this one.
        ASSERT_TRUE(done.wait(WAIT_MS));
        EXPECT_FALSE(d.busy());
    }
    // No file under the test's folders holds `secret`.
    void expect_nowhere(const std::string& secret) const {
        // Covers the data and the working directory, both of which lie below the root. Files are
        // compared as raw bytes, so a text inside a binary session file is found too, as long as
        // it is stored unencoded.
        for (const auto& e : fs::recursive_directory_iterator(env_.root())) {
            if (!e.is_regular_file()) continue;
            EXPECT_EQ(DesktopEnv::read(e.path()).find(secret), std::string::npos) << e.path();
        }
    }
    // Shows the QR dialog and waits until it shows a QR; the link it encodes.
    static std::string wait_for_qr(TelegramQrAuthDialog& d, QSignalSpy& reports) {
        // Showing the dialog is enough to start the login, with no button pressed. The spy passed
        // in must therefore be attached before this call.
        d.show();
        for (int tries = 0; tries < 100; ++tries) {
            // Reads the reports already recorded before waiting for another, because one may have
            // come in during show(). Reports without a link are passed over, and the first link
            // found is returned.
            for (int i = 0; i < reports.count(); ++i) {
                const auto r = reports.at(i).at(0).value<telegram::QrReport>();
                if (r.url) return *r.url;
            }
            if (!reports.wait(WAIT_MS)) break;
        }
        // The failure is not fatal and the caller receives an empty link, so a test that uses it
        // carries on and reports further failures.
        ADD_FAILURE() << "no QR shown";
        return {};
    }

    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
    static sandbox_test::RunningSandbox* sandbox_;
    DesktopEnv env_;
    std::optional<sandbox_test::SandboxEnvironment> sandbox_env_;
    // Installed with the fixture, before a test body can open a dialog, and declared last, so the
    // real prompts come back before the folders are removed.
    desktop_test::RecordedPrompts prompts_;
};

sandbox_test::RunningSandbox* SignInDialogs::sandbox_ = nullptr;

TEST_F(SignInDialogs, CodeWithoutPassword) {
    credentials(ANNA);
    TelegramAuthDialog d(nullptr, env_.where());
    d.show();
    EXPECT_TRUE(desktop_test::child<QLabel>(d, "statusLabel")
                    ->text()
                    .contains("запросить код на номер +79161234567."));
    EXPECT_FALSE(desktop_test::child<QLineEdit>(d, "codeEdit")->isEnabled());
    EXPECT_FALSE(desktop_test::child<QPushButton>(d, "confirmButton")->isEnabled());
    EXPECT_FALSE(desktop_test::child<QLineEdit>(d, "passwordEdit")->isVisible());

    step(d, [&] { d.request_code(); });
    EXPECT_TRUE(
        desktop_test::child<QLabel>(d, "statusLabel")
            ->text()
            .endsWith(
                " Telegram не дал альтернативный способ доставки, поэтому повторный запрос недоступен."));
    EXPECT_FALSE(d.phone_code_hash.isEmpty());
    EXPECT_EQ(desktop_test::child<QPushButton>(d, "requestButton")->text(), "Получить новый код");
    EXPECT_FALSE(desktop_test::child<QPushButton>(d, "requestButton")->isEnabled());
    EXPECT_FALSE(desktop_test::child<QPushButton>(d, "resendButton")->isEnabled());
    EXPECT_TRUE(desktop_test::child<QLineEdit>(d, "codeEdit")->isEnabled());

    d.confirm_code();  // no code typed
    EXPECT_EQ(prompts_.texts("warning").value(0), "Введите код из Telegram.");

    desktop_test::child<QLineEdit>(d, "codeEdit")->setText("00000");
    step(d, [&] { QTest::keyClick(desktop_test::child<QLineEdit>(d, "codeEdit"), Qt::Key_Return); });
    EXPECT_EQ(prompts_.texts("warning").value(1),
              "Неверный код из Telegram. Проверьте код и попробуйте еще раз.");
    EXPECT_EQ(desktop_test::child<QLabel>(d, "statusLabel")->text(),
              "Неверный код из Telegram. Проверьте код и попробуйте еще раз.");
    EXPECT_TRUE(d.isVisible());

    desktop_test::child<QLineEdit>(d, "codeEdit")->setText(" 246 80 ");
    step(d, [&] { d.confirm_code(); });
    EXPECT_EQ(prompts_.texts("information").value(0), "Telegram подключен: Анна Ридер (@anna_reader)");
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_TRUE(signed_in());
}

TEST_F(SignInDialogs, CodeWithTheTwoStepPassword) {
    credentials(VERA);
    TelegramAuthDialog d(nullptr, env_.where());
    d.show();
    step(d, [&] { d.request_code(); });
    desktop_test::child<QLineEdit>(d, "codeEdit")->setText("11111");
    prompts_.passwords = {std::nullopt};  // the box is cancelled
    step(d, [&] { d.confirm_code(); });
    ASSERT_EQ(prompts_.texts("password").size(), 1);
    EXPECT_EQ(prompts_.shown.back().title, "Пароль Telegram 2FA");
    EXPECT_TRUE(prompts_.texts("password").value(0).endsWith("\n\nПароль не сохраняется в Zentrik."));
    EXPECT_TRUE(desktop_test::child<QLineEdit>(d, "passwordEdit")->isVisible());
    EXPECT_EQ(desktop_test::child<QPushButton>(d, "confirmButton")->text(), "Подтвердить пароль");
    EXPECT_FALSE(signed_in());

    d.confirm_code();  // the row is shown but empty
    EXPECT_EQ(prompts_.texts("warning").value(0), "Введите пароль двухфакторной защиты Telegram.");

    // The password asked for during the sign-in, answered in the box.
    TelegramAuthDialog again(nullptr, env_.where());
    again.show();
    step(again, [&] { again.request_code(); });
    desktop_test::child<QLineEdit>(again, "codeEdit")->setText("11111");
    prompts_.passwords = {QString(VERA_PASSWORD)};
    step(again, [&] { again.confirm_code(); });
    EXPECT_EQ(desktop_test::child<QLineEdit>(again, "passwordEdit")->text(), VERA_PASSWORD);
    EXPECT_EQ(again.result(), QDialog::Accepted) << prompts_.shown.back().text.toStdString();
    EXPECT_TRUE(signed_in());
    expect_nowhere(VERA_PASSWORD);
}

TEST_F(SignInDialogs, ResendFollowsTheNextDeliveryAndAnExpiredCodeStartsOver) {
    credentials(DINA);
    TelegramAuthDialog d(nullptr, env_.where());
    d.show();
    step(d, [&] { d.request_code(); });
    EXPECT_TRUE(d.can_resend_code);
    EXPECT_TRUE(desktop_test::child<QPushButton>(d, "resendButton")->isEnabled());
    const QString first = d.phone_code_hash;
    step(d, [&] { d.resend_code(); });
    EXPECT_TRUE(desktop_test::child<QLabel>(d, "statusLabel")
                    ->text()
                    .startsWith("Повторный код запрошен для +79161234571. Telegram выбрал доставку: SMS."))
        << desktop_test::child<QLabel>(d, "statusLabel")->text().toStdString();
    EXPECT_NE(d.phone_code_hash, first);

    d.phone_code_hash = first;  // a code replaced since
    step(d, [&] { d.resend_code(); });
    EXPECT_EQ(prompts_.texts("warning").value(0),
              "Код устарел. Нажмите «Получить новый код», но лучше после небольшой паузы.");
    EXPECT_TRUE(d.phone_code_hash.isEmpty());
    EXPECT_TRUE(desktop_test::child<QPushButton>(d, "requestButton")->isEnabled());
    EXPECT_EQ(desktop_test::child<QPushButton>(d, "requestButton")->text(), "Получить новый код");
    EXPECT_FALSE(desktop_test::child<QLineEdit>(d, "codeEdit")->isEnabled());
    EXPECT_FALSE(desktop_test::child<QPushButton>(d, "confirmButton")->isEnabled());
    EXPECT_FALSE(desktop_test::child<QPushButton>(d, "resendButton")->isEnabled());
}

TEST_F(SignInDialogs, QrScannedSignsIn) {
    credentials(ANNA);
    TelegramQrAuthDialog d(nullptr, true, env_.where());
    QSignalSpy reports(&d, &TelegramQrAuthDialog::qr_ready);
    QSignalSpy finished(&d, &QDialog::finished);
    const std::string link = wait_for_qr(d, reports);
    EXPECT_FALSE(desktop_test::child<QLabel>(d, "qrLabel")->pixmap().isNull());
    EXPECT_EQ(desktop_test::child<QProgressBar>(d, "progress")->value(), 100);
    EXPECT_TRUE(desktop_test::child<QLabel>(d, "qrStep_scan")->text().startsWith("→ 3."));
    EXPECT_EQ(sandbox_->scan_over_control_port(link, ANNA_ID)["status"], 200);
    ASSERT_TRUE(finished.wait(WAIT_MS));
    EXPECT_EQ(d.result(), QDialog::Accepted);
    EXPECT_EQ(prompts_.texts("information").value(0),
              "Telegram подключен через QR: Анна Ридер (@anna_reader)");
    EXPECT_TRUE(signed_in());
}

TEST_F(SignInDialogs, QrWithTheTwoStepPassword) {
    credentials(VERA);
    {
        // Typed before scanning: no prompt, the sign-in completes.
        TelegramQrAuthDialog d(nullptr, true, env_.where());
        desktop_test::child<QLineEdit>(d, "passwordEdit")->setText(VERA_PASSWORD);
        QSignalSpy reports(&d, &TelegramQrAuthDialog::qr_ready);
        QSignalSpy finished(&d, &QDialog::finished);
        sandbox_->scan_over_control_port(wait_for_qr(d, reports), VERA_ID);
        ASSERT_TRUE(finished.wait(WAIT_MS));
        EXPECT_EQ(d.result(), QDialog::Accepted);
        EXPECT_TRUE(prompts_.texts("password").isEmpty());
        EXPECT_TRUE(signed_in());
    }
    expect_nowhere(VERA_PASSWORD);
    {
        // Left empty: the dialog asks to retry with the password, no warning.
        TelegramQrAuthDialog d(nullptr, true, env_.where());
        QSignalSpy reports(&d, &TelegramQrAuthDialog::qr_ready);
        QSignalSpy asked(&d, &TelegramQrAuthDialog::qr_password_requested);
        QSignalSpy ended(&d, &TelegramQrAuthDialog::qr_finished);
        sandbox_->scan_over_control_port(wait_for_qr(d, reports), VERA_ID);
        ASSERT_TRUE(ended.wait(WAIT_MS));
        EXPECT_EQ(asked.count(), 1);
        EXPECT_TRUE(ended.at(0).at(0).value<desktop::QrResult>().cancelled);
        EXPECT_EQ(desktop_test::child<QProgressBar>(d, "progress")->value(), 50);
        EXPECT_TRUE(desktop_test::child<QLabel>(d, "qrStep_password")->text().startsWith("→ 4."));
        EXPECT_EQ(
            desktop_test::child<QLabel>(d, "statusLabel")->text(),
            "Telegram запросил облачный пароль. Повторите QR-вход и введите пароль до сканирования QR.");
        EXPECT_TRUE(desktop_test::child<QLabel>(d, "passwordHint")
                        ->text()
                        .startsWith("На аккаунте включена двухэтапная защита"));
        EXPECT_TRUE(d.isVisible());
        EXPECT_TRUE(prompts_.texts("warning").isEmpty());
    }
}

TEST_F(SignInDialogs, ClosingTheQrDialogWhileItWaitsShowsNothingLater) {
    credentials(ANNA);
    auto d = std::make_unique<TelegramQrAuthDialog>(nullptr, true, env_.where());
    QSignalSpy reports(d.get(), &TelegramQrAuthDialog::qr_ready);
    const std::string link = wait_for_qr(*d, reports);
    const int seen = reports.count();
    QTest::mouseClick(desktop_test::child<QPushButton>(*d, "closeButton"), Qt::LeftButton);
    EXPECT_TRUE(d->stop_requested());
    EXPECT_EQ(d->result(), QDialog::Rejected);
    // A scan now reaches a login that is ending; nothing of it reaches the dialog.
    sandbox_->scan_over_control_port(link, ANNA_ID);
    QTest::qWait(4000);  // the operation tests for a stop at least every 3 s
    EXPECT_EQ(reports.count(), seen);
    d.reset();
    QTest::qWait(200);
    EXPECT_TRUE(prompts_.shown.empty());
}

TEST_F(SignInDialogs, QrWithoutCredentialsFailsInsteadOfStayingBusy) {
    TelegramQrAuthDialog d(nullptr, true, env_.where());
    QSignalSpy ended(&d, &TelegramQrAuthDialog::qr_finished);
    d.show();
    ASSERT_TRUE(ended.wait(WAIT_MS));
    EXPECT_EQ(desktop_test::child<QProgressBar>(d, "progress")->maximum(), 100);  // no longer the busy bar
    EXPECT_EQ(desktop_test::child<QProgressBar>(d, "progress")->value(), 0);
    ASSERT_EQ(prompts_.texts("warning").size(), 1);
    EXPECT_EQ(desktop_test::child<QLabel>(d, "statusLabel")->text(), prompts_.texts("warning").value(0));
    EXPECT_TRUE(d.isVisible());
    EXPECT_TRUE(desktop_test::child<QPushButton>(d, "closeButton")->isEnabled());
}

TEST(QrDialog, StepDisplayAndTheDrawnCode) {
    desktop_test::ensure_application();
    TelegramQrAuthDialog d;
    d._set_qr_step("token");
    EXPECT_EQ(desktop_test::child<QLabel>(d, "qrStep_connect")->text(), "✓ 1. Подключаемся к Telegram");
    EXPECT_TRUE(desktop_test::child<QLabel>(d, "qrStep_connect")->styleSheet().contains("#0F7A3A"));
    EXPECT_EQ(desktop_test::child<QLabel>(d, "qrStep_token")->text(), "→ 2. Запрашиваем безопасный QR-код");
    EXPECT_TRUE(desktop_test::child<QLabel>(d, "qrStep_token")->styleSheet().contains("700"));
    EXPECT_EQ(desktop_test::child<QLabel>(d, "qrStep_scan")->text(), "3. Ждем сканирование на телефоне");
    EXPECT_TRUE(desktop_test::child<QLabel>(d, "qrStep_scan")->styleSheet().contains("400"));
    d._set_qr_step("unknown");
    EXPECT_EQ(desktop_test::child<QLabel>(d, "qrStep_connect")->text(), "→ 1. Подключаемся к Telegram");
    EXPECT_EQ(desktop_test::child<QLabel>(d, "qrStep_token")->text(), "2. Запрашиваем безопасный QR-код");

    const QImage qr = desktop::_qr_image("tg://login?token=AQID");
    ASSERT_EQ(qr.size(), QSize(300, 300));
    EXPECT_EQ(QColor(qr.pixel(5, 5)), QColor(Qt::white));  // the quiet border
    EXPECT_EQ(QColor(qr.pixel(119, 150)), QColor("#229ED9")) << "the badge sits in the centre";
    EXPECT_EQ(QColor(qr.pixel(109, 150)), QColor(Qt::white)) << "the badge's white ring";
    int dark = 0;
    for (int y = 0; y < 300; y += 3) {
        for (int x = 0; x < 300; x += 3) dark += qGray(qr.pixel(x, y)) < 60;
    }
    EXPECT_GT(dark, 1000) << "modules are drawn";
}

}  // namespace
