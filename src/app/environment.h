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
#include <optional>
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
    // The running program's own folder, where an installed program keeps the
    // sign-in helper beside itself; empty: look only in the application root.
    std::filesystem::path program_dir = {};
};

EnvLocations current_env_locations();

using EnvValues = std::map<std::string, std::string>;

// One place a value may come from: a .env file, or the process environment
// as it is at the time of reading.
struct EnvSource {
    std::optional<std::filesystem::path> file;  // empty: the process environment

    static EnvSource process() { return {}; }
    static EnvSource env_file(std::filesystem::path path) { return {std::move(path)}; }
};

// The one precedence rule: every source in order, a later one over an earlier
// one; a missing file adds nothing. Each use names its sources below.
EnvValues merge_env(const std::vector<EnvSource>& sources);

// The settings' sources: .env of the application root, then of the working
// directory, then of the data directory (each file once, at its first place),
// then the process environment over them.
std::vector<EnvSource> settings_env_sources(const EnvLocations& where = current_env_locations());

// A run's sources: the application root's .env, then the process
// environment, then the data directory's .env: what loading the first
// without and the second with replacing leaves in the process environment.
std::vector<EnvSource> run_env_sources(const EnvLocations& where = current_env_locations());

// The values the settings read (merge_env of settings_env_sources). Secrets
// are included: callers mask.
EnvValues settings_env_values(const EnvLocations& where = current_env_locations());
inline EnvValues _env_values(const EnvLocations& where = current_env_locations()) {
    return settings_env_values(where);
}

// Sets the process environment to merge_env(run_env_sources(where)): the
// environment for a search run and the account loading.
void load_run_environment(const EnvLocations& where = current_env_locations());

// The value of `key`, "" when absent.
std::string env_get(const EnvValues& values, const std::string& key);

// The .env to write: the working directory's when it exists, else the
// application root's when it exists, else the data directory's.
std::filesystem::path settings_env_path(const EnvLocations& where = current_env_locations());
inline std::filesystem::path _env_path(const EnvLocations& where = current_env_locations()) {
    return settings_env_path(where);
}

// Creates the file's folder and an empty owner-only file when missing, then
// sets each key (an existing line of the key is replaced, otherwise a line is
// added). Throws std::runtime_error when the file cannot be written.
void write_env_values(const std::filesystem::path& file,
                      const std::vector<std::pair<std::string, std::string>>& values);

// Sets the process environment from `file` (absent: nothing happens); with
// `override` false, variables that are already set are kept.
void load_env_file(const std::filesystem::path& file, bool override);

// Writes the keys into the settings' .env (settings_env_path) and sets them in
// the process environment too, since the next reading puts the process
// environment over the files. Throws as write_env_values.
void save_settings_env(const std::vector<std::pair<std::string, std::string>>& values,
                       const EnvLocations& where = current_env_locations());

// "" for an empty value, else "•••• " and the last four characters.
std::string mask_secret(std::string_view value);
inline std::string _mask_secret(std::string_view value) {
    return mask_secret(value);
}

// For log lines: "+", the first digit, "***" and the last four digits; a text
// with fewer than four digits is shown trimmed, or "-" when empty.
std::string mask_phone(std::string_view phone);
inline std::string _mask_phone(std::string_view phone) {
    return mask_phone(phone);
}

}  // namespace app
