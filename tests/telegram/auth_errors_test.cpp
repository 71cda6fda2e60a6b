/*
 * Pins the user-facing messages that Telegram failures turn into: one table for sign-in, one for
 * the live check, and one test for the shared connection help text. A table row holds a factory,
 * and the loop calls it, passes the exception on as std::exception& and compares the returned
 * text. SCOPED_TRACE names the row in a failure report. The two mappings give different answers to
 * some of the same errors, so an expectation from one table cannot be copied into the other.
 */
#include "telegram/auth_errors.h"

#include "mtproto/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using Make = std::function<std::unique_ptr<std::exception>()>;

// Captures by value because the factory runs after this function has returned. Only the pointer is
// copied, not the characters, so the callers pass string literals. The caller owns the new
// exception through a pointer to its base, which is fine for deletion since std::exception has a
// virtual destructor.
Make rpc(std::int32_t code, const char* name) {
    return [=] { return std::make_unique<mtproto::RpcError>(code, name); };
}
Make plain(const char* text) {
    return [=] { return std::make_unique<std::runtime_error>(text); };
}
Make timeout() {
    return [] { return std::make_unique<mtproto::TimeoutError>(); };
}

// Filled during static initialization, before main, so the called function must not depend on
// anything a test sets up.
const std::string HELP = telegram::_telegram_connection_help_message();

TEST(AuthErrors, HelpTextHasElevenLinesWithBlanksAtTwoFourAndTen) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        auto nl = HELP.find('\n', start);
        // On the last line nl is npos, so nl - start is a huge count, which substr clamps to the
        // end of the text.
        lines.push_back(HELP.substr(start, nl - start));
        // Leaving only after push_back counts a last line that has no newline. A trailing newline
        // would add an empty twelfth entry and fail the size check.
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    // Stops the test here on a wrong count, as the lines below index up to 10.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], "Telegram долго не отвечает.");
    EXPECT_TRUE(lines[1].empty() && lines[3].empty() && lines[9].empty());
    EXPECT_EQ(lines[10],
              "Если время правильное, проверьте антивирус, сетевой фильтр или попробуйте другую сеть.");
}

// Flood waits become whole minutes, rounded down but at least one: 30 s gives 1, 125 s gives 2 and
// 600 s gives 10. Codes count inside longer text too, and "PASSWORD IS REQUIRED" matches in
// capitals. Unknown text has its whitespace collapsed and is cut at 220 characters; empty text
// gets a fallback sentence.
TEST(AuthErrors, SignInFailureTable) {
    struct Case {
        const char* name;
        Make failure;
        std::string message;
        bool password_needed;
    };
    // Declared before the table because the "long" row captures it by reference.
    const std::string long_text(300, 'e');
    const Case cases[] = {
        {"password needed", rpc(401, "SESSION_PASSWORD_NEEDED"),
         "На аккаунте Telegram включена двухэтапная защита. Введите пароль 2FA и завершите вход.", true},
        {"password in text", plain("Two-Step Verification is enabled"),
         "На аккаунте Telegram включена двухэтапная защита. Введите пароль 2FA и завершите вход.", true},
        {"password is required", plain("A PASSWORD IS REQUIRED here"),
         "На аккаунте Telegram включена двухэтапная защита. Введите пароль 2FA и завершите вход.", true},
        {"flood 30 s", rpc(420, "FLOOD_WAIT_30"), "Telegram временно ограничил вход. Попробуйте через 1 мин.",
         false},
        {"flood 125 s", rpc(420, "FLOOD_WAIT_125"),
         "Telegram временно ограничил вход. Попробуйте через 2 мин.", false},
        {"flood in text", plain("got FLOOD_WAIT_600 from server"),
         "Telegram временно ограничил вход. Попробуйте через 10 мин.", false},
        {"flood without wait", plain("FLOOD_WAIT"), "Telegram временно ограничил вход. Попробуйте позже.",
         false},
        {"wrong code", rpc(400, "PHONE_CODE_INVALID"),
         "Неверный код из Telegram. Проверьте код и попробуйте еще раз.", false},
        {"expired code", rpc(400, "PHONE_CODE_EXPIRED"), "Код устарел. Получите новый код.", false},
        {"bad phone", rpc(400, "PHONE_NUMBER_INVALID"), "Неверный номер телефона Telegram.", false},
        {"bad api id", rpc(400, "API_ID_INVALID"), "Неверный API ID или API Hash.", false},
        {"bad password", rpc(400, "PASSWORD_HASH_INVALID"), "Неверный пароль двухфакторной защиты.", false},
        {"time limit", timeout(), HELP, false},
        {"timeout in text", plain("socket Timeout while reading"), HELP, false},
        {"other", plain("  something\n\tbroke  "), "something broke", false},
        {"long", [&] { return std::make_unique<std::runtime_error>(long_text); }, std::string(220, 'e'),
         false},
        {"empty", plain(""), "Не удалось авторизовать Telegram.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept in a variable so that both checks below see the same live exception.
        auto e = c.failure();
        EXPECT_EQ(telegram::_telegram_auth_error(*e), c.message);
        EXPECT_EQ(telegram::_is_session_password_needed(*e), c.password_needed);
    }
}

// A TimeoutError gives the fallback sentence here but the help text in the sign-in table, while
// the word "timeout" inside a message gives the help text in both.
TEST(AuthErrors, LiveCheckFailureTable) {
    struct Case {
        const char* name;
        Make failure;
        std::string message;
    };
    const Case cases[] = {
        {"key unregistered", rpc(401, "AUTH_KEY_UNREGISTERED"),
         "Сессия Telegram слетела. Авторизуйтесь заново."},
        {"not registered", plain("The key is not registered in the system"),
         "Сессия Telegram слетела. Авторизуйтесь заново."},
        {"password", rpc(401, "SESSION_PASSWORD_NEEDED"), "Telegram просит повторную авторизацию."},
        {"code", rpc(400, "PHONE_CODE_EMPTY"), "Telegram просит повторную авторизацию."},
        {"unauthorized", plain("UNAUTHORIZED request"), "Telegram просит повторную авторизацию."},
        {"timeout text", plain("connect TIMEOUT"), HELP},
        // A step that ran out of time carries no text of its own.
        {"time limit", timeout(), "Не удалось проверить Telegram."},
        {"other", plain("Connection\n refused"), "Connection refused"},
        {"empty", plain("   "), "Не удалось проверить Telegram."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(telegram::_telegram_error_message(*c.failure()), c.message);
    }
    // Passes text instead of an exception. The limit here is 180 characters, not the 220 of
    // sign-in, and no ellipsis is added.
    EXPECT_EQ(telegram::_telegram_error_message(std::string(200, 'x') + "й"), std::string(180, 'x'));
}

}  // namespace
