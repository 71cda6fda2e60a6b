#pragma once
// An MTProto packet as the transports carry it (without framing), and views
// of it as the byte strings the TL and crypto code work on.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace mtproto {

using Packet = std::vector<std::uint8_t>;

inline std::string_view as_view(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline Packet as_packet(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return {p, p + bytes.size()};
}

}  // namespace mtproto
