// The proxy the user set for Telegram (TELEGRAM_PROXY in the merged .env
// values), for every connection the account makes: the reader session, the
// second connection of the hashtag search, both sign-ins and the live check.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/environment.h"
#include "app/readiness_item.h"
#include "mtproto/net/proxy.h"

namespace telegram {

// Null when the key is unset or blank. A malformed value throws
// mtproto::net::ProxyConfigError, whose text names the key: connecting
// directly instead would bypass a proxy the user asked for.
std::shared_ptr<const mtproto::net::ProxyConfig> telegram_proxy(
    const app::EnvLocations& where = app::current_env_locations());

struct ProxyCheck {
    bool ok = false;
    std::string message;  // Russian, for the user; never the credentials
};

// Connects to the proxy and through it towards Telegram (DC 2), on its own
// loop within `limit`; the outcome is kept for proxy_readiness_item. A
// missing proxy is a failure with its own text. Never throws.
ProxyCheck check_proxy(const app::EnvLocations& where = app::current_env_locations(),
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

// Remembers what the proxy did during another connection (the live check).
void record_proxy_outcome(bool ok, const std::string& message);

// The item "Прокси" of the readiness list, only while TELEGRAM_PROXY is set:
// a malformed value or a proxy that failed at its last check or connection
// fails it. Reads no network.
std::optional<app::ReadinessItem> proxy_readiness_item(
    const app::EnvLocations& where = app::current_env_locations());

}  // namespace telegram
