// The process environment, portably: the one way the system reads, lists and
// sets variables. Names and values are UTF-8 everywhere (on Windows they are
// converted from and to the wide environment, so a Cyrillic APPDATA survives).
// The calls are the platform's: process_env_posix.cpp, process_env_win.cpp.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace base {

std::optional<std::string> get_process_env(const std::string& key);
std::vector<std::pair<std::string, std::string>> process_env_pairs();
void set_process_env(const std::string& key, const std::string& value);
// Sets the variable only when it is not set at all.
void set_process_env_default(const std::string& key, const std::string& value);
void unset_process_env(const std::string& key);

}  // namespace base
