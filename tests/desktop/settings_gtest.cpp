// The settings page in the window: Telegram credentials, the connection check
// and the readiness table around a sign-in, the keyword list, and the AI
// settings saved and checked against the fake AI service.
#include "base/file_modes.h"
#include "desktop/settings_page.h"

#include "desktop/results_panel.h"

#include "app/app_paths.h"
#include "app/keywords.h"
#include "desktop/support/desktop_env.h"
#include "desktop/support/qt_app.h"
#include "desktop/support/recorded_prompts.h"
#include "desktop/support/window_fixture.h"
#include "fake_ai_server.h"
#include "mtproto/session_file/session_file.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QStatusBar>
#include <QTableWidget>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using desktop::SettingsPageView;
using desktop_test::DesktopEnv;

// The account side for real (settings, readiness, the cached check), with
// only the live call to Telegram played by the test.
class AccountDriver : public desktop_test::FakeDriver {
  public:
    desktop::Readiness readiness() override { return run::readiness(); }
    telegram::ConnectionCheck validate_telegram_connection() override {
        return telegram::validate_telegram_connection(true, app::current_env_locations(), live);
    }
    telegram::LiveCheck live = [this](const telegram::LiveCheckRequest&) {
        ++live_checks;
        return telegram::ConnectionCheck{true, "connected", "Telegram подключен",
                                         "Сессия работает. Можно запускать поиск."};
    };
    std::atomic<int> live_checks{0};
};

class SettingsPageTest : public desktop_test::WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        driver_ = account_;
    }
    SettingsPageView& page() {
        if (!window_) {
            open_window();
            window_->resize(1460, 900);
            window_->show();
            window_->switch_page(desktop::ZentrikQtWindow::page_settings);
        }
        return *dynamic_cast<SettingsPageView*>(window_->settings_page());
    }
    void wait_check() {
        QSignalSpy spy(window_.get(), &desktop::ZentrikQtWindow::connection_check_finished);
        ASSERT_TRUE(spy.wait(10000));
        QApplication::processEvents();
    }
    QString row_text(const QString& name, int column) {
        auto* t = desktop_test::child<QTableWidget>(page(), "readinessTable");
        for (int r = 0; r < t->rowCount(); ++r) {
            if (t->item(r, 0)->text() == name) return t->item(r, column)->text();
        }
        return "(no row " + name + ")";
    }
    QString status_bar() { return window_->statusBar()->currentMessage(); }
    fs::path env_file() const { return app::user_data_dir() / ".env"; }

    DesktopEnv env_;  // no inherited account or AI variables; WindowTest's data folder wins
    desktop_test::RecordedPrompts prompts_;
    std::shared_ptr<AccountDriver> account_ = std::make_shared<AccountDriver>();
};

TEST_F(SettingsPageTest, WithoutCredentialsTheCheckAsksForThem) {
    auto& p = page();
    window_->check_connections_background();
    EXPECT_EQ(desktop_test::child<QLabel>(p, "statusLabel")->text(), "Проверяем Telegram");
    EXPECT_EQ(desktop_test::child<QLabel>(p, "sessionLabel")->text(), "Проверяем сессию Telegram...");
    wait_check();
    EXPECT_EQ(desktop_test::child<QLabel>(p, "statusLabel")->text(), "Нужно подключить Telegram");
    EXPECT_EQ(desktop_test::child<QLabel>(p, "sessionLabel")->text(),
              "Укажите API ID, API Hash и номер телефона.");
    EXPECT_EQ(row_text("Telegram", 1), "Нужно настроить");
    EXPECT_EQ(desktop_test::child<QLabel>(p, "readinessLabel")->text(), "Нужно завершить настройку");
    EXPECT_EQ(status_bar(), "Telegram: Укажите API ID, API Hash и номер телефона.");
    EXPECT_EQ(account_->live_checks, 0);

    p.authorize_telegram();
    EXPECT_EQ(prompts_.texts("warning").value(0), "Сначала сохраните API ID, API Hash и номер телефона.");
}

TEST_F(SettingsPageTest, AccountHealthShowsTheLimitsKeptWithTheSession) {
    EXPECT_NE(desktop_test::child<QLabel>(page(), "accountHealthLabel")->text().indexOf("не подключён"), -1);

    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    {
        mtproto::SessionFile file(mtproto::session_file_path(app::user_data_dir(), "session_account_1"));
        mtproto::StoredSession session;
        session.home_dc = 2;
        session.user_id = 7101;
        session.auth_keys[2] = std::vector<std::uint8_t>(256, 7);
        file.save_session(session);
        mtproto::AccountLimits limits;
        limits.methods["messages.getReplies"] = {now + 1800, 3600, now - 1800, 0, {}, 0};
        limits.resolutions_day = mtproto::local_day(now);
        limits.resolutions = 12;
        limits.post_search = mtproto::PostSearchQuota{10, 7, 0, false, now};
        file.save_limits(limits);
    }
    page().refresh_settings();
    const QString text = desktop_test::child<QLabel>(page(), "accountHealthLabel")->text();
    for (const char* line :
         {"Сессия: DC 2", "Поиск каналов по имени сегодня: 12 из 150", "Поиск по хэштегам: осталось 7 из 10",
          "Ожидание: чтение комментариев — 1 ч", "ещё 30 мин", "Telegram ограничил чтение комментариев"})
        EXPECT_NE(text.indexOf(QString::fromUtf8(line)), -1) << line << "\n" << text.toStdString();
}

TEST_F(SettingsPageTest, SavingCredentialsKeepsTheRestOfTheFileAndTheHash) {
    DesktopEnv::write(env_file(), "# мои настройки\nAI_MODEL=gpt-4o\nACCOUNT_1_PHONE=+70000000000\n");
    auto& p = page();
    desktop_test::child<QLineEdit>(p, "apiIdEdit")->setText(" 12345 ");
    desktop_test::child<QLineEdit>(p, "phoneEdit")->setText("+7 916 123-45-67");
    desktop_test::child<QLineEdit>(p, "apiHashEdit")->setText("0123456789abcdef0123456789abcdef");
    p.save_telegram();
    EXPECT_EQ(prompts_.texts("information").value(0), "Данные Telegram сохранены.");
    EXPECT_TRUE(desktop_test::child<QLineEdit>(p, "apiHashEdit")->text().isEmpty());
    EXPECT_EQ(desktop_test::child<QLineEdit>(p, "apiHashEdit")->placeholderText(), "•••• cdef");
    EXPECT_EQ(desktop_test::child<QLineEdit>(p, "apiIdEdit")->text(), "12345");
    const std::string text = DesktopEnv::read(env_file());
    EXPECT_NE(text.find("# мои настройки\n"), std::string::npos);
    EXPECT_NE(text.find("AI_MODEL=gpt-4o\n"), std::string::npos);
    EXPECT_NE(text.find("ACCOUNT_1_API_ID=12345"), std::string::npos);
    EXPECT_NE(text.find("ACCOUNT_1_API_HASH=0123456789abcdef0123456789abcdef"), std::string::npos);
    EXPECT_EQ(text.find("+70000000000"), std::string::npos);
    EXPECT_TRUE(base::is_owner_only(env_file()));

    // An empty hash field keeps the stored hash.
    desktop_test::child<QLineEdit>(p, "phoneEdit")->setText("+79161234568");
    p.save_telegram();
    EXPECT_NE(DesktopEnv::read(env_file()).find("0123456789abcdef0123456789abcdef"), std::string::npos);
    EXPECT_EQ(desktop_test::child<QLineEdit>(p, "apiHashEdit")->placeholderText(), "•••• cdef");
    EXPECT_EQ(row_text("Telegram", 1), "Нужно настроить");  // nothing signed in yet
}

TEST_F(SettingsPageTest, ReadinessBeforeAndAfterASignIn) {
    DesktopEnv::write(env_file(),
                      "ACCOUNT_1_API_ID=12345\nACCOUNT_1_API_HASH=0123456789abcdef0123456789abcdef\n"
                      "ACCOUNT_1_PHONE=+79161234567\n");
    app::set_keywords({});
    auto& p = page();
    EXPECT_EQ(desktop_test::child<QLabel>(p, "sessionLabel")->text(), "нужна авторизация");
    EXPECT_EQ(row_text("Telegram", 1), "Нужно настроить");
    EXPECT_EQ(desktop_test::child<QLabel>(p, "readinessLabel")->text(), "Нужно завершить настройку");

    int dialogs = 0;
    // The sign-in dialog itself is tested against the sandbox; here it only
    // leaves behind what a finished sign-in leaves.
    p.set_run_sign_in([&](QWidget*) {
        ++dialogs;
        DesktopEnv::write_session(app::user_data_dir() / "session_account_1.session", true);
        return true;
    });
    p.authorize_telegram();
    EXPECT_EQ(dialogs, 1);
    EXPECT_FALSE(window_->last_telegram_check());  // forgotten until the new check arrives
    EXPECT_EQ(desktop_test::child<QLabel>(p, "sessionLabel")->text(), "Проверяем сессию Telegram...");
    wait_check();
    EXPECT_EQ(account_->live_checks, 1);
    EXPECT_EQ(desktop_test::child<QLabel>(p, "statusLabel")->text(), "Telegram подключен");
    EXPECT_EQ(desktop_test::child<QLabel>(p, "sessionLabel")->text(),
              "Сессия работает. Можно запускать поиск.");
    EXPECT_EQ(row_text("Telegram", 1), "Готово");
    EXPECT_EQ(row_text("Ключевые слова", 1), "Нужно настроить");
    EXPECT_EQ(desktop_test::child<QLabel>(p, "readinessLabel")->text(), "Можно запускать поиск");
    EXPECT_EQ(status_bar(), "Telegram подключен");

    // A failing live check shows its own text, and the page follows it.
    account_->live = [](const telegram::LiveCheckRequest&) -> telegram::ConnectionCheck {
        throw std::runtime_error("AUTH_KEY_UNREGISTERED");
    };
    window_->check_connections_background();
    wait_check();
    EXPECT_EQ(row_text("Telegram", 1), "Нужно настроить");
    EXPECT_EQ(desktop_test::child<QLabel>(p, "readinessLabel")->text(), "Нужно завершить настройку");
    EXPECT_TRUE(status_bar().startsWith("Telegram: ")) << status_bar().toStdString();
}

TEST_F(SettingsPageTest, ASignInClosedUnfinishedAfterRemovingTheSessionIsSeen) {
    DesktopEnv::write(env_file(),
                      "ACCOUNT_1_API_ID=12345\nACCOUNT_1_API_HASH=0123456789abcdef0123456789abcdef\n"
                      "ACCOUNT_1_PHONE=+79161234567\n");
    const auto session = app::user_data_dir() / "session_account_1.session";
    DesktopEnv::write_session(session, true);
    auto& p = page();
    window_->check_connections_background();
    wait_check();
    ASSERT_EQ(row_text("Telegram", 1), "Готово");

    // The dialog starts a new sign-in (the old session goes) and is closed.
    p.set_run_sign_in([&](QWidget*) {
        fs::remove(session);
        return false;
    });
    p.authorize_telegram();
    wait_check();
    EXPECT_EQ(account_->live_checks, 1);  // no session: nothing to ask Telegram
    EXPECT_EQ(desktop_test::child<QLabel>(p, "sessionLabel")->text(),
              "Сессия не найдена или не подтверждена. Авторизуйтесь заново.");
    EXPECT_EQ(row_text("Telegram", 1), "Нужно настроить");
    EXPECT_EQ(desktop_test::child<QLabel>(p, "readinessLabel")->text(), "Нужно завершить настройку");
}

TEST_F(SettingsPageTest, KeywordsAreSavedTrimmedAndRefreshRewritesTheFields) {
    DesktopEnv::write(env_file(), "ACCOUNT_1_API_ID=777\n");
    auto& p = page();
    desktop_test::child<QLineEdit>(p, "apiIdEdit")->setText("999");
    desktop_test::child<QPlainTextEdit>(p, "keywordsEdit")->setPlainText("  тревога \n\n\nстрах\n   \n");
    p.save_keywords_from_settings();
    EXPECT_EQ(app::get_keywords(), (std::vector<std::string>{"тревога", "страх"}));
    EXPECT_EQ(desktop_test::child<QPlainTextEdit>(*window_->search_page(), "keywords")->toPlainText(),
              "тревога\nстрах");
    EXPECT_EQ(desktop_test::child<QPlainTextEdit>(p, "keywordsEdit")->toPlainText(), "тревога\nстрах");
    EXPECT_EQ(status_bar(), "Сохранено ключевых слов: 2");
    EXPECT_EQ(desktop_test::child<QLineEdit>(p, "apiIdEdit")->text(), "777");
    EXPECT_EQ(row_text("Ключевые слова", 1), "Готово");
}

TEST_F(SettingsPageTest, ProxyIsSavedOnlyWhenItParsesAndNeverShownWithItsPassword) {
    auto& p = page();
    EXPECT_FALSE(desktop_test::child<QPushButton>(p, "proxyCheckButton")->isEnabled());
    EXPECT_EQ(row_text("Прокси", 1), "(no row Прокси)");
    desktop_test::child<QLineEdit>(p, "proxyEdit")->setText("ftp://127.0.0.1:21");
    p.save_proxy();
    ASSERT_EQ(prompts_.texts("warning").size(), 1);
    EXPECT_EQ(DesktopEnv::read(env_file()).find("ftp://"), std::string::npos);

    desktop_test::child<QLineEdit>(p, "proxyEdit")->setText(" socks5://anna:topsecret@127.0.0.1:1 ");
    p.save_proxy();
    EXPECT_NE(DesktopEnv::read(env_file()).find("TELEGRAM_PROXY=socks5://anna:topsecret@127.0.0.1:1"),
              std::string::npos);
    EXPECT_TRUE(desktop_test::child<QLineEdit>(p, "proxyEdit")->text().isEmpty());
    EXPECT_TRUE(desktop_test::child<QLineEdit>(p, "proxyEdit")->placeholderText().contains("127.0.0.1:1"));
    EXPECT_FALSE(desktop_test::child<QLineEdit>(p, "proxyEdit")->placeholderText().contains("topsecret"));
    EXPECT_FALSE(status_bar().contains("topsecret"));
    EXPECT_EQ(row_text("Прокси", 1), "Готово");

    // Nothing listens there: the check fails on its worker and the row follows.
    QSignalSpy spy(&p, &SettingsPageView::proxy_check_finished);
    p.check_proxy_background();
    EXPECT_FALSE(desktop_test::child<QPushButton>(p, "proxyCheckButton")->isEnabled());
    ASSERT_TRUE(spy.wait(20000));
    EXPECT_FALSE(spy.at(0).at(0).toBool());
    EXPECT_FALSE(desktop_test::child<QLabel>(p, "proxyStatusLabel")->text().contains("topsecret"));
    EXPECT_EQ(row_text("Прокси", 1), "Нужно настроить");
    EXPECT_EQ(desktop_test::child<QLabel>(p, "readinessLabel")->text(), "Нужно завершить настройку");

    p.clear_proxy();
    EXPECT_EQ(row_text("Прокси", 1), "(no row Прокси)");
    EXPECT_TRUE(desktop_test::child<QLineEdit>(p, "proxyEdit")->placeholderText().startsWith("Не задан"));
    EXPECT_FALSE(desktop_test::child<QPushButton>(p, "proxyClearButton")->isEnabled());
}

TEST_F(SettingsPageTest, TableColumnsWidenWithTheInterfaceScale) {
    auto& p = page();
    // Wide enough for every preferred width at both scales.
    window_->resize(2560, 1440);
    window_->switch_page(desktop::ZentrikQtWindow::page_parser);
    QApplication::processEvents();
    desktop_test::child<QSplitter>(*window_, "taskSplitter")->setSizes({300, 2200});
    QApplication::processEvents();
    window_->switch_page(desktop::ZentrikQtWindow::page_settings);
    auto* results = dynamic_cast<desktop::ResultsPanelView*>(window_->results_panel());
    ASSERT_NE(results, nullptr);
    EXPECT_EQ(desktop_test::child<QTableWidget>(p, "readinessTable")->columnWidth(1), 90);
    EXPECT_EQ(desktop_test::child<QTableWidget>(*results, "historyTable")->columnWidth(6), 95);
    window_->set_ui_scale(1.25);
    EXPECT_EQ(desktop_test::child<QTableWidget>(p, "readinessTable")->columnWidth(1), 112);
    EXPECT_EQ(desktop_test::child<QTableWidget>(*results, "historyTable")->columnWidth(6), 118);
    EXPECT_EQ(desktop_test::child<QTableWidget>(*results, "leadsTable")->columnWidth(1), 237);
    window_->set_ui_scale(1.0);
    EXPECT_EQ(desktop_test::child<QTableWidget>(*results, "historyTable")->columnWidth(1), 330);
}

TEST_F(SettingsPageTest, AiSettingsSavedAndCheckedAgainstTheService) {
    fake_ai::FakeAiServer server;
    server.start();
    server.set_models({"fake-model"});
    auto& p = page();
    EXPECT_EQ(desktop_test::child<QLabel>(p, "aiStatusLabel")->text(), "Нужно подключить ИИ-анализ");
    EXPECT_EQ(row_text("ИИ-анализ", 1), "Нужно настроить");

    desktop_test::child<QComboBox>(p, "aiProviderCombo")
        ->setCurrentIndex(desktop_test::child<QComboBox>(p, "aiProviderCombo")->findData("custom"));
    EXPECT_TRUE(desktop_test::child<QLineEdit>(p, "aiBaseUrlEdit")->isVisible());
    EXPECT_FALSE(desktop_test::child<QLineEdit>(p, "aiFolderEdit")->isVisible());
    EXPECT_TRUE(desktop_test::child<QLineEdit>(p, "aiCustomModelEdit")->isVisible());
    EXPECT_EQ(desktop_test::child<QLabel>(p, "aiKeyCaption")->text(), "API ключ:");
    desktop_test::child<QLineEdit>(p, "aiKeyEdit")->setText("sk-test-1234567890");
    desktop_test::child<QLineEdit>(p, "aiBaseUrlEdit")->setText(QString::fromStdString(server.base_url()));
    desktop_test::child<QLineEdit>(p, "aiCustomModelEdit")->setText("fake-model");
    p.save_ai();
    const std::string text = DesktopEnv::read(env_file());
    EXPECT_NE(text.find("AI_PROVIDER=custom"), std::string::npos);
    EXPECT_NE(text.find("AI_API_KEY=sk-test-1234567890"), std::string::npos);
    EXPECT_NE(text.find("AI_BASE_URL=" + server.base_url()), std::string::npos);
    EXPECT_NE(text.find("AI_MODEL=fake-model"), std::string::npos);
    EXPECT_TRUE(desktop_test::child<QLineEdit>(p, "aiKeyEdit")->text().isEmpty());
    EXPECT_EQ(desktop_test::child<QLineEdit>(p, "aiKeyEdit")->placeholderText(), "•••• 7890");
    EXPECT_EQ(desktop_test::child<QLabel>(p, "aiStatusLabel")->text(), "Ключ ИИ сохранен");
    EXPECT_EQ(row_text("ИИ-анализ", 1), "Готово");
    EXPECT_TRUE(server.requests().empty()) << "saving alone talks to no service";

    QSignalSpy spy(&p, &SettingsPageView::ai_check_finished);
    p.check_ai_background();
    EXPECT_FALSE(desktop_test::child<QPushButton>(p, "aiCheckButton")->isEnabled());
    ASSERT_TRUE(spy.wait(10000));
    EXPECT_EQ(desktop_test::child<QLabel>(p, "aiStatusLabel")->text(), "ИИ-анализ подключен");
    EXPECT_EQ(desktop_test::child<QLabel>(p, "aiMessageLabel")->text(),
              "Другой сервис подключен. Выбранная модель: fake-model");
    EXPECT_TRUE(desktop_test::child<QPushButton>(p, "aiCheckButton")->isEnabled());
    EXPECT_EQ(server.requests_to("/models").size(), 1u);

    // A rejected key.
    server.push_fault({401, std::nullopt, {}});
    p.check_ai_background();
    ASSERT_TRUE(spy.wait(10000));
    EXPECT_EQ(desktop_test::child<QLabel>(p, "aiStatusLabel")->text(), "Ключ ИИ не работает");
    EXPECT_EQ(row_text("ИИ-анализ", 1), "Нужно настроить");
    EXPECT_EQ(row_text("ИИ-анализ", 2), "Сервис отклонил ключ. Проверьте ключ или создайте новый.");

    // YandexGPT: a folder instead of a base URL, a model of its own list; an
    // empty key field keeps the stored key.
    desktop_test::child<QComboBox>(p, "aiProviderCombo")
        ->setCurrentIndex(desktop_test::child<QComboBox>(p, "aiProviderCombo")->findData("yandex"));
    EXPECT_TRUE(desktop_test::child<QLineEdit>(p, "aiFolderEdit")->isVisible());
    EXPECT_FALSE(desktop_test::child<QLineEdit>(p, "aiBaseUrlEdit")->isVisible());
    desktop_test::child<QLineEdit>(p, "aiFolderEdit")->setText("b1gfolder");
    desktop_test::child<QComboBox>(p, "aiModelCombo")
        ->setCurrentIndex(
            desktop_test::child<QComboBox>(p, "aiModelCombo")->findData("yandexgpt-lite/latest"));
    p.save_ai();
    const std::string yandex = DesktopEnv::read(env_file());
    EXPECT_NE(yandex.find("AI_PROVIDER=yandex"), std::string::npos);
    EXPECT_NE(yandex.find("AI_FOLDER_ID=b1gfolder"), std::string::npos);
    EXPECT_EQ(yandex.find(server.base_url()), std::string::npos) << "the base URL is cleared";
    EXPECT_NE(yandex.find("AI_API_KEY=sk-test-1234567890"), std::string::npos);
    EXPECT_EQ(desktop_test::child<QComboBox>(p, "aiModelCombo")->currentData().toString(),
              "yandexgpt-lite/latest");
    EXPECT_FALSE(desktop_test::child<QLineEdit>(p, "aiCustomModelEdit")->isVisible());
}

}  // namespace
