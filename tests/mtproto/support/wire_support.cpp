/*
 * Turns hex text into bytes and back, loads JSON files of known answers, and replays preset bytes
 * where a test needs fixed randomness. Malformed hex throws, while an unreadable file or an
 * exhausted script records a test failure and lets execution continue.
 */
#include "mtproto/support/wire_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wire_test {

// Two digits make one byte, the first being the high half: "a9" gives 10 << 4 | 9 = 169. Empty
// input gives an empty result.
Bytes unhex(std::string_view hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    Bytes out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return out;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

base::Json load_vector(const std::string& name) {
    const std::string path = std::string(ZENTRIK_SOURCE_DIR) + "/tests/mtproto/vectors/" + name;
    std::ifstream in(path);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path;
        return base::Json::object();
    }
    std::stringstream text;
    text << in.rdbuf();
    return base::Json::parse(text.str());
}

// pos_ keeps its place between calls, so one push may serve several fills and bytes pushed later
// follow on.
void ScriptedBytes::fill(std::span<std::uint8_t> out) {
    for (auto& b : out) {
        if (pos_ < queue_.size()) {
            b = queue_[pos_++];
        } else {
            ADD_FAILURE() << "scripted random source ran dry";
            b = 0;
        }
    }
}

}  // namespace wire_test
