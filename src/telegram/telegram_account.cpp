#include "telegram/telegram_account.h"

#include "base/env_file.h"
#include "base/json.h"
#include "base/text.h"
#include "telegram/auth_errors.h"
#include "telegram/code_sign_in.h"
#include "telegram/qr_sign_in.h"
#include "telegram/session_files.h"
#include "telegram/telegram_proxy.h"

#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace telegram {
namespace fs = std::filesystem;

namespace {

// The last check that reached a result. Only a result of the live check is
// ever handed out again: a cached "missing" or "needs_auth" from the offline
// steps would otherwise hide a session signed in meanwhile by another
// process (the console helper), which clears no cache of ours.
struct CachedCheck {
    ConnectionCheck check;
    // False for a result decided offline; cached_live_check treats such an entry as if the slot
    // were empty.
    bool live = false;
};
std::mutex g_check_mutex;
std::optional<CachedCheck> g_cached_check;

void store_check(const ConnectionCheck& check, bool live) {
    std::lock_guard lock(g_check_mutex);
    // An offline result also pushes out an older live one. If a session disappears and later
    // returns, the next check therefore asks Telegram again rather than repeating the earlier
    // answer.
    g_cached_check = CachedCheck{check, live};
}

std::optional<ConnectionCheck> cached_live_check() {
    std::lock_guard lock(g_check_mutex);
    if (!g_cached_check || !g_cached_check->live) return std::nullopt;
    // The copy is made while the lock is still held, so a concurrent store cannot change it
    // halfway.
    return g_cached_check->check;
}

std::string account_key(int i, const char* field) {
    return "ACCOUNT_" + std::to_string(i) + "_" + field;
}

std::string process_env(const std::string& key) {
    // An unset variable and an empty one read the same, so callers only test for empty.
    return base::get_process_env(key).value_or("");
}

// A whole number as the settings page lets people type it: blanks around it
// and a sign are allowed, nothing else.
int parse_api_id(const std::string& raw, const std::string& key) {
    std::string t = base::trim(raw);
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // False when nothing follows the sign, so an empty string or a lone "+" is rejected.
    bool digits = i < t.size();
    for (std::size_t k = i; k < t.size(); ++k) {
        if (t[k] < '0' || t[k] > '9') digits = false;
    }
    if (digits) {
        try {
            // stoll accepts the leading sign but throws when the digits exceed long long. That
            // exception is swallowed so that every bad value ends in the one error below, which
            // names the key.
            long long v = std::stoll(t);
            // 3000000000 fits long long but not a 32-bit int, so it is refused here instead of
            // being narrowed to another number.
            if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max()) {
                return static_cast<int>(v);
            }
        } catch (const std::exception&) {
        }
    }
    throw std::invalid_argument(key + " должен быть целым числом");
}

}  // namespace

// Reduces a typed phone to "+" and digits, or to an empty string when it holds no digits. For
// example, "8 (900) 000-00-00" has 11 digits starting with 8 and becomes "+79000000000".
// Normalising a result again leaves it unchanged, because it already starts with "+".
std::string _normalize_phone(std::string_view phone) {
    std::string trimmed = base::trim(phone);
    if (trimmed.empty()) return "";
    std::string digits;
    for (char c : trimmed) {
        if (c >= '0' && c <= '9') digits += c;
    }
    if (digits.empty()) return "";
    // A typed plus means the country code is already there, so this test must come before the
    // rules that replace a leading 8 or add a 7.
    if (trimmed[0] == '+') return "+" + digits;
    if (digits.size() == 11 && digits[0] == '8') return "+7" + digits.substr(1);
    if (digits.size() == 11 && digits[0] == '7') return "+" + digits;
    // Ten digits are taken as a number without its country code, and +7 is put in front.
    if (digits.size() == 10) return "+7" + digits;
    return "+" + digits;
}

base::Json ConnectionCheck::to_json() const {
    base::Json j;
    j["ok"] = ok;
    j["status"] = status;
    j["statusLabel"] = statusLabel;
    j["message"] = message;
    return j;
}

base::Json TelegramSettings::to_json() const {
    base::Json j;
    j["index"] = index;
    j["apiId"] = apiId;
    j["apiHashSet"] = apiHashSet;
    j["apiHashPreview"] = apiHashPreview;
    j["phone"] = phone;
    j["sessionName"] = sessionName;
    j["status"] = status;
    j["statusLabel"] = statusLabel;
    j["message"] = message;
    j["credentialsReady"] = credentialsReady;
    j["sessionFileExists"] = sessionFileExists;
    j["sessionValid"] = sessionValid;
    j["canAuthorize"] = canAuthorize;
    // Without a live check these four keys are absent from the object, not null.
    if (connection) {
        j["connectionOk"] = connection->ok;
        j["connectionStatus"] = connection->status;
        j["connectionStatusLabel"] = connection->statusLabel;
        j["connectionMessage"] = connection->message;
    }
    return j;
}

PrimaryCredentials primary_credentials(const app::EnvLocations& where) {
    auto env = app::settings_env_values(where);
    return PrimaryCredentials{base::trim(app::env_get(env, account_key(PRIMARY_INDEX, "API_ID"))),
                              base::trim(app::env_get(env, account_key(PRIMARY_INDEX, "API_HASH"))),
                              _normalize_phone(app::env_get(env, account_key(PRIMARY_INDEX, "PHONE")))};
}

TelegramSettings telegram_settings(bool validate, const app::EnvLocations& where) {
    auto env = app::settings_env_values(where);
    TelegramSettings s;
    s.apiId = app::env_get(env, account_key(PRIMARY_INDEX, "API_ID"));
    std::string hash = app::env_get(env, account_key(PRIMARY_INDEX, "API_HASH"));
    s.apiHashSet = !hash.empty();
    // The record carries only a flag and this masked form, so code that needs the hash itself has
    // to read the settings again.
    s.apiHashPreview = app::mask_secret(hash);
    s.phone = _normalize_phone(app::env_get(env, account_key(PRIMARY_INDEX, "PHONE")));
    s.credentialsReady = !s.apiId.empty() && s.apiHashSet && !s.phone.empty();
    s.canAuthorize = s.credentialsReady;
    s.sessionFileExists = session_file_exists(PRIMARY_SESSION, where);
    s.sessionValid = is_session_valid(PRIMARY_SESSION, where);

    if (s.credentialsReady && s.sessionValid) {
        // Decided offline from complete credentials and a signed-in user in the session file. The
        // outcome of a live check goes into connection and does not alter this status.
        s.status = "connected";
        s.statusLabel = "Telegram подключен";
        s.message = "Сессия для чтения готова. Можно запускать поиск.";
    } else if (s.credentialsReady) {
        s.status = "needs_auth";
        s.statusLabel = "Нужна авторизация";
        s.message = "API-данные сохранены. Откройте авторизацию и введите код из Telegram.";
    } else {
        s.status = "missing";
        s.statusLabel = "Нужно подключить";
        s.message = "Укажите API ID, API Hash и номер телефона Telegram.";
    }
    if (validate && s.credentialsReady && s.sessionValid) {
        // The called function asks for settings with validate off, so the two do not recurse into
        // each other.
        s.connection = validate_telegram_connection(false, where);
    }
    return s;
}

TelegramSettings save_telegram_settings(const TelegramCredentialsPayload& payload,
                                        const app::EnvLocations& where) {
    std::vector<std::pair<std::string, std::string>> values;
    auto add = [&](const char* field, std::string value) {
        // A field that is empty after trimming or normalising is left out of the list, so a form
        // sent without the hash passes no empty hash on to be saved.
        if (!value.empty()) values.emplace_back(account_key(PRIMARY_INDEX, field), std::move(value));
    };
    add("API_ID", base::trim(payload.apiId));
    add("API_HASH", base::trim(payload.apiHash));
    add("PHONE", _normalize_phone(payload.phone));
    app::save_settings_env(values, where);
    // The cached result was obtained with the previous credentials; left in place, it would be
    // returned for the new ones.
    clear_connection_check_cache();
    return telegram_settings(false, where);
}

ConnectionCheck validate_telegram_connection(bool force, const app::EnvLocations& where,
                                             const LiveCheck& live) {
    TelegramSettings s = telegram_settings(false, where);
    if (!s.credentialsReady) {
        ConnectionCheck c{false, "missing", "Нужно подключить Telegram",
                          "Укажите API ID, API Hash и номер телефона."};
        store_check(c, false);
        return c;
    }
    if (!s.sessionValid) {
        ConnectionCheck c{false, "needs_auth", "Нужна авторизация Telegram",
                          "Сессия не найдена или не подтверждена. Авторизуйтесь заново."};
        store_check(c, false);
        return c;
    }
    // force skips only the cached result; the two offline answers above apply either way.
    if (!force) {
        if (auto cached = cached_live_check()) return *cached;
    }
    auto env = app::settings_env_values(where);
    // The directory comes from the file the lookup finds, so the request points at the session
    // that the offline probe accepted, whichever root holds it.
    LiveCheckRequest request{PRIMARY_SESSION,
                             base::trim(s.apiId),
                             app::env_get(env, account_key(PRIMARY_INDEX, "API_HASH")),
                             s.phone,
                             session_file_path(PRIMARY_SESSION, where).parent_path(),
                             nullptr};
    ConnectionCheck result;
    try {
        // Read inside the try block so that a malformed proxy value becomes an error result
        // instead of an exception for the caller.
        request.proxy = telegram_proxy(where);
        result = live ? live(request) : run_live_check(request);
        // A check that returns has reached Telegram, so even a needs_auth answer counts as a
        // success for the proxy.
        if (request.proxy) record_proxy_outcome(true, "Прокси отвечает (" + request.proxy->describe() + ")");
    } catch (const mtproto::net::ProxyError& e) {
        // Only a proxy error is recorded against the proxy. Other failures leave its last outcome
        // as it was, since they say nothing definite about it.
        record_proxy_outcome(false, e.what());
        result = ConnectionCheck{false, "error", "Telegram требует проверки", e.what()};
    } catch (const std::exception& e) {
        result = ConnectionCheck{false, "error", "Telegram требует проверки", _telegram_error_message(e)};
    }
    // Errors are cached too, so a failed check is repeated to callers until one passes force, the
    // cache is cleared or an offline result replaces it.
    store_check(result, true);
    return result;
}

void clear_connection_check_cache() {
    std::lock_guard lock(g_check_mutex);
    g_cached_check.reset();
}

ReadinessItem telegram_readiness_item(const app::EnvLocations& where) {
    // Validation stays off, so building the readiness item makes no network call.
    TelegramSettings s = telegram_settings(false, where);
    ReadinessItem item{"Telegram", s.sessionValid, true, ""};
    if (s.sessionValid) {
        item.text = "Сессия для чтения подключена";
    } else if (s.credentialsReady) {
        item.text = "Нужно авторизовать Telegram-сессию";
    } else {
        item.text = "Подключите Telegram-аккаунт в настройках";
    }
    return item;
}

int count_configured_accounts(const app::EnvLocations& where) {
    auto env = app::settings_env_values(where);
    int count = 0;
    // Gaps are skipped over: with only accounts 1 and 3 complete, the count is 2.
    for (int i = 1; i <= MAX_COUNTED_ACCOUNT_INDEX; ++i) {
        if (!app::env_get(env, account_key(i, "API_ID")).empty() &&
            !app::env_get(env, account_key(i, "API_HASH")).empty() &&
            !app::env_get(env, account_key(i, "PHONE")).empty()) {
            ++count;
        }
    }
    // The single-account form counts only when no numbered account is complete, so the two forms
    // are not added together.
    if (count == 0 && !app::env_get(env, "TELEGRAM_API_ID").empty() &&
        !app::env_get(env, "TELEGRAM_API_HASH").empty()) {
        count = 1;
    }
    return count;
}

int count_valid_sessions(const app::EnvLocations& where) {
    auto env = app::settings_env_values(where);
    int count = 0;
    for (int i = 1; i <= MAX_COUNTED_ACCOUNT_INDEX; ++i) {
        if (!app::env_get(env, account_key(i, "API_ID")).empty() &&
            is_session_valid("session_account_" + std::to_string(i), where)) {
            ++count;
        }
    }
    // The legacy session is counted on top of the numbered ones, so the result can reach 21.
    if (!app::env_get(env, "TELEGRAM_API_ID").empty() && is_session_valid(LEGACY_SESSION, where)) ++count;
    return count;
}

std::vector<Account> load_accounts_from_env(const app::EnvLocations& where) {
    // Must come first, because the reads below see only the process environment.
    app::load_run_environment(where);

    std::vector<Account> accounts;
    for (int i = 1;; ++i) {
        std::string id = process_env(account_key(i, "API_ID"));
        std::string hash = process_env(account_key(i, "API_HASH"));
        std::string phone = process_env(account_key(i, "PHONE"));
        // The first account lacking any of its three values ends the list: with 1, 2 and 4 set,
        // two accounts are returned.
        if (id.empty() || hash.empty() || phone.empty()) break;
        std::string session = "session_account_" + std::to_string(i);
        // The first account falls back to the legacy session file only while its own file does not
        // exist. Existence decides here, not whether a user is signed in.
        if (i == 1 && !session_file_exists(session, where) && session_file_exists(LEGACY_SESSION, where)) {
            session = LEGACY_SESSION;
        }
        // A bad API ID throws and abandons the whole load, including accounts already read.
        accounts.push_back(Account{parse_api_id(id, account_key(i, "API_ID")), hash, phone, session});
    }
    // The single-account form is a fallback, read only when the numbered form gave nothing.
    if (accounts.empty()) {
        std::string id = process_env("TELEGRAM_API_ID");
        std::string hash = process_env("TELEGRAM_API_HASH");
        std::string phone = process_env("TELEGRAM_PHONE");
        if (!id.empty() && !hash.empty() && !phone.empty()) {
            accounts.push_back(Account{parse_api_id(id, "TELEGRAM_API_ID"), hash, phone, LEGACY_SESSION});
        }
    }
    return accounts;
}

// The JSON forms of the sign-in steps' results, kept with the account's so
// that the sign-in files compile without the JSON library.

base::Json to_json(const Delivery& delivery) {
    base::Json j;
    j["type"] = delivery.type;
    j["label"] = delivery.label;
    j["instruction"] = delivery.instruction;
    return j;
}

base::Json to_json(const CodeRequestResult& result) {
    base::Json j;
    j["ok"] = result.ok;
    if (result.ok) {
        j["phone"] = result.phone;
        j["phoneCodeHash"] = result.phoneCodeHash;
        j["delivery"] = to_json(result.delivery);
        j["nextDelivery"] = result.nextDelivery ? to_json(*result.nextDelivery) : base::Json(nullptr);
        j["timeout"] = result.timeout ? base::Json(*result.timeout) : base::Json(nullptr);
    }
    j["message"] = result.message;
    return j;
}

base::Json to_json(const SignInResult& result) {
    base::Json j;
    j["ok"] = result.ok;
    if (result.needsPassword) j["needsPassword"] = true;
    if (result.cancelled) j["cancelled"] = true;
    if (result.ok) {
        j["name"] = result.name;
        j["username"] = result.username;
    }
    j["message"] = result.message;
    return j;
}

base::Json to_json(const QrReport& report) {
    base::Json j;
    j["step"] = report.step;
    j["message"] = report.message;
    if (report.url) j["url"] = *report.url;
    if (report.expiresAt) j["expiresAt"] = *report.expiresAt;
    return j;
}

}  // namespace telegram
