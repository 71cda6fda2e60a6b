#include "telegram/auth_client.h"

#include <stdexcept>

namespace telegram {

// NB: until the MTProto client is in the tree this build cannot reach
// Telegram; sign-in says so plainly instead of pretending to work.
AuthClientFactory default_auth_client_factory() {
    return [](asio::any_io_executor, const AuthClientOptions&) -> std::unique_ptr<AuthClient> {
        throw std::runtime_error("Вход в Telegram недоступен в этой сборке.");
    };
}

}  // namespace telegram
