// The account's side of Telegram's flood waits in the product's words: how
// long a wait is, what a method does for the user, and the texts of the
// warnings that a wait above the ceiling and the early warning raise.
#pragma once

#include "base/json_fwd.h"

#include <chrono>
#include <string>
#include <string_view>

namespace mtproto {
class Client;
class FloodWaitTooLong;
struct FloodNotice;
}  // namespace mtproto

namespace telegram {

// Waits longer than this are shown in the live view with their length;
// shorter ones pass before the window's next poll.
inline constexpr std::chrono::seconds VISIBLE_WAIT{5};

// "45 с", "10 мин", "1 ч 30 мин", "24 ч".
std::string wait_duration_text(std::chrono::seconds wait);
// What the method does, as the user knows it ("поиск каналов").
std::string method_activity(std::string_view method);
// "Telegram просит подождать 24 ч — дольше предела ожидания 10 мин: {skipped}"
std::string too_long_wait_text(const mtproto::FloodWaitTooLong& wait, std::string_view skipped);
// "Telegram начал ограничивать поиск каналов: замедляем запросы, пауза 8 с"
std::string slowdown_text(const mtproto::FloodNotice& notice);

// telegram.flood_wait_ceiling_seconds of config.yaml (whole seconds, at
// least 1; missing or not a number: the default) as the process's ceiling.
inline constexpr const char* FLOOD_WAIT_CEILING_KEY = "flood_wait_ceiling_seconds";
void apply_flood_wait_ceiling(const base::Json& config);

// Logs every flood wait `client` meets and turns the early warning into a
// "Подключение" warning event (details kind `account`, status
// `flood_slowdown`).
void report_floods(mtproto::Client& client);

}  // namespace telegram
