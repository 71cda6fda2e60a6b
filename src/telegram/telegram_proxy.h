// The proxy the user set for Telegram (TELEGRAM_PROXY in the merged .env
// values), for every connection the account makes: the reader session, the
// second connection of the hashtag search, both sign-ins and the live check.
#pragma once

#include <memory>

#include "app/environment.h"
#include "mtproto/net/proxy.h"

namespace telegram {

// Null when the key is unset or blank. A malformed value throws
// mtproto::net::ProxyConfigError, whose text names the key: connecting
// directly instead would bypass a proxy the user asked for.
std::shared_ptr<const mtproto::net::ProxyConfig> telegram_proxy(
    const app::EnvLocations& where = app::current_env_locations());

}  // namespace telegram
