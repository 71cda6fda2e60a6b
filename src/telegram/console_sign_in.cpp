#include "telegram/console_sign_in.h"

#include "base/console.h"
#include "base/env_file.h"
#include "base/text.h"
#include "telegram/authorization_launch.h"
#include "telegram/telegram_account.h"

#include <cstdlib>

#include <istream>
#include <ostream>
#include <stdexcept>

namespace telegram {

namespace {

// Words that ask for the code to be sent again instead of confirming one.
bool asks_for_resend(const std::string& answer) {
    std::string a = base::to_lower(base::trim(answer));
    return a == "повтор" || a == "r" || a == "resend";
}

// End of input gives nothing while a blank line gives "", so callers can stop on the first and ask
// again on the second. A trailing carriage return is dropped: "12345\r" becomes "12345".
std::optional<std::string> read_line(std::istream& in) {
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Compared as exact text with the message of a failed confirmation, so the wording is part of the
// logic: if the two differ, a wrong password discards the code as well.
const char* const WRONG_PASSWORD = "Неверный пароль двухфакторной защиты.";

}  // namespace

std::optional<HelperCredentials> helper_credentials(const std::vector<std::string>& args) {
    if (args.size() == 4) return HelperCredentials{args[0], args[1], args[2], args[3]};
    if (args.size() != 1 || base::trim(args[0]).empty()) return std::nullopt;
    HelperCredentials c;
    c.session = args[0];
    const std::pair<const char*, std::string*> fields[] = {
        {AUTH_ENV_API_ID, &c.api_id}, {AUTH_ENV_API_HASH, &c.api_hash}, {AUTH_ENV_PHONE, &c.phone}};
    bool complete = true;
    for (const auto& [name, field] : fields) {
        *field = base::get_process_env(name).value_or("");
        if (base::trim(*field).empty()) complete = false;
        base::unset_process_env(name);
    }
    if (!complete) return std::nullopt;
    return c;
}

SecretReader terminal_secret_reader(std::istream& in, std::ostream& out) {
    return [&in, &out](const std::string& prompt) -> std::optional<std::string> {
        out << prompt << ' ' << std::flush;
        std::optional<std::string> line;
        {
            base::EchoOff quiet;
            line = read_line(in);
        }
        out << '\n';
        return line;
    };
}

int run_console_sign_in(const SignInTarget& target, std::istream& in, std::ostream& out,
                        const SecretReader& read_secret, const AuthClientFactory& factory) {
    out << "Вход в Telegram для " << _normalize_phone(target.phone) << "\n";
    CodeRequestResult sent;
    try {
        sent = request_login_code(target, factory);
    } catch (const std::runtime_error& e) {
        out << e.what() << "\n";
        return 1;
    }
    out << sent.message << "\n";
    if (!sent.ok) return 1;

    std::string code;
    std::string password;
    while (true) {
        // A code left from the previous round means only the password is being retried, so the
        // question is skipped.
        if (code.empty()) {
            out << "Введите код из Telegram";
            if (sent.nextDelivery) out << " (или «повтор», чтобы получить его другим способом)";
            out << ": " << std::flush;
            auto answer = read_line(in);
            if (!answer) return 1;
            if (asks_for_resend(*answer)) {
                CodeRequestResult again = resend_login_code(target, sent.phoneCodeHash, factory);
                out << again.message << "\n";
                // A refused resend keeps the earlier `sent`, and with it the hash that belongs to
                // the code already delivered.
                if (again.ok) sent = again;
                continue;
            }
            code = base::trim(*answer);
            if (code.empty()) continue;
        }

        SignInResult r;
        try {
            r = confirm_login_code(
                target, sent.phoneCodeHash, code, password,
                [&](const std::string& prompt) {
                    auto typed = read_secret(prompt);
                    // Remembered outside the callback so that, after a failure, the loop can tell
                    // a rejected password from a rejected code.
                    password = typed.value_or("");
                    return typed;
                },
                factory);
        } catch (const std::runtime_error& e) {
            out << e.what() << "\n";
            code.clear();
            continue;
        }
        if (r.ok) {
            out << r.message << "\n"
                << "Сессия сохранена. Окно можно закрыть.\n";
            return 0;
        }
        out << r.message << "\n";
        // The code stays good while the password is asked again.
        if (r.needsPassword || (!password.empty() && r.message == WRONG_PASSWORD)) {
            auto typed = read_secret(CODE_PASSWORD_PROMPT);
            if (!typed) return 1;
            password = *typed;
            continue;
        }
        code.clear();
        password.clear();
        // An expired code needs a new one; any other failure lets the user retry.
        if (r.message.find("устар") != std::string::npos) {
            // Replaces the whole record, since the next code must be confirmed with the hash it
            // was issued under.
            sent = request_login_code(target, factory);
            out << sent.message << "\n";
            if (!sent.ok) return 1;
        }
    }
}

}  // namespace telegram
