// POSIX only: the loopback proxies (microsocks, tinyproxy) are Debian programs.
#ifndef _WIN32
// TELEGRAM_PROXY as the account code reads it (from the merged .env values),
// and the check that says whether the proxy answers.
#include <gtest/gtest.h>
#include "base/process.h"
#include "base/process_env.h"

#include <filesystem>

#include "app/environment.h"
#include "mtproto/net/proxy.h"
#include "sandbox_direct.h"
#include "sandbox_proxies.h"
#include "sandbox_running.h"
#include "telegram/telegram_proxy.h"

namespace fs = std::filesystem;
namespace net = mtproto::net;

namespace {

fs::path temp_dir() {
    auto d =
        fs::temp_directory_path() / ("telegram_proxy_test_" + std::to_string(base::current_process_id()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

}  // namespace

TEST(TelegramProxy, TheSettingComesFromTheEnvFilesAndAMalformedOneIsAnError) {
    auto dir = temp_dir();
    app::EnvLocations where{dir / "root", dir / "work", dir / "data"};
    for (const auto& d : {where.project_root, where.working_dir, where.data_dir}) fs::create_directories(d);
    base::unset_process_env(net::PROXY_KEY);
    EXPECT_EQ(telegram::telegram_proxy(where), nullptr);

    app::write_env_values(where.data_dir / ".env", {{"TELEGRAM_PROXY", "socks5://u:p@127.0.0.1:1080"}});
    auto proxy = telegram::telegram_proxy(where);
    ASSERT_NE(proxy, nullptr);
    EXPECT_EQ(proxy->kind, net::ProxyKind::Socks5);
    EXPECT_EQ(proxy->username, "u");

    app::write_env_values(where.data_dir / ".env", {{"TELEGRAM_PROXY", "127.0.0.1:1080"}});
    EXPECT_THROW(telegram::telegram_proxy(where), net::ProxyConfigError);
    app::write_env_values(where.data_dir / ".env", {{"TELEGRAM_PROXY", "  "}});
    EXPECT_EQ(telegram::telegram_proxy(where), nullptr);
}

TEST(TelegramProxy, TheCheckAndTheReadinessItemSayWhetherTheProxyAnswers) {
    auto dir = temp_dir();
    app::EnvLocations where{dir / "root", dir / "work", dir / "data"};
    for (const auto& d : {where.project_root, where.working_dir, where.data_dir}) fs::create_directories(d);
    base::unset_process_env(net::PROXY_KEY);
    EXPECT_FALSE(telegram::proxy_readiness_item(where).has_value()) << "no proxy, no item";
    EXPECT_FALSE(telegram::check_proxy(where).ok);

    // The check goes towards DC 2: here the sandbox's address, for which
    // the SOCKS5 proxy opens a tunnel.
    sandbox_test::RunningSandbox sb(sandbox_test::test_world());
    sandbox_test::SandboxEnvironment pointed(sb, dir);
    const int port = sandbox_test::free_port();
    auto socks = sandbox_test::start_microsocks(port, "reader", "right");

    struct Case {
        const char* name;
        std::string value;
        bool ok;
        const char* text;
    };
    const Case cases[] = {
        {"answers", "socks5://reader:right@127.0.0.1:" + std::to_string(port), true, "Прокси отвечает"},
        {"wrong password", "socks5://reader:wrong@127.0.0.1:" + std::to_string(port), false,
         "Прокси не принял логин и пароль"},
        {"nobody there", "socks5://127.0.0.1:" + std::to_string(sandbox_test::free_port()), false,
         "Прокси не отвечает"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app::write_env_values(where.data_dir / ".env", {{"TELEGRAM_PROXY", c.value}});
        auto check = telegram::check_proxy(where, std::chrono::seconds(3));
        EXPECT_EQ(check.ok, c.ok) << check.message;
        EXPECT_EQ(check.message.rfind(c.text, 0), 0u) << check.message;
        EXPECT_EQ(check.message.find("right"), std::string::npos);
        auto item = telegram::proxy_readiness_item(where);
        ASSERT_TRUE(item.has_value());
        EXPECT_EQ(item->name, "Прокси");
        EXPECT_TRUE(item->required);
        EXPECT_EQ(item->ok, c.ok);
        EXPECT_EQ(item->text, check.message);
    }

    app::write_env_values(where.data_dir / ".env", {{"TELEGRAM_PROXY", "socks5://nowhere"}});
    auto item = telegram::proxy_readiness_item(where);
    ASSERT_TRUE(item.has_value());
    EXPECT_FALSE(item->ok);
    EXPECT_EQ(item->text.rfind("Неверное значение TELEGRAM_PROXY", 0), 0u) << item->text;
}
#endif
