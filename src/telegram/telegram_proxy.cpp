#include "telegram/telegram_proxy.h"

#include "base/text.h"

namespace telegram {

std::shared_ptr<const mtproto::net::ProxyConfig> telegram_proxy(const app::EnvLocations& where) {
    const std::string value = base::trim(app::env_get(app::_env_values(where), mtproto::net::PROXY_KEY));
    if (value.empty()) return nullptr;
    return std::make_shared<const mtproto::net::ProxyConfig>(mtproto::net::parse_proxy(value));
}

}  // namespace telegram
