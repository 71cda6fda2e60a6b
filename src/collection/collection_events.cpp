#include "collection/collection_events.h"

#include "mtproto/errors.h"

namespace collection {

std::string channel_title(const store::Chat& channel) {
    if (channel.title && !channel.title->empty()) return *channel.title;
    if (channel.username && !channel.username->empty()) return "@" + *channel.username;
    return std::to_string(channel.telegram_id);
}

std::optional<std::string> channel_username(const store::Chat& channel) {
    if (channel.username && !channel.username->empty()) return *channel.username;
    return std::nullopt;
}

// Telegram's error name is preferred to the general text. A null pointer gives an empty string,
// and an exception of an unknown type the fixed text.
std::string error_text(const std::exception_ptr& e) {
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const mtproto::RpcError& rpc) {
        return rpc.name();
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
    }
    return "неизвестная ошибка";
}

}  // namespace collection
