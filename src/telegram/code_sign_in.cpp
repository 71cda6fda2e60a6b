#include "telegram/code_sign_in.h"

#include "base/log.h"
#include "base/text.h"
#include "mtproto/async.h"
#include "mtproto/errors.h"
#include "telegram/auth_errors.h"
#include "telegram/detail/sign_in_common.h"
#include "telegram/session_files.h"
#include "telegram/telegram_account.h"
#include "telegram/telegram_proxy.h"

#include <chrono>
#include <stdexcept>

namespace telegram {

using mtproto::tl::Object;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto SEND_CODE_TIMEOUT = 60s;
constexpr auto SIGN_IN_TIMEOUT = 60s;
constexpr auto PASSWORD_CHECK_TIMEOUT = 60s;  // getPassword and checkPassword together
constexpr auto GET_ME_TIMEOUT = 30s;
constexpr auto SAVE_SESSION_TIMEOUT = 10s;
constexpr auto DISCONNECT_TIMEOUT = 10s;

const char* const NO_CREDENTIALS = "Сначала сохраните API ID, API Hash и номер телефона";

struct DeliveryText {
    const char* type;
    const char* label;
    const char* instruction;
};

// The type strings must be spelled the way delivery_name() builds them, because
// delivery_from_type() compares the two for equality; a row with another spelling would never
// match.
constexpr DeliveryText DELIVERIES[] = {
    {"APP", "приложение Telegram",
     "Проверьте приложение Telegram на телефоне, других устройствах и чат Telegram."},
    {"SMS", "SMS", "Проверьте SMS на этом номере."},
    {"CALL", "звонок", "Telegram должен позвонить и продиктовать код."},
    {"FLASH_CALL", "flash-звонок", "Telegram сделает короткий звонок; код обычно связан с номером звонка."},
    {"MISSED_CALL", "пропущенный звонок",
     "Telegram сделает пропущенный звонок; код обычно связан с номером звонка."},
    {"FRAGMENT_SMS", "Fragment SMS", "Проверьте Fragment SMS."},
    {"EMAIL_CODE", "email", "Проверьте email, привязанный к Telegram."},
    {"FIREBASE_SMS", "SMS", "Проверьте SMS на этом номере."},
};

// "auth.sentCodeTypeFlashCall" -> "FLASH_CALL": the part after the type
// prefix, its words upper-cased and joined by "_".
std::string delivery_name(std::string_view constructor) {
    auto dot = constructor.rfind('.');
    std::string_view base = dot == std::string_view::npos ? constructor : constructor.substr(dot + 1);
    for (std::string_view prefix : {"sentCodeType", "codeType"}) {
        // The prefix is cut off just when something follows it, so it cannot leave the name empty:
        // a bare "sentCodeType" stays and ends up as "SENT_CODE_TYPE".
        if (base.substr(0, prefix.size()) == prefix && base.size() > prefix.size()) {
            base.remove_prefix(prefix.size());
            break;
        }
    }
    std::string out;
    for (std::size_t i = 0; i < base.size(); ++i) {
        char c = base[i];
        // An underscore goes before each capital except one at the start: "FlashCall" gives
        // "FLASH" and then "_CALL".
        if (c >= 'A' && c <= 'Z' && i > 0) out += '_';
        out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return out;
}

CodeRequestResult failure(std::string message) {
    CodeRequestResult r;
    r.message = std::move(message);
    return r;
}

struct CodeContext {
    PrimaryCredentials creds;
    AuthClientOptions options;
};

// Trims the input but neither parses the API ID nor looks up the proxy, so options.api_id is still
// 0 on return. The callers do both inside their try blocks, where an exception becomes a message,
// and can test creds.ready() on this context beforehand.
CodeContext code_context(const SignInTarget& target) {
    CodeContext c{PrimaryCredentials{base::trim(target.api_id), base::trim(target.api_hash),
                                     _normalize_phone(target.phone)},
                  {}};
    c.options.session_name = target.session_name;
    c.options.api_hash = c.creds.api_hash;
    c.options.phone = c.creds.phone;
    c.options.working_dir = target.working_dir;
    c.options.updates = false;
    return c;
}

Object send_code_request(const CodeContext& c) {
    return mtproto::tl::make("auth.sendCode", {{"phone_number", c.creds.phone},
                                               {"api_id", c.options.api_id},
                                               {"api_hash", c.creds.api_hash},
                                               {"settings", mtproto::tl::make("codeSettings")}});
}

Object resend_code_request(const CodeContext& c, const std::string& hash) {
    return mtproto::tl::make("auth.resendCode", {{"phone_number", c.creds.phone}, {"phone_code_hash", hash}});
}

Object sign_in_request(const CodeContext& c, const std::string& hash, const std::string& code) {
    return mtproto::tl::make(
        "auth.signIn", {{"phone_number", c.creds.phone}, {"phone_code_hash", hash}, {"phone_code", code}});
}

CodeRequestResult code_request_record(const Object& sent, const std::string& phone, bool repeated) {
    // auth.sentCode is the one answer accepted here; anything else, a null object included, is
    // thrown and reaches the user through the message that code_request() builds.
    if (sent.is_null() || sent.name() != "auth.sentCode") {
        throw std::runtime_error("Неожиданный ответ Telegram: " +
                                 (sent.is_null() ? std::string("-") : sent.name()));
    }
    CodeRequestResult r;
    r.ok = true;
    r.phone = phone;
    r.phoneCodeHash = sent["phone_code_hash"].as_string();
    r.delivery = delivery_from_type(sent.has("type") ? sent["type"].as_object().name() : "");
    if (sent.has("next_type")) r.nextDelivery = delivery_from_type(sent["next_type"].as_object().name());
    if (sent.has("timeout")) r.timeout = sent["timeout"].as_int();
    // Built last, because the text draws on the phone, delivery, timeout and next delivery set
    // above.
    r.message = _sent_code_message(r, repeated);
    return r;
}

// The phone is masked and the code hash is not logged at all, since together with the code it
// completes the sign-in.
void log_code_sent(const CodeRequestResult& r, bool repeated) {
    std::string next = r.nextDelivery ? r.nextDelivery->type : "-";
    std::string timeout = r.timeout ? std::to_string(*r.timeout) : "-";
    if (repeated) {
        ZK_LOG_INFO("Telegram code resent | phone={} | delivery={} | next={} | timeout={}",
                    app::mask_phone(r.phone), r.delivery.type, next, timeout);
    } else {
        ZK_LOG_INFO("Telegram code requested | phone={} | delivery={} | next={} | timeout={}",
                    app::mask_phone(r.phone), r.delivery.type, next, timeout);
    }
}

asio::awaitable<void> quiet_disconnect(AuthClient& client) {
    try {
        co_await base::within(DISCONNECT_TIMEOUT, client.disconnect());
    } catch (const std::exception&) {
    }
}

// One code request on its own loop: connect, send, disconnect.
CodeRequestResult run_code_request(const CodeContext& c, const AuthClientFactory& factory,
                                   const std::string& hash, bool repeated) {
    return base::run_on_own_loop<CodeRequestResult>(
        [&](asio::any_io_executor ex) -> asio::awaitable<CodeRequestResult> {
            auto client = factory(ex, c.options);
            std::exception_ptr error;
            CodeRequestResult result;
            try {
                co_await base::within(TELEGRAM_AUTH_CONNECT_TIMEOUT, client->connect());
                Object request = repeated ? resend_code_request(c, hash) : send_code_request(c);
                Object sent = co_await base::within(SEND_CODE_TIMEOUT, client->invoke(std::move(request)));
                result = code_request_record(sent, c.creds.phone, repeated);
                log_code_sent(result, repeated);
            } catch (...) {
                error = std::current_exception();
            }
            co_await quiet_disconnect(*client);
            if (error) std::rethrow_exception(error);
            co_return result;
        });
}

CodeRequestResult code_request(const SignInTarget& target, const AuthClientFactory& factory,
                               const std::string& hash, bool repeated) {
    CodeContext c = code_context(target);
    // Parsing the API ID, the proxy lookup and the exchange share one try, so a bad setting is
    // answered in the same way as a refusal by Telegram: a result with a message and no exception.
    try {
        c.options.api_id = detail::api_id_number(c.creds.api_id);
        c.options.proxy = telegram_proxy(target.roots);
        return run_code_request(c, factory, hash, repeated);
    } catch (const std::exception& e) {
        std::string message = _telegram_auth_error(e);
        if (repeated) {
            ZK_LOG_WARN("Telegram code resend failed | phone={} | error={}", app::mask_phone(c.creds.phone),
                        message);
        } else {
            ZK_LOG_WARN("Telegram code request failed | phone={} | error={}", app::mask_phone(c.creds.phone),
                        message);
        }
        return failure(message);
    }
}

SignInResult signed_in(const detail::UserInfo& user, const std::string& phone) {
    SignInResult r;
    r.ok = true;
    r.name = user.name;
    r.username = user.username;
    r.message = "Telegram подключен: " + (user.name.empty() ? phone : user.name);
    if (!user.username.empty()) r.message += " (@" + user.username + ")";
    return r;
}

// Returned as a result and not thrown, so that to_json() can carry needsPassword to whoever asks
// for the password.
SignInResult password_needed() {
    SignInResult r;
    r.needsPassword = true;
    r.message = "Telegram просит пароль двухфакторной защиты.";
    return r;
}

// The password to check: the one given, else the callback's answer.
std::string password_to_check(const std::string& given, const PasswordCallback& on_password) {
    // A password passed in wins and the callback is not called. Without a callback the empty
    // string is returned, and confirm_on_client() treats it as missing.
    if (!given.empty() || !on_password) return given;
    ZK_LOG_INFO("Telegram code 2FA prompt requested");
    std::optional<std::string> answer = on_password(CODE_PASSWORD_PROMPT);
    std::string value = answer.value_or("");
    ZK_LOG_INFO("Telegram code 2FA prompt returned | has_value={} | length={}", !value.empty(),
                base::length(value));
    return value;
}

// Input of one confirmation. on_password is dereferenced without a test, so it must point to a
// PasswordCallback, which itself may be empty, and that object must outlive the coroutine.
struct Confirm {
    CodeContext c;
    std::string hash;
    std::string code;
    std::string password;
    const PasswordCallback* on_password = nullptr;
};

asio::awaitable<SignInResult> confirm_on_client(AuthClient& client, const Confirm& in) {
    const std::string masked = app::mask_phone(in.c.creds.phone);
    co_await base::within(TELEGRAM_AUTH_CONNECT_TIMEOUT, client.connect());
    ZK_LOG_INFO("Telegram code login connected | phone={}", masked);
    ZK_LOG_INFO("Telegram code sign_in started | phone={}", masked);

    Object user;
    std::exception_ptr sign_in_error;
    try {
        Object auth =
            co_await base::within(SIGN_IN_TIMEOUT, client.invoke(sign_in_request(in.c, in.hash, in.code)));
        ZK_LOG_INFO("Telegram code sign_in response | type={}", auth.is_null() ? "-" : auth.name());
        if (!auth.is_null() && auth.name() == "auth.authorizationSignUpRequired") {
            throw std::runtime_error(
                "Telegram вернул запрос регистрации вместо входа в существующий аккаунт.");
        }
        user = detail::authorization_user(auth);
    } catch (...) {
        sign_in_error = std::current_exception();
    }
    if (sign_in_error) {
        if (!detail::is_password_needed(sign_in_error)) std::rethrow_exception(sign_in_error);
        ZK_LOG_INFO("Telegram code login requires 2FA | phone={}", masked);
        std::string password = password_to_check(in.password, *in.on_password);
        if (base::trim(password).empty()) {
            ZK_LOG_INFO("Telegram code 2FA password missing");
            co_return password_needed();
        }
        ZK_LOG_INFO("Telegram code check_password started");
        Object auth = co_await base::within(
            PASSWORD_CHECK_TIMEOUT,
            detail::check_two_step_password(client, std::move(password), PASSWORD_CHECK_TIMEOUT,
                                            PASSWORD_CHECK_TIMEOUT));
        user = detail::authorization_user(auth);
        ZK_LOG_INFO("Telegram code check_password succeeded | user={}", detail::user_info(user).id);
    }
    if (!detail::is_user(user)) {
        user = co_await base::within(GET_ME_TIMEOUT, client.get_me());
        if (!detail::is_user(user))
            throw std::runtime_error("Telegram подтвердил вход, но не вернул аккаунт.");
    }
    detail::UserInfo info = detail::user_info(user);
    co_await base::within(SAVE_SESSION_TIMEOUT, client.save_signed_in_user(info.id));
    co_return signed_in(info, in.c.creds.phone);
}

}  // namespace

Delivery delivery_from_type(std::string_view constructor_name) {
    // An unlisted name keeps its own type and gets general texts:
    // "auth.sentCodeTypeSetUpEmailRequired" is passed on as "SET_UP_EMAIL_REQUIRED".
    std::string name = constructor_name.empty() ? "UNKNOWN" : delivery_name(constructor_name);
    for (const auto& d : DELIVERIES) {
        if (name == d.type) return Delivery{d.type, d.label, d.instruction};
    }
    return Delivery{name, "способ доставки Telegram",
                    "Проверьте Telegram и доступные способы доставки кода."};
}

std::string _sent_code_message(const CodeRequestResult& sent, bool repeated) {
    std::string label = sent.delivery.label.empty() ? "Telegram" : sent.delivery.label;
    std::string out = std::string(repeated ? "Повторный код запрошен" : "Код запрошен") + " для " +
                      sent.phone + ". Telegram выбрал доставку: " + label + ".";
    out += " " + (sent.delivery.instruction.empty() ? std::string("Проверьте Telegram.")
                                                    : sent.delivery.instruction);
    // A timeout of 0 is treated like none, since there is nothing to wait for.
    if (sent.timeout && *sent.timeout != 0) {
        out += " Повторный запрос будет доступен примерно через " + std::to_string(*sent.timeout) + " сек.";
    }
    if (sent.nextDelivery) out += " Следующий способ доставки: " + sent.nextDelivery->label + ".";
    return out;
}

SignInTarget primary_sign_in_target(const app::EnvLocations& where) {
    PrimaryCredentials creds = primary_credentials(where);
    // The primary session lives in data_dir, and the locations go along for the proxy lookup and
    // for removing session files.
    return SignInTarget{creds.api_id, creds.api_hash, creds.phone, PRIMARY_SESSION, where.data_dir, where};
}

CodeRequestResult request_login_code(const SignInTarget& target, const AuthClientFactory& factory) {
    // Checked before the removal below, so incomplete credentials leave an existing session
    // untouched.
    if (!code_context(target).creds.ready()) throw std::runtime_error(NO_CREDENTIALS);
    // The new sign-in starts from an empty session. From here on the earlier one is gone, even if
    // the code request fails.
    _remove_session_files(target.session_name, target.roots);
    std::error_code ec;
    fs::create_directories(target.working_dir, ec);
    return code_request(target, factory, "", false);
}

// Leaves the session files alone, so that connect() can go on with the auth key stored there
// during the first request.
CodeRequestResult resend_login_code(const SignInTarget& target, std::string_view phone_code_hash,
                                    const AuthClientFactory& factory) {
    std::string hash = base::trim(phone_code_hash);
    if (!code_context(target).creds.ready()) throw std::runtime_error(NO_CREDENTIALS);
    if (hash.empty()) throw std::runtime_error("Сначала получите первый код из Telegram");
    return code_request(target, factory, hash, true);
}

SignInResult confirm_login_code(const SignInTarget& target, std::string_view phone_code_hash,
                                std::string_view code, const std::string& password,
                                const PasswordCallback& on_password, const AuthClientFactory& factory) {
    Confirm in{code_context(target), base::trim(phone_code_hash), "", password, &on_password};
    for (char32_t cp : base::to_u32(code)) {
        if (!base::is_space(cp)) base::append_utf8(in.code, cp);
    }
    if (!in.c.creds.ready()) throw std::runtime_error(NO_CREDENTIALS);
    if (in.hash.empty()) throw std::runtime_error("Сначала получите код из Telegram");
    if (in.code.empty()) throw std::runtime_error("Введите код из Telegram");

    SignInResult result;
    try {
        in.c.options.api_id = detail::api_id_number(in.c.creds.api_id);
        in.c.options.proxy = telegram_proxy(target.roots);
        result = base::run_on_own_loop<SignInResult>(
            [&](asio::any_io_executor ex) -> asio::awaitable<SignInResult> {
                auto client = factory(ex, in.c.options);
                std::exception_ptr error;
                SignInResult r;
                try {
                    r = co_await confirm_on_client(*client, in);
                } catch (...) {
                    error = std::current_exception();
                }
                co_await quiet_disconnect(*client);
                if (error) std::rethrow_exception(error);
                co_return r;
            });
    } catch (const std::exception& e) {
        SignInResult r;
        r.message = _telegram_auth_error(e);
        return r;
    }
    if (result.ok) clear_connection_check_cache();
    return result;
}

// This function and the two after it run the same steps on the primary account, whose credentials
// are looked up on each call.
CodeRequestResult request_telegram_login_code(const app::EnvLocations& where,
                                              const AuthClientFactory& factory) {
    return request_login_code(primary_sign_in_target(where), factory);
}

CodeRequestResult resend_telegram_login_code(std::string_view phone_code_hash, const app::EnvLocations& where,
                                             const AuthClientFactory& factory) {
    return resend_login_code(primary_sign_in_target(where), phone_code_hash, factory);
}

SignInResult complete_telegram_authorization(std::string_view phone_code_hash, std::string_view code,
                                             const std::string& password, const PasswordCallback& on_password,
                                             const app::EnvLocations& where,
                                             const AuthClientFactory& factory) {
    return confirm_login_code(primary_sign_in_target(where), phone_code_hash, code, password, on_password,
                              factory);
}

}  // namespace telegram
