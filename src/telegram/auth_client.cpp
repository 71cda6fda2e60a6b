#include "telegram/auth_client.h"

#include "base/time.h"
#include "mtproto/client.h"
#include "mtproto/net/endpoints.h"
#include "mtproto/session_file/session_file.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>

namespace telegram {

using mtproto::tl::Object;
using mtproto::tl::Value;
using namespace std::chrono_literals;

namespace {

// Our own time limits govern each step; the client's defaults only have to
// be no tighter.
constexpr auto CLIENT_CALL_LIMIT = 120s;
constexpr auto CLIENT_CONNECT_LIMIT = 90s;

Object get_self_request() {
    return mtproto::tl::make("users.getUsers", {{"id", Value::Vector{mtproto::tl::make("inputUserSelf")}}});
}

Object get_state_request() {
    return mtproto::tl::make("updates.getState");
}

// Telegram wraps its updates (updateShort, updates, updatesCombined); the
// sign-in code looks for single Update objects such as updateLoginToken.
void for_each_update(const Object& received, const std::function<void(const Object&)>& handler) {
    if (received.is_null()) return;
    if (received.name() == "updateShort" && received.has("update")) {
        handler(received["update"].as_object());
        return;
    }
    if ((received.name() == "updates" || received.name() == "updatesCombined") && received.has("updates")) {
        for (const Value& u : received["updates"].as_vector()) {
            if (u.is_object()) handler(u.as_object());
        }
        return;
    }
    handler(received);
}

class MtprotoAuthClient final : public AuthClient {
  public:
    MtprotoAuthClient(asio::any_io_executor ex, const AuthClientOptions& options)
        : executor_(std::move(ex)),
          store_(std::make_shared<mtproto::SessionFile>(
              mtproto::session_file_path(options.working_dir, options.session_name))),
          endpoints_(mtproto::net::Endpoints::from_environment()) {
        client_options_.api_id = options.api_id;
        client_options_.api_hash = options.api_hash;
        client_options_.call_limit = CLIENT_CALL_LIMIT;
        client_options_.connect_limit = CLIENT_CONNECT_LIMIT;
        client_options_.transport.proxy = options.proxy;
        make_client();
    }

    asio::awaitable<void> connect() override { co_await client_->connect(); }

    asio::awaitable<Object> invoke(Object request) override {
        Value v = co_await client_->invoke(std::move(request));
        if (!v.is_object()) throw std::runtime_error("Неожиданный ответ Telegram: вектор");
        co_return v.as_object();
    }

    asio::awaitable<Object> get_me() override {
        Value v = co_await client_->invoke(get_self_request());
        if (v.is_vector() && !v.as_vector().empty() && v.as_vector().front().is_object()) {
            co_return v.as_vector().front().as_object();
        }
        co_return Object();
    }

    // The client already records the user from the sign-in answer; the
    // sign-in's own saving step writes the store once more, under its own
    // time limit, so the file is complete whatever the client did.
    asio::awaitable<void> save_signed_in_user(std::int64_t user_id) override {
        mtproto::StoredSession s = store_->load_session();
        s.user_id = user_id;
        s.is_bot = false;
        // The clock of the whole system, so that a test on virtual time stores virtual times.
        s.date = std::chrono::duration_cast<std::chrono::seconds>(base::now().time_since_epoch()).count();
        store_->save_session(s);
        co_return;
    }

    void set_update_handler(std::function<void(const Object&)> handler) override {
        handler_ = std::move(handler);
        install_handler();
    }

    // A signed-in account asks for the update state, after which Telegram
    // pushes its updates. A key that is not signed in may not ask
    // (AUTH_KEY_UNREGISTERED) and needs nothing: the few updates such a
    // session gets (updateLoginToken) reach its open connection anyway.
    asio::awaitable<void> start_updates() override {
        if (client_->signed_in()) co_await client_->invoke(get_state_request());
    }

    asio::awaitable<void> stop_updates() override {
        client_->on_update({});
        co_return;
    }

    // A new client on the same session whose home is `dc_id`: connecting it
    // creates and stores the auth key there.
    asio::awaitable<void> move_to_dc(int dc_id) override {
        co_await client_->stop();
        mtproto::StoredSession s = store_->load_session();
        s.home_dc = dc_id;
        store_->save_session(s);
        make_client();
        install_handler();
        co_await client_->connect();
    }

    asio::awaitable<void> disconnect() override { co_await client_->stop(); }

    void close_storage() override {}

  private:
    void install_handler() {
        if (!handler_) {
            client_->on_update({});
            return;
        }
        client_->on_update(
            [handler = handler_](const Object& received) { for_each_update(received, handler); });
    }

    void make_client() {
        client_ = std::make_unique<mtproto::Client>(executor_, client_options_, store_, endpoints_);
    }

    asio::any_io_executor executor_;
    std::shared_ptr<mtproto::SessionFile> store_;
    mtproto::net::Endpoints endpoints_;
    mtproto::ClientOptions client_options_;
    std::unique_ptr<mtproto::Client> client_;
    std::function<void(const Object&)> handler_;
};

}  // namespace

AuthClientFactory default_auth_client_factory() {
    return [](asio::any_io_executor ex, const AuthClientOptions& options) -> std::unique_ptr<AuthClient> {
        std::error_code ec;
        std::filesystem::create_directories(options.working_dir, ec);
        return std::make_unique<MtprotoAuthClient>(std::move(ex), options);
    };
}

}  // namespace telegram
