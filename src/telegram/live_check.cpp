#include "telegram/telegram_account.h"

#include <stdexcept>

namespace telegram {

// NB: until the MTProto client is in the tree this build cannot reach
// Telegram; the check says so rather than pretending to succeed.
ConnectionCheck run_live_check(const LiveCheckRequest&) {
    throw std::runtime_error("Проверка подключения к Telegram недоступна в этой сборке.");
}

}  // namespace telegram
