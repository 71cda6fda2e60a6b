// TELEGRAM_PROXY as the account code reads it: from the merged .env values.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/environment.h"
#include "mtproto/net/proxy.h"
#include "telegram/telegram_proxy.h"

namespace fs = std::filesystem;
namespace net = mtproto::net;

namespace {

fs::path temp_dir() {
    auto d = fs::temp_directory_path() / ("telegram_proxy_test_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

}  // namespace

TEST(TelegramProxy, TheSettingComesFromTheEnvFilesAndAMalformedOneIsAnError) {
    auto dir = temp_dir();
    app::EnvLocations where{dir / "root", dir / "work", dir / "data"};
    for (const auto& d : {where.project_root, where.working_dir, where.data_dir}) fs::create_directories(d);
    ::unsetenv(net::PROXY_KEY);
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
