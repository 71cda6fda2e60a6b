#include "telegram/qr_sign_in.h"

// The QR sign-in as a state machine (one turn of run_refresh_loop per state
// change):
//
//   start --(session valid, not forced)--> done: already connected
//   start --> connecting (old session deleted)          connect_and_prepare
//   connecting --> preparing: update handler registered
//   preparing --> no token: update processing started
//   no token / token within 5 s of expiry --> showing QR   request_token
//   showing QR --updateLoginToken--> token requested again after_signal
//   token requested again / migrating --loginTokenSuccess--> saving  finish
//   token requested again --loginTokenMigrateTo--> migrating         move_and_import
//   any token request or migration --SESSION_PASSWORD_NEEDED--> password  password_step
//   refresh loop --should_stop--> cancelled; --deadline--> expired
//
// Invariants: the clean-up (handler removed, updates stopped, disconnected,
// storage closed) runs on every way out; the password only travels to the
// SRP proof and is never logged.

#include "base/log.h"
#include "base/pacer.h"
#include "base/text.h"
#include "mtproto/async.h"
#include "mtproto/errors.h"
#include "telegram/auth_errors.h"
#include "telegram/detail/sign_in_common.h"
#include "telegram/session_files.h"
#include "telegram/telegram_account.h"
#include "telegram/telegram_proxy.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <typeinfo>

namespace telegram {

using mtproto::tl::Object;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Each limit goes to mtproto::within around a single step. All stay below the 120 s call limit set
// by MtprotoAuthClient, so the step's own timeout comes first.
constexpr auto INIT_TIMEOUT = 15s;
constexpr auto EXPORT_TOKEN_TIMEOUT = 30s;
constexpr auto IMPORT_TOKEN_TIMEOUT = 30s;
constexpr auto USER_CHECK_TIMEOUT = 15s;
constexpr auto SAVE_SESSION_TIMEOUT = 10s;
constexpr auto GET_PASSWORD_TIMEOUT = 20s;
constexpr auto CHECK_PASSWORD_TIMEOUT = 30s;
constexpr auto CLEANUP_TIMEOUT = 10s;
// A token is replaced this long before Telegram lets it expire, so the QR on
// screen is never one that dies while being scanned.
constexpr std::int64_t TOKEN_REFRESH_MARGIN_SECONDS = 5;
// The longest wait between two looks at should_stop, and the shortest wait
// for a scan.
constexpr base::Seconds MAX_SCAN_WAIT{3.0};
constexpr base::Seconds MIN_SCAN_WAIT{0.5};

const char* const SCAN_MESSAGE =
    "QR-код готов. Отсканируйте его в Telegram: Настройки → Устройства → Подключить устройство.";

// A failure that ends the operation with a message of its own, already logged.
struct Finished {
    SignInResult result;
};

// Gives a short label for the log. The specific types are tried before mtproto::Error and
// std::runtime_error because dynamic_cast also matches a base class, so a general test placed
// first would hide a derived type.
std::string failure_kind(const std::exception& e) {
    if (dynamic_cast<const mtproto::RpcError*>(&e)) return "RpcError";
    if (dynamic_cast<const mtproto::TimeoutError*>(&e)) return "TimeoutError";
    if (dynamic_cast<const mtproto::CancelledError*>(&e)) return "CancelledError";
    if (dynamic_cast<const mtproto::Error*>(&e)) return "MtprotoError";
    if (dynamic_cast<const std::runtime_error*>(&e)) return "RuntimeError";
    return "Error";
}

// Rethrowing is how the type behind an exception_ptr is found out. The pointer must not be null,
// which callers check first; an exception of an unrelated type simply answers false.
bool is_timeout(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const mtproto::TimeoutError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Leaves ok untouched. `cancelled` marks an end the user chose, such as a stop request or an empty
// password, as opposed to an error.
SignInResult failed(std::string message, bool cancelled = false) {
    SignInResult r;
    r.message = std::move(message);
    r.cancelled = cancelled;
    return r;
}

// The names compared here must match those passed to QrRun::enter. A phase without a text of its
// own, such as "scan", gets the general connection help.
std::string phase_timeout_message(const std::string& phase) {
    if (phase == "connect") {
        return "Не удалось завершить первое защищенное подключение к Telegram.\n"
               "\n"
               "Что проверить в первую очередь:\n"
               "1. Проверьте дату, время и часовой пояс Windows. Включите авто-время и нажмите "
               "«Синхронизировать "
               "сейчас».\n"
               "2. Полностью закройте Zentrik, откройте снова и запросите новый QR-код.\n"
               "3. Сканируйте только новый QR-код. Старый QR после смены времени может быть "
               "недействительным.\n"
               "4. Если время правильное, проверьте антивирус или системный сетевой фильтр.";
    }
    if (phase == "init") {
        return "Подключение к Telegram установлено, но служебный канал авторизации не отвечает.\n"
               "\n"
               "Сначала проверьте дату и время Windows, затем перезапустите Zentrik и запросите новый "
               "QR-код.";
    }
    if (phase == "token") {
        return "Telegram не выдал QR-код вовремя.\n"
               "\n"
               "Сначала проверьте дату и время Windows. Если время верное, закройте окно авторизации, "
               "откройте его "
               "снова и попробуйте получить новый QR-код.";
    }
    return _telegram_connection_help_message();
}

// Serves two purposes: fetching a token to show and, after a signal, asking what became of it. The
// type of the answer tells the cases apart. except_ids is empty, so no account is excluded.
Object export_token_request(int api_id, const std::string& api_hash) {
    return mtproto::tl::make(
        "auth.exportLoginToken",
        {{"api_id", api_id}, {"api_hash", api_hash}, {"except_ids", mtproto::tl::Value::Vector{}}});
}

Object import_token_request(const std::string& token) {
    return mtproto::tl::make("auth.importLoginToken", {{"token", token}});
}

// State of one sign-in attempt, shared by the coroutines below. The client and callbacks are held
// by reference and must outlive it; they do, because the outer function waits for the loop to
// finish.
struct QrRun {
    QrRun(AuthClient& c, const QrCallback& qr, const PasswordCallback& pw, const StopCallback& stop, int id,
          std::string hash, int timeout)
        : client(c),
          on_qr(qr),
          on_password(pw),
          should_stop(stop),
          api_id(id),
          api_hash(std::move(hash)),
          timeout_seconds(timeout) {}

    AuthClient& client;
    const QrCallback& on_qr;
    const PasswordCallback& on_password;
    const StopCallback& should_stop;
    int api_id;
    std::string api_hash;
    int timeout_seconds;

    // Read when a timeout is reported, so enter() has to be called before the step it names.
    std::string phase = "connect";
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // Initialised from `start`, which therefore has to stay declared above it.
    std::chrono::steady_clock::time_point phase_start = start;
    // These two flags tell clean_up which parts were begun and need undoing.
    bool connected = false;
    bool updates_started = false;

    // The login signal: raised by the update handler, waited for in the loop.
    bool signal = false;
    // Created in qr_flow, once the loop's executor is at hand. It is used for being cancelled, not
    // for expiring.
    std::unique_ptr<asio::steady_timer> signal_timer;

    // Empty means that a new token must be requested; token_expires has a meaning only while this
    // is set.
    std::optional<std::string> token;
    std::int64_t token_expires = 0;

    void report(const char* step, const std::string& message) const {
        if (on_qr) on_qr(QrReport{step, message, std::nullopt, std::nullopt});
    }
    void enter(const char* name) {
        phase = name;
        phase_start = std::chrono::steady_clock::now();
    }
    double seconds_since(std::chrono::steady_clock::time_point t) const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    }
    // Whole Unix seconds, so the value can be compared with the expiry time Telegram sends.
    // Durations for the log use the steady clock instead, which a corrected system time does not
    // disturb.
    std::int64_t now_unix() const { return std::chrono::system_clock::to_time_t(base::pacer().now()); }
};

// An empty name is replaced by a general word: with no name and the username "abc" the message
// ends in "аккаунт (@abc)". `source` goes only to the log and tells which path finished the
// sign-in.
SignInResult success(const detail::UserInfo& user, const char* source) {
    SignInResult r;
    r.ok = true;
    r.name = user.name;
    r.username = user.username;
    r.message = "Telegram подключен через QR: " + (user.name.empty() ? std::string("аккаунт") : user.name);
    if (!user.username.empty()) r.message += " (@" + user.username + ")";
    ZK_LOG_INFO("Telegram QR login completed | source={} | user={} | username={}", source, user.id,
                user.username.empty() ? "-" : user.username);
    return r;
}

// Two independent looks at the signed-in account, either of which may
// confirm it.
asio::awaitable<Object> confirm_user(QrRun& run, std::optional<std::int64_t> expected) {
    const char* names[] = {"raw", "get_me"};
    for (const char* name : names) {
        std::exception_ptr error;
        Object user;
        try {
            user = co_await base::within(USER_CHECK_TIMEOUT, run.client.get_me());
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                if (std::string(name) == "raw") {
                    ZK_LOG_WARN("Telegram QR session raw verification failed | phase={} | type={} | error={}",
                                run.phase, failure_kind(e), _telegram_auth_error(e));
                } else {
                    ZK_LOG_WARN(
                        "Telegram QR session get_me verification failed | phase={} | type={} | error={}",
                        run.phase, failure_kind(e), _telegram_auth_error(e));
                }
            }
            continue;
        }
        if (detail::is_user(user) && (!expected || detail::user_info(user).id == *expected)) co_return user;
    }
    throw std::runtime_error(
        "Telegram принял вход, но сессия не стала активной. Удалите незавершенную попытку входа в Telegram и "
        "попробуйте снова.");
}

asio::awaitable<SignInResult> save_and_confirm(QrRun& run, const Object& user, const char* source) {
    std::int64_t id = detail::user_info(user).id;
    co_await base::within(SAVE_SESSION_TIMEOUT, run.client.save_signed_in_user(id));
    Object confirmed = co_await confirm_user(run, id);
    co_return success(detail::user_info(confirmed), source);
}

asio::awaitable<SignInResult> finish(QrRun& run, const Object& login_success) {
    // A missing authorization leaves an empty Object, so that case and an answer without a user
    // both end in the check below.
    Object user = login_success.has("authorization")
                      ? detail::authorization_user(login_success["authorization"].as_object())
                      : Object();
    if (!detail::is_user(user))
        throw std::runtime_error("Telegram подтвердил вход, но не вернул пользователя");
    co_return co_await save_and_confirm(run, user, "login_token_success");
}

asio::awaitable<Object> move_and_import(QrRun& run, const Object& migrate) {
    co_await run.client.move_to_dc(migrate["dc_id"].as_int());
    co_return co_await base::within(IMPORT_TOKEN_TIMEOUT,
                                    run.client.invoke(import_token_request(migrate["token"].as_string())));
}

// NB: GCC 12 miscompiles string literals inside coroutine bodies; the text is
// reported from a plain function.
void report_sending_password(QrRun& run) {
    run.report("password", "Отправляем пароль двухэтапной защиты в Telegram...");
}

// Turns its own failures into results instead of letting them out, so the messages here are not
// replaced by the phase texts of run_with_outcome. Without a password callback it ends at once and
// points the user to the code sign-in.
asio::awaitable<SignInResult> password_step(QrRun& run) {
    if (!run.on_password) {
        co_return failed("На аккаунте Telegram включена двухэтапная защита. Войдите через код и пароль 2FA.");
    }
    run.report("password", "Telegram принял QR-код, но просит пароль двухэтапной защиты.");
    // This call may block, and the loop's thread waits with it. No value and a blank value both
    // count as cancelling; trim serves only that test, so a password like " abc " is sent with its
    // spaces.
    std::string password = run.on_password(QR_PASSWORD_PROMPT).value_or("");
    if (base::trim(password).empty()) {
        ZK_LOG_INFO("Telegram QR 2FA password prompt cancelled or empty");
        co_return failed("Ввод пароля двухэтапной защиты отменен.", true);
    }
    run.report("password", "Получаем параметры двухэтапной защиты Telegram...");
    // Separate from run.phase: it moves to "save_session" once Telegram has accepted the password,
    // so a timeout message shows on which side of that point the sign-in stopped.
    std::string password_phase = "check_password";
    std::exception_ptr error;
    SignInResult result;
    try {
        ZK_LOG_INFO("Telegram QR 2FA phase started | phase={}", password_phase);
        ZK_LOG_INFO("Telegram QR 2FA password received | has_value={} | length={}", true,
                    base::length(password));
        // Reported once the parameters are here, right before the check goes out.
        const std::function<void()> sending = [&run] { report_sending_password(run); };
        // The password is moved away here, which is why its length is logged earlier. `sending` is
        // passed by address and stays valid because this coroutine's frame lives until the awaited
        // call ends.
        Object auth = co_await detail::check_two_step_password(
            run.client, std::move(password), GET_PASSWORD_TIMEOUT, CHECK_PASSWORD_TIMEOUT, &sending);
        ZK_LOG_INFO("Telegram QR 2FA authorization response | type={}", auth.is_null() ? "-" : auth.name());
        Object user = detail::authorization_user(auth);
        if (!detail::is_user(user))
            throw std::runtime_error("Telegram подтвердил пароль, но не вернул аккаунт.");
        password_phase = "save_session";
        ZK_LOG_INFO("Telegram QR 2FA phase started | phase={}", password_phase);
        result = co_await save_and_confirm(run, user, "check_password");
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return result;
    if (is_timeout(error)) {
        ZK_LOG_WARN("Telegram QR 2FA timeout | phase={}", password_phase);
        co_return failed(
            "Telegram не завершил QR-вход с 2FA на шаге " + password_phase +
            ". Удалите незавершенную попытку входа в Telegram и попробуйте снова через пару минут.");
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string message = _telegram_auth_error(e);
        ZK_LOG_WARN("Telegram QR 2FA failed | phase={} | type={} | raw={} | error={}", password_phase,
                    failure_kind(e), base::collapse_whitespace(e.what()), message);
        co_return failed(message);
    }
}

// Sub-step 3.2: the token to show, or the end of the operation.
asio::awaitable<std::optional<SignInResult>> request_token(QrRun& run) {
    run.report("token", "Запрашиваем QR-код у Telegram...");
    Object answer = co_await base::within(EXPORT_TOKEN_TIMEOUT,
                                          run.client.invoke(export_token_request(run.api_id, run.api_hash)));
    if (answer.name() == "auth.loginToken") {
        run.token = answer["token"].as_string();
        run.token_expires = answer["expires"].as_long();
        ZK_LOG_INFO("Telegram QR token exported | expires={}", run.token_expires);
        if (run.on_qr) run.on_qr(QrReport{"scan", SCAN_MESSAGE, qr_login_url(*run.token), run.token_expires});
        co_return std::nullopt;
    }
    if (answer.name() == "auth.loginTokenMigrateTo") {
        Object moved = co_await move_and_import(run, answer);
        if (moved.name() == "auth.loginTokenSuccess") co_return co_await finish(run, moved);
        run.token.reset();
        co_return std::nullopt;
    }
    if (answer.name() == "auth.loginTokenSuccess") co_return co_await finish(run, answer);
    throw std::runtime_error("Неожиданный ответ Telegram: " + answer.name());
}

// Sub-step 4: the scan was signalled; ask again whether the token was taken.
asio::awaitable<std::optional<SignInResult>> after_signal(QrRun& run) {
    Object answer = co_await base::within(EXPORT_TOKEN_TIMEOUT,
                                          run.client.invoke(export_token_request(run.api_id, run.api_hash)));
    if (answer.name() == "auth.loginTokenSuccess") co_return co_await finish(run, answer);
    if (answer.name() == "auth.loginTokenMigrateTo") {
        Object moved = co_await move_and_import(run, answer);
        if (moved.name() == "auth.loginTokenSuccess") co_return co_await finish(run, moved);
    }
    run.token.reset();
    co_return std::nullopt;
}

asio::awaitable<void> wait_for_signal(QrRun& run, base::Seconds limit) {
    using namespace asio::experimental::awaitable_operators;
    if (run.signal) co_return;
    run.signal_timer->expires_after(24h);
    co_await (base::pacer_sleep(limit) ||
              run.signal_timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
}

asio::awaitable<SignInResult> run_refresh_loop(QrRun& run) {
    // Short timeouts are raised to the minimum: 10 becomes 30 s, while 180 stays. The deadline is
    // tested only between turns, so a request or password prompt already under way may run past
    // it.
    auto deadline =
        base::pacer().now() + std::chrono::seconds(std::max(run.timeout_seconds, QR_MIN_TIMEOUT_SECONDS));
    while (base::pacer().now() < deadline) {
        if (run.should_stop && run.should_stop()) co_return failed("QR-авторизация отменена.", true);

        // With an expiry of 1000 the token is replaced from 995 on.
        if (!run.token || run.now_unix() >= run.token_expires - TOKEN_REFRESH_MARGIN_SECONDS) {
            run.enter("token");
            // The exception is kept and handled after the block because co_await is not allowed
            // inside a catch handler, and the password step has to be awaited.
            std::exception_ptr error;
            std::optional<SignInResult> done;
            try {
                done = co_await request_token(run);
            } catch (...) {
                error = std::current_exception();
            }
            if (error) {
                if (detail::is_password_needed(error)) co_return co_await password_step(run);
                std::rethrow_exception(error);
            }
            if (done) co_return *done;
            // Happens after a migration that did not finish the sign-in. Going back to the top
            // also checks the stop request and the deadline again.
            if (!run.token) continue;
        }

        run.enter("scan");
        // For an expiry of 1000: at 990, 5 s are left and the wait is cut to 3 s; at 993 it is 2
        // s. A token that arrives with its margin already used up gives zero or less, and the 0.5
        // s floor keeps the loop from spinning.
        double left = static_cast<double>(run.token_expires - run.now_unix() - TOKEN_REFRESH_MARGIN_SECONDS);
        base::Seconds wait = std::clamp(base::Seconds(left), MIN_SCAN_WAIT, MAX_SCAN_WAIT);
        co_await wait_for_signal(run, wait);
        // The wait simply ran out. The next turn keeps a token that is still good, without
        // reporting the QR again.
        if (!run.signal) continue;

        // Cleared before the request, not after it, so an updateLoginToken that arrives while the
        // answer is pending raises it anew and is not lost.
        run.signal = false;
        run.enter("token");
        std::exception_ptr error;
        std::optional<SignInResult> done;
        try {
            done = co_await after_signal(run);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            if (detail::is_password_needed(error)) co_return co_await password_step(run);
            // Unlike a timeout while fetching a token, this one does not end the sign-in:
            // run.token is still set, so the loop waits for another signal or for the token to run
            // out.
            if (is_timeout(error)) continue;
            std::rethrow_exception(error);
        }
        if (done) co_return *done;
    }
    co_return failed("Время QR-авторизации истекло. Откройте окно заново и попробуйте еще раз.");
}

asio::awaitable<SignInResult> qr_flow(QrRun& run) {
    run.report(
        "connect",
        "Подключаемся к Telegram и создаем безопасный ключ. При первом входе это может занять до минуты.");
    run.enter("connect");
    co_await base::within(TELEGRAM_AUTH_CONNECT_TIMEOUT, run.client.connect());
    run.connected = true;
    ZK_LOG_INFO("Telegram QR connect completed | seconds={:.1f}", run.seconds_since(run.start));

    run.signal_timer = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
    run.client.set_update_handler([&run](const Object& update) {
        if (!update.is_null() && update.name() == "updateLoginToken") {
            run.signal = true;
            run.signal_timer->cancel();
        }
    });
    run.report("token", "Готовим безопасный QR-вход...");
    run.enter("init");
    run.updates_started = true;
    co_await base::within(INIT_TIMEOUT, run.client.start_updates());
    ZK_LOG_INFO("Telegram QR updates initialized | seconds={:.1f}", run.seconds_since(run.start));
    co_return co_await run_refresh_loop(run);
}

asio::awaitable<void> clean_up(QrRun& run) {
    run.client.set_update_handler({});
    if (run.updates_started) {
        try {
            co_await base::within(CLEANUP_TIMEOUT, run.client.stop_updates());
        } catch (const std::exception&) {
        }
    }
    if (run.connected) {
        try {
            co_await base::within(CLEANUP_TIMEOUT, run.client.disconnect());
        } catch (const std::exception&) {
        }
    }
    try {
        run.client.close_storage();
    } catch (const std::exception&) {
    }
}

asio::awaitable<SignInResult> run_with_outcome(QrRun& run) {
    std::exception_ptr error;
    SignInResult result;
    try {
        result = co_await qr_flow(run);
    } catch (...) {
        error = std::current_exception();
    }
    // Only timeouts become a result here, because only here is the phase known. Another exception
    // is held until the clean-up is done, then rethrown to the outer function.
    if (error && is_timeout(error)) {
        ZK_LOG_WARN("Telegram QR login timeout | phase={} | seconds={:.1f}", run.phase,
                    run.seconds_since(run.phase_start));
        result = failed(phase_timeout_message(run.phase));
        error = nullptr;
    }
    co_await clean_up(run);
    if (error) std::rethrow_exception(error);
    co_return result;
}

// Takes three bytes as 24 bits and writes them as four 6-bit characters. A remainder of one byte
// gives two characters and of two bytes three, with no padding: FB FF splits into 62, 63, 60 and
// becomes "-_8".
std::string base64url(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for strings shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The casts matter: where char is signed, a byte above 7F would otherwise be extended with
        // one bits and spoil its neighbours.
        unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                     (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
    }
    return out;
}

}  // namespace

std::string qr_login_url(const std::string& token) {
    return "tg://login?token=" + base64url(token);
}

SignInResult run_telegram_qr_authorization(const QrCallback& on_qr, const PasswordCallback& on_password,
                                           const StopCallback& should_stop, int timeout_seconds,
                                           bool force_reauth, const app::EnvLocations& where,
                                           const AuthClientFactory& factory) {
    PrimaryCredentials creds = primary_credentials(where);
    if (creds.api_id.empty() || creds.api_hash.empty()) {
        throw std::runtime_error("Сначала сохраните API ID и API Hash");
    }
    if (is_session_valid(PRIMARY_SESSION, where) && !force_reauth) {
        SignInResult r;
        r.ok = true;
        r.message = "Telegram уже подключен. Можно запускать поиск.";
        return r;
    }
    clear_connection_check_cache();
    _remove_session_files(PRIMARY_SESSION, where);
    std::error_code ec;
    fs::create_directories(where.data_dir, ec);

    SignInResult result;
    try {
        AuthClientOptions options;
        options.session_name = PRIMARY_SESSION;
        options.api_id = detail::api_id_number(creds.api_id);
        options.api_hash = creds.api_hash;
        options.working_dir = where.data_dir;
        options.updates = true;
        options.proxy = telegram_proxy(where);
        result = base::run_on_own_loop<SignInResult>(
            [&](asio::any_io_executor ex) -> asio::awaitable<SignInResult> {
                auto client = factory(ex, options);
                QrRun run(*client, on_qr, on_password, should_stop, options.api_id, creds.api_hash,
                          timeout_seconds);
                co_return co_await run_with_outcome(run);
            });
    } catch (const std::exception& e) {
        std::string message = _telegram_auth_error(e);
        ZK_LOG_WARN("Telegram QR login failed | type={} | raw={} | error={}", failure_kind(e),
                    base::collapse_whitespace(e.what()), message);
        result = failed(message);
    }
    if (result.ok) clear_connection_check_cache();
    return result;
}

}  // namespace telegram
