#include "mtproto/errors.h"

#include <array>
#include <charconv>

namespace mtproto {
namespace {

// Parses the trailing decimal parameter of "NAME_123"; the name must start
// with `prefix` immediately followed by the digits.
std::optional<std::int32_t> parameter_after(std::string_view name, std::string_view prefix) {
    // A name equal to the prefix has no digits and is rejected too.
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view digits = name.substr(prefix.size());
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Requires the whole remainder to be a number: "FLOOD_WAIT_12X" stops early, a value too big
    // for 32 bits sets ec, and a minus sign, which from_chars accepts, is caught by the last test.
    if (ec != std::errc() || end != digits.data() + digits.size() || value < 0) return std::nullopt;
    return value;
}

constexpr std::array<std::string_view, 5> WAIT_PREFIXES = {
    "FLOOD_WAIT_", "FLOOD_PREMIUM_WAIT_", "SLOWMODE_WAIT_", "FLOOD_TEST_PHONE_WAIT_", "TAKEOUT_INIT_DELAY_"};
constexpr std::array<std::string_view, 5> MIGRATE_PREFIXES = {
    "PHONE_MIGRATE_", "USER_MIGRATE_", "NETWORK_MIGRATE_", "FILE_MIGRATE_", "STATS_MIGRATE_"};

std::string describe_rpc(std::int32_t code, const std::string& name) {
    return "Telegram error " + std::to_string(code) + " " + name;
}

}  // namespace

// The base class is initialised first, so it reads `message` before the move into name_.
RpcError::RpcError(std::int32_t code, std::string message)
    : Error(describe_rpc(code, message)), name_(std::move(message)), code_(code) {
    for (auto prefix : WAIT_PREFIXES) {
        if (auto v = parameter_after(name_, prefix)) {
            wait_seconds_ = v;
            break;
        }
    }
    for (auto prefix : MIGRATE_PREFIXES) {
        if (auto v = parameter_after(name_, prefix)) {
            migrate_dc_ = v;
            break;
        }
    }
}

std::optional<std::chrono::seconds> RpcError::wait() const {
    if (!wait_seconds_) return std::nullopt;
    return std::chrono::seconds(*wait_seconds_);
}

bool RpcError::moves_home_dc() const noexcept {
    if (!migrate_dc_) return false;
    // File and stats migrations carry a data-centre number too, but return false here.
    for (std::string_view prefix : {"PHONE_MIGRATE_", "USER_MIGRATE_", "NETWORK_MIGRATE_"}) {
        if (std::string_view(name_).substr(0, prefix.size()) == prefix) return true;
    }
    return false;
}

// Drops a numeric suffix: "FLOOD_WAIT_30" gives "FLOOD_WAIT", while "PHONE_CODE_INVALID" is
// unchanged. The view points into name_, so it must not outlive this error.
std::string_view RpcError::base_name() const noexcept {
    std::string_view n = name_;
    auto pos = n.find_last_of('_');
    if (pos == std::string_view::npos || pos + 1 == n.size()) return n;
    for (char c : n.substr(pos + 1)) {
        if (c < '0' || c > '9') return n;
    }
    return n.substr(0, pos);
}

TransportError::TransportError(std::int32_t code)
    : Error("MTProto transport error " + std::to_string(code)), code_(code) {}

FloodWaitTooLong::FloodWaitTooLong(std::chrono::seconds wait, std::chrono::seconds ceiling)
    : Error("FLOOD_WAIT_" + std::to_string(wait.count()) + " is above the ceiling of " +
            std::to_string(ceiling.count()) + " s"),
      wait_(wait),
      ceiling_(ceiling) {}

}  // namespace mtproto
