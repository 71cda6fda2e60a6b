// The reader session of a search run: the first account whose session file
// holds a signed-in user, connected for the whole run and used only to read.
//
// Both coroutines run on the run's loop, which owns the client from start to
// stop; nothing else may use it. Neither passes a failure on: every account
// that cannot start is logged (and, when its session looked valid, reported
// as a "Подключение" event) and the next is tried. A cancellation is the
// exception: the start closes its connection and throws CancelledError.
#pragma once

#include "app/environment.h"
#include "telegram/telegram_account.h"

#include <asio/awaitable.hpp>

#include <exception>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mtproto {
class Client;
}

namespace telegram {

// A started client, or none when no account could start.
asio::awaitable<std::shared_ptr<mtproto::Client>> start_reader_client(
    std::vector<Account> accounts, app::EnvLocations where = app::current_env_locations());

asio::awaitable<void> stop_reader_client(std::shared_ptr<mtproto::Client> client);

// Asks Telegram for the signed-in user, within the connect time limit: throws
// the RpcError (AUTH_KEY_UNREGISTERED for a revoked session), TimeoutError or
// transport failure when the session no longer works.
asio::awaitable<void> check_reader_client(mtproto::Client& client);

// Whether a failure means the session was revoked or expired, so that only
// signing in again helps.
bool is_session_lost(const std::exception& failure);

// When the accounts could not start because Telegram makes the account wait
// before it connects again (a wait met now or remembered from an earlier
// process, kept in the session file): the text that names the wait.
std::optional<std::string> reader_flood_text(const std::vector<Account>& accounts,
                                             app::EnvLocations where = app::current_env_locations());

}  // namespace telegram
