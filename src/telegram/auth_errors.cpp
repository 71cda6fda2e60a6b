/*
 * Turns exceptions from Telegram operations into short messages for the user. Both tables reduce a
 * failure to text and then test it in a fixed order, where the first match wins and unmatched text
 * is shown cut to a limit. _telegram_error_message() serves the live check, and
 * _telegram_auth_error() serves sign-in, where it also looks at exception types. A time limit that
 * ran out has no text by design, so it has to be recognised by its type.
 */
#include "telegram/auth_errors.h"

#include "base/text.h"
#include "mtproto/errors.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

namespace telegram {

namespace {

bool contains(std::string_view text, std::string_view what) {
    return text.find(what) != std::string_view::npos;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // std::tolower needs a value in unsigned char range, and UTF-8 bytes can be negative as plain
    // char; hence the lambda's parameter type.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_timeout(const std::exception& failure) {
    return dynamic_cast<const mtproto::TimeoutError*>(&failure) != nullptr;
}

// Seconds of a FLOOD_WAIT failure: the library's parsed value, else the
// number after "FLOOD_WAIT_" in the text. Empty when the failure names no
// flood wait at all; 0 when it names one without a wait.
std::optional<long long> flood_wait(const std::exception& failure, std::string_view text) {
    if (const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&failure)) {
        if (rpc->base_name() == "FLOOD_WAIT") return rpc->wait_seconds().value_or(0);
    }
    auto pos = text.find("FLOOD_WAIT");
    if (pos == std::string_view::npos) return std::nullopt;
    // 10 is the length of "FLOOD_WAIT": from "FLOOD_WAIT_42" the rest is "_42" and 42 is read.
    // Without digits from_chars leaves seconds at 0.
    std::string_view rest = text.substr(pos + 10);
    long long seconds = 0;
    if (!rest.empty() && rest[0] == '_') {
        std::from_chars(rest.data() + 1, rest.data() + rest.size(), seconds);
    }
    return seconds;
}

}  // namespace

std::string _telegram_connection_help_message() {
    return "Telegram долго не отвечает.\n"
           "\n"
           "Чаще всего причина — неверные дата, время или часовой пояс Windows.\n"
           "\n"
           "Что сделать:\n"
           "1. Откройте Windows: Параметры → Время и язык → Дата и время.\n"
           "2. Включите авто-время и нажмите «Синхронизировать сейчас».\n"
           "3. Полностью закройте Zentrik и откройте снова.\n"
           "4. Запросите новый QR-код и сканируйте его сразу.\n"
           "\n"
           "Если время правильное, проверьте антивирус, сетевой фильтр или попробуйте другую сеть.";
}

std::string failure_text(const std::exception& failure) {
    if (is_timeout(failure)) return "";
    return base::collapse_whitespace(failure.what());
}

std::string _telegram_error_message(std::string_view raw) {
    std::string text = base::collapse_whitespace(raw);
    std::string lower = ascii_lower(text);
    // The order matters when a text fits several rows: one with both AUTH_KEY_UNREGISTERED and
    // "unauthorized" is reported as a lost session.
    if (contains(text, "AUTH_KEY_UNREGISTERED") || contains(text, "not registered")) {
        return "Сессия Telegram слетела. Авторизуйтесь заново.";
    }
    if (contains(text, "PHONE_CODE") || contains(text, "SESSION_PASSWORD") ||
        contains(lower, "unauthorized")) {
        return "Telegram просит повторную авторизацию.";
    }
    if (contains(lower, "timeout")) return _telegram_connection_help_message();
    if (!text.empty()) return base::cut(text, 180);
    return "Не удалось проверить Telegram.";
}

std::string _telegram_error_message(const std::exception& failure) {
    return _telegram_error_message(failure_text(failure));
}

bool _is_session_password_needed(const std::exception& failure) {
    if (const auto* rpc = dynamic_cast<const mtproto::RpcError*>(&failure)) {
        if (rpc->name() == "SESSION_PASSWORD_NEEDED") return true;
    }
    // Other exception types may carry the same condition only in their wording. what() is read
    // directly, because failure_text() would blank a timeout's message.
    std::string text = base::collapse_whitespace(failure.what());
    std::string lower = ascii_lower(text);
    return contains(text, "SESSION_PASSWORD_NEEDED") || contains(lower, "two-step verification") ||
           contains(lower, "password is required");
}

std::string _telegram_auth_error(const std::exception& failure) {
    std::string text = failure_text(failure);
    // Asked first, since it is a step of the sign-in and not a failure of it.
    if (_is_session_password_needed(failure)) {
        return "На аккаунте Telegram включена двухэтапная защита. Введите пароль 2FA и завершите вход.";
    }
    if (auto wait = flood_wait(failure, text)) {
        if (*wait > 0) {
            // Whole minutes, rounded down but at least one: 45 seconds gives 1, 150 gives 2.
            long long mins = std::max(1LL, *wait / 60);
            return "Telegram временно ограничил вход. Попробуйте через " + std::to_string(mins) + " мин.";
        }
        return "Telegram временно ограничил вход. Попробуйте позже.";
    }
    if (contains(text, "PHONE_CODE_INVALID"))
        return "Неверный код из Telegram. Проверьте код и попробуйте еще раз.";
    if (contains(text, "PHONE_CODE_EXPIRED")) return "Код устарел. Получите новый код.";
    if (contains(text, "PHONE_NUMBER_INVALID")) return "Неверный номер телефона Telegram.";
    if (contains(text, "API_ID_INVALID")) return "Неверный API ID или API Hash.";
    if (contains(text, "PASSWORD_HASH_INVALID")) return "Неверный пароль двухфакторной защиты.";
    // A client driven from a loop other than its own: the library reports it
    // with this wording, and a fresh QR attempt is the way out.
    if (contains(text, "different event loop")) {
        return "Telegram не завершил QR-вход из-за внутренней ошибки подключения. Закройте окно QR-входа, "
               "откройте его заново, введите облачный пароль до сканирования QR и отсканируйте новый QR-код.";
    }
    // The type has to be tested as well, because failure_text() returns an empty string for
    // TimeoutError; without it the message would fall through to the general one at the end.
    if (is_timeout(failure) || contains(ascii_lower(text), "timeout"))
        return _telegram_connection_help_message();
    if (!text.empty()) return base::cut(text, 220);
    return "Не удалось авторизовать Telegram.";
}

}  // namespace telegram
