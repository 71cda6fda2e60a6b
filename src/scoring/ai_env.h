// Where the AI settings are read from and written to: the merged environment
// values and the chosen environment file, shared with the Telegram settings.
#pragma once

#include <map>
#include <string>

namespace scoring {

std::map<std::string, std::string> read_env_values();
// Sets the key in the environment file to write and in the process
// environment. Throws when the file cannot be written.
void write_env_value(const std::string& key, const std::string& value);

}  // namespace scoring
