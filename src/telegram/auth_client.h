// What the sign-in operations and the connection check need of one
// short-lived Telegram connection on a session file. The operations are
// written against this seam so that they run the same over our MTProto
// client and over the in-memory fake of the tests.
//
// Ownership: one AuthClient per operation, created on the operation's own
// loop and used only there. Errors: every coroutine throws mtproto::RpcError
// for Telegram's answers, mtproto::TimeoutError / CancelledError and the
// library's transport errors otherwise. Cancellation: every suspension point
// honours the awaiting coroutine's cancellation slot (the time limits of the
// operations rely on it).
#pragma once

#include "mtproto/tl/value.h"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mtproto/net/proxy.h"

namespace telegram {

struct AuthClientOptions {
    std::string session_name;
    int api_id = 0;
    std::string api_hash;
    std::string phone;  // empty for QR sign-in
    std::filesystem::path working_dir;
    bool updates = false;                                    // update handling on
    std::shared_ptr<const mtproto::net::ProxyConfig> proxy;  // every connection through it when set
};

class AuthClient {
  public:
    virtual ~AuthClient() = default;

    // Connects with the session's stored auth key, creating and storing a new
    // one when the session has none.
    virtual asio::awaitable<void> connect() = 0;
    virtual asio::awaitable<mtproto::tl::Object> invoke(mtproto::tl::Object request) = 0;
    // The signed-in account's own user, or a null object when there is none.
    virtual asio::awaitable<mtproto::tl::Object> get_me() = 0;
    // Records the user in the session (a user account, not a bot) and writes
    // the session to its file.
    virtual asio::awaitable<void> save_signed_in_user(std::int64_t user_id) = 0;

    // Called on the client's loop for every raw update, before any other
    // handler; an empty function removes it.
    virtual void set_update_handler(std::function<void(const mtproto::tl::Object&)> handler) = 0;
    virtual asio::awaitable<void> start_updates() = 0;
    virtual asio::awaitable<void> stop_updates() = 0;

    // Drops the connection, makes `dc_id` the session's home DC, creates and
    // stores an auth key there and connects to it.
    virtual asio::awaitable<void> move_to_dc(int dc_id) = 0;

    virtual asio::awaitable<void> disconnect() = 0;
    virtual void close_storage() = 0;
};

using AuthClientFactory =
    std::function<std::unique_ptr<AuthClient>(asio::any_io_executor, const AuthClientOptions&)>;

// The client over our MTProto library and the session file.
AuthClientFactory default_auth_client_factory();

}  // namespace telegram
