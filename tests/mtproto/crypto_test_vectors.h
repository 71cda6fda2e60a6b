#pragma once
// Reads the known-answer vectors of shared/telegram/vectors, which lie in
// shared/ beside the clone (or beside the folder of worktrees).

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace mtproto::testing {

inline std::string unhex(std::string_view h) {
    std::string out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

inline std::string hex(std::string_view b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline nlohmann::json vector_file(const std::string& name) {
    std::filesystem::path dir = std::filesystem::absolute(ZENTRIK_SOURCE_DIR);
    while (!std::filesystem::exists(dir / "shared/telegram/vectors") && dir.has_relative_path()) {
        dir = dir.parent_path();
    }
    std::ifstream in(dir / "shared/telegram/vectors" / name);
    if (!in) throw std::runtime_error("missing vector file " + name);
    return nlohmann::json::parse(in);
}

// Field `key` of `j`, hex-decoded.
inline std::string hexfield(const nlohmann::json& j, const char* key) {
    return unhex(j.at(key).get<std::string>());
}

}  // namespace mtproto::testing
