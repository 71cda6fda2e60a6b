#include "mtproto/async.h"

#include <algorithm>
#include <atomic>

namespace mtproto {

std::optional<std::chrono::seconds> flood_wait_of(const std::exception_ptr& error) noexcept {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const RpcError& e) {
        if (e.base_name() != "FLOOD_WAIT") return std::nullopt;
        return std::chrono::seconds(e.wait_seconds().value_or(0));
    } catch (...) {
    }
    return std::nullopt;
}

namespace {
std::atomic<std::int64_t> ceiling_seconds{DEFAULT_FLOOD_WAIT_CEILING.count()};
}  // namespace

std::chrono::seconds flood_wait_ceiling() {
    return std::chrono::seconds(ceiling_seconds.load());
}

void set_flood_wait_ceiling(std::chrono::seconds ceiling) {
    ceiling_seconds.store(std::max<std::int64_t>(0, ceiling.count()));
}

asio::awaitable<bool> obey_flood_wait(std::exception_ptr error, base::Seconds margin,
                                      FloodWaitReport report) {
    auto wait = flood_wait_of(error);
    if (!wait) co_return false;
    if (*wait > flood_wait_ceiling()) throw FloodWaitTooLong(*wait, flood_wait_ceiling());
    if (report) report(*wait);
    co_await base::pause(base::Seconds(*wait) + margin);
    co_return true;
}

}  // namespace mtproto
