#include "telegram/telegram_account.h"

#include "mtproto/async.h"
#include "telegram/auth_client.h"
#include "telegram/detail/sign_in_common.h"

namespace telegram {

ConnectionCheck run_live_check(const LiveCheckRequest& request) {
    AuthClientOptions options;
    options.session_name = request.session_name;
    options.api_id = detail::api_id_number(request.api_id);
    options.api_hash = request.api_hash;
    options.phone = request.phone;
    options.working_dir = request.working_dir;
    options.updates = false;
    options.proxy = request.proxy;
    return base::run_on_own_loop<ConnectionCheck>([&](asio::any_io_executor ex)
                                                      -> asio::awaitable<ConnectionCheck> {
        auto client = default_auth_client_factory()(ex, options);
        std::exception_ptr error;
        ConnectionCheck check;
        try {
            co_await base::within(TELEGRAM_SESSION_CHECK_TIMEOUT, client->connect());
            mtproto::tl::Object me = co_await base::within(TELEGRAM_SESSION_CHECK_TIMEOUT, client->get_me());
            if (detail::is_user(me)) {
                check = {true, "connected", "Telegram подключен", "Сессия работает. Можно запускать поиск."};
            } else {
                check = {false, "needs_auth", "Нужна авторизация Telegram",
                         "Telegram не подтвердил текущую сессию."};
            }
        } catch (...) {
            error = std::current_exception();
        }
        try {
            co_await base::within(std::chrono::seconds(10), client->disconnect());
        } catch (const std::exception&) {
        }
        if (error) std::rethrow_exception(error);
        co_return check;
    });
}

}  // namespace telegram
