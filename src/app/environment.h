// The merged environment values that the account and AI settings read, the
// choice of the .env file they write, and the masks that keep secrets and
// phone numbers out of logs and screens.
//
// Thread-safety: reading is safe from any thread; writing a file and setting
// process variables is not synchronised with other writers (the settings
// pages write from one thread at a time).
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app {

// The three places a .env may live. Tests pass their own; production code
// takes current_env_locations().
struct EnvLocations {
    std::filesystem::path project_root;
    std::filesystem::path working_dir;
    std::filesystem::path data_dir;
};

EnvLocations current_env_locations();

using EnvValues = std::map<std::string, std::string>;

// .env of the application root, then of the working directory, then of the
// data directory (later over earlier, each file once), then every variable
// of the process environment over them. Secrets are included: callers mask.
EnvValues _env_values(const EnvLocations& where = current_env_locations());

// The value of `key`, "" when absent.
std::string env_get(const EnvValues& values, const std::string& key);

// The .env to write: the working directory's when it exists, else the
// application root's when it exists, else the data directory's.
std::filesystem::path _env_path(const EnvLocations& where = current_env_locations());

// Creates the file's folder and an empty owner-only file when missing, then
// sets each key (an existing line of the key is replaced, otherwise a line is
// added). Throws std::runtime_error when the file cannot be written.
void write_env_values(const std::filesystem::path& file,
                      const std::vector<std::pair<std::string, std::string>>& values);

// Sets the process environment from `file` (absent: nothing happens); with
// `override` false, variables that are already set are kept.
void load_env_file(const std::filesystem::path& file, bool override);

// "" for an empty value, else "•••• " and the last four characters.
std::string _mask_secret(std::string_view value);

// For log lines: "+", the first digit, "***" and the last four digits; a text
// with fewer than four digits is shown trimmed, or "-" when empty.
std::string _mask_phone(std::string_view phone);

}  // namespace app
