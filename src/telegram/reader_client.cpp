#include "telegram/reader_client.h"

#include "app/events.h"
#include "base/log.h"
#include "base/time.h"
#include "mtproto/async.h"
#include "mtproto/client.h"
#include "mtproto/net/endpoints.h"
#include "mtproto/session_file/session_file.h"
#include "telegram/auth_errors.h"
#include "telegram/flood_texts.h"
#include "telegram/session_files.h"
#include "telegram/telegram_proxy.h"

#include <asio/this_coro.hpp>

namespace telegram {

using mtproto::tl::Object;
using mtproto::tl::Value;

namespace {

Object get_self_request() {
    return mtproto::tl::make("users.getUsers", {{"id", Value::Vector{mtproto::tl::make("inputUserSelf")}}});
}

Object get_state_request() {
    return mtproto::tl::make("updates.getState");
}

// Connect with the stored key, make sure Telegram still knows the account,
// then ask for the update state so updates start to flow.
asio::awaitable<void> start_client(mtproto::Client& client) {
    co_await client.connect();
    Value self = co_await client.invoke(get_self_request());
    // An answer that is not a vector, or an empty one, means the key connected but no user stands
    // behind it. Throwing makes this an ordinary start failure, so the next account is tried.
    if (!self.is_vector() || self.as_vector().empty()) {
        throw std::runtime_error("Telegram не подтвердил текущую сессию.");
    }
    co_await client.invoke(get_state_request());
}

std::shared_ptr<mtproto::Client> make_reader(asio::any_io_executor ex, const Account& account,
                                             const std::filesystem::path& file,
                                             const app::EnvLocations& where) {
    mtproto::ClientOptions options;
    options.transport.proxy = telegram_proxy(where);
    options.api_id = account.api_id;
    options.api_hash = account.api_hash;
    options.call_limit = TELEGRAM_AUTH_CONNECT_TIMEOUT;
    auto store = std::make_shared<mtproto::SessionFile>(file);
    auto client = std::make_shared<mtproto::Client>(std::move(ex), options, std::move(store),
                                                    mtproto::net::Endpoints::from_environment());
    report_floods(*client);
    return client;
}

// Added to a flood wait at connect, as collection adds its margin.
constexpr base::Seconds CONNECT_FLOOD_MARGIN{3.0};

// The calls a start makes (start_client).
constexpr const char* START_METHODS[] = {"help.getConfig", "users.getUsers", "updates.getState"};

}  // namespace

asio::awaitable<std::shared_ptr<mtproto::Client>> start_reader_client(std::vector<Account> accounts,
                                                                      app::EnvLocations where) {
    auto ex = co_await asio::this_coro::executor;
    for (const auto& account : accounts) {
        const std::string phone = app::mask_phone(account.phone);
        if (!is_session_valid(account.session_name, where)) {
            ZK_LOG_WARN(
                "Пропущена сессия {} — нет авторизации. Нужна техническая read-only сессия Telegram для "
                "парсинга.",
                phone);
            continue;
        }
        std::shared_ptr<mtproto::Client> client;
        std::exception_ptr error;
        try {
            // The session is used where it was found, so one in the working
            // directory or the application root is not copied anywhere.
            client = make_reader(ex, account, session_file_path(account.session_name, where), where);
            co_await base::within(TELEGRAM_AUTH_CONNECT_TIMEOUT, start_client(*client));
        } catch (...) {
            error = std::current_exception();
        }
        // A flood wait at connect (met now, or remembered from an earlier
        // process) within the ceiling is waited out like any other, once; a
        // longer one fails the start, and the run names it.
        const auto wait = mtproto::flood_wait_of(error);
        if (client && wait && *wait > std::chrono::seconds(0) && *wait <= mtproto::flood_wait_ceiling()) {
            ZK_LOG_WARN("FloodWait при подключении {}: ждём {} секунд", phone, wait->count());
            app::emit(
                app::Stage::Connect,
                "Telegram просит подождать " + std::to_string(wait->count()) + " секунд перед подключением",
                std::nullopt, app::LEVEL_WARNING);
            error = nullptr;
            try {
                co_await base::pause(base::Seconds(*wait) + CONNECT_FLOOD_MARGIN);
                co_await base::within(TELEGRAM_AUTH_CONNECT_TIMEOUT, start_client(*client));
            } catch (...) {
                error = std::current_exception();
            }
        }
        if (!error) {
            ZK_LOG_INFO("Запущена техническая Telegram-сессия для чтения: {}", phone);
            co_return client;
        }
        if (base::is_cancellation(error)) {
            // A stop while connecting is the caller's stop, not a session that
            // failed: the half-open connection is closed and the stop passed on.
            co_await asio::this_coro::reset_cancellation_state();
            if (client) {
                try {
                    co_await client->stop();
                } catch (const std::exception&) {
                }
            }
            base::rethrow_failure(error);
        }
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            std::string message = _telegram_auth_error(e);
            ZK_LOG_WARN("Не удалось запустить Telegram-сессию для чтения {}: {}", phone, failure_text(e));
            app::emit(app::Stage::Connect, "Telegram-сессия не запустилась: " + message, std::nullopt,
                      app::LEVEL_WARNING);
        }
        if (client) {
            try {
                co_await client->stop();
            } catch (const std::exception&) {
            }
        }
    }
    ZK_LOG_ERROR("Нет активной read-only Telegram-сессии для парсинга.");
    co_return nullptr;
}

asio::awaitable<void> check_reader_client(mtproto::Client& client) {
    const auto self = co_await base::within(TELEGRAM_AUTH_CONNECT_TIMEOUT, client.invoke(get_self_request()),
                                            "users.getUsers");
    if (!self.is_vector() || self.as_vector().empty())
        throw std::runtime_error("Telegram не подтвердил текущую сессию.");
}

bool is_session_lost(const std::exception& failure) {
    // -404 on a key that worked before: the server no longer knows it.
    if (const auto* t = dynamic_cast<const mtproto::TransportError*>(&failure)) return t->code() == -404;
    const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&failure);
    if (!rpc) return false;
    for (const char* name :
         {"AUTH_KEY_UNREGISTERED", "AUTH_KEY_INVALID", "SESSION_REVOKED", "SESSION_EXPIRED",
          "USER_DEACTIVATED", "USER_DEACTIVATED_BAN", "AUTH_KEY_PERM_EMPTY"})
        if (rpc->name() == name) return true;
    return false;
}

asio::awaitable<void> stop_reader_client(std::shared_ptr<mtproto::Client> client) {
    if (!client) co_return;
    try {
        co_await client->stop();
        ZK_LOG_INFO("Техническая Telegram-сессия остановлена");
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Ошибка при остановке Telegram-сессии: {}", e.what());
    }
}

std::optional<std::string> reader_flood_text(const std::vector<Account>& accounts, app::EnvLocations where) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(base::now().time_since_epoch()).count();
    std::int64_t left = 0;
    for (const auto& account : accounts) {
        if (!is_session_valid(account.session_name, where)) continue;
        try {
            const mtproto::AccountLimits limits =
                mtproto::SessionFile(session_file_path(account.session_name, where)).load_limits();
            for (const char* method : START_METHODS) {
                auto it = limits.methods.find(method);
                if (it != limits.methods.end()) left = std::max(left, it->second.until - now);
            }
        } catch (const std::exception& e) {
            ZK_LOG_WARN("Не удалось прочитать ограничения Telegram для {}: {}", account.session_name,
                        e.what());
        }
    }
    if (left <= 0) return std::nullopt;
    return "Telegram просит подождать " + wait_duration_text(std::chrono::seconds(left)) +
           ", прежде чем аккаунт снова подключится: запустите поиск позже";
}

}  // namespace telegram
