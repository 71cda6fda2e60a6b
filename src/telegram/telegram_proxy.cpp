#include "telegram/telegram_proxy.h"

#include <asio/ip/tcp.hpp>

#include <mutex>

#include "base/text.h"
#include "mtproto/async.h"
#include "mtproto/crypto/random.h"
#include "mtproto/net/endpoints.h"
#include "mtproto/net/proxy_connect.h"
#include "mtproto/transport/framing.h"

namespace telegram {

std::shared_ptr<const mtproto::net::ProxyConfig> telegram_proxy(const app::EnvLocations& where) {
    const std::string value =
        base::trim(app::env_get(app::settings_env_values(where), mtproto::net::PROXY_KEY));
    if (value.empty()) return nullptr;
    return std::make_shared<const mtproto::net::ProxyConfig>(mtproto::net::parse_proxy(value));
}

namespace {

// Held only while g_outcome is copied in or out, never during a connection.
std::mutex g_outcome_mutex;
std::optional<ProxyCheck> g_outcome;  // the last thing the proxy did, replaced whole

mtproto::transport::RandomFill system_random() {
    return [](std::span<std::uint8_t> out) { mtproto::crypto::system_random().fill(out); };
}

}  // namespace

void record_proxy_outcome(bool ok, const std::string& message) {
    std::lock_guard lock(g_outcome_mutex);
    g_outcome = ProxyCheck{ok, message};
}

ProxyCheck check_proxy(const app::EnvLocations& where, std::chrono::milliseconds limit) {
    std::shared_ptr<const mtproto::net::ProxyConfig> proxy;
    try {
        proxy = telegram_proxy(where);
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
    if (!proxy) return {false, "Прокси не задан (TELEGRAM_PROXY в .env)"};
    ProxyCheck result;
    try {
        const auto endpoints = mtproto::net::Endpoints::from_environment();
        const auto& dc = endpoints.address(2);
        base::run_on_own_loop<int>([&](asio::any_io_executor ex) -> asio::awaitable<int> {
            asio::ip::tcp::socket socket(ex);
            co_await mtproto::net::connect_through_proxy(
                socket, *proxy, dc.host, static_cast<std::uint16_t>(dc.port), limit, system_random());
            co_return 0;
        });
        result = {true, "Прокси отвечает (" + proxy->describe() + ")"};
    } catch (const mtproto::net::ProxyError& e) {
        result = {false, e.what()};
    } catch (const std::exception& e) {
        result = {false,
                  "Не удалось проверить прокси (" + proxy->describe() + "): " + base::cut(e.what(), 160)};
    }
    record_proxy_outcome(result.ok, result.message);
    return result;
}

std::optional<app::ReadinessItem> proxy_readiness_item(const app::EnvLocations& where) {
    std::shared_ptr<const mtproto::net::ProxyConfig> proxy;
    try {
        proxy = telegram_proxy(where);
    } catch (const std::exception& e) {
        // A malformed value fails the item at once, whatever the last outcome was.
        return app::ReadinessItem{"Прокси", false, true, e.what()};
    }
    if (!proxy) return std::nullopt;
    std::optional<ProxyCheck> last;
    {
        std::lock_guard lock(g_outcome_mutex);
        // Copied under the lock so that the item is built after the lock is released.
        last = g_outcome;
    }
    if (last && !last->ok) return app::ReadinessItem{"Прокси", false, true, last->message};
    if (last) return app::ReadinessItem{"Прокси", true, true, last->message};
    // A proxy with no recorded outcome passes the item, and the text says that it has not been
    // checked yet.
    return app::ReadinessItem{"Прокси", true, true,
                              "Подключение через " + proxy->describe() + " (ещё не проверено)"};
}

}  // namespace telegram
