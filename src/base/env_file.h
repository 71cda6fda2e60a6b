// `.env` files: KEY=VALUE lines holding credentials and service settings.
//
// Reading accepts blank lines, `#` comments, an optional `export ` prefix,
// unquoted values (an inline comment starts at " #"), single-quoted values
// (literal) and double-quoted values (\n, \t, \", \\ escapes). Lines that are
// not assignments are skipped. Later lines win over earlier ones for one key.
//
// Writing one key keeps every other line, comment and key byte for byte,
// replaces the key's own lines, appends it when absent, and replaces the file
// atomically. A file created here is owner-only (0600) on POSIX.
#pragma once

#include "base/process_env.h"
#include "base/temp_file.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Pairs in file order, one per key (the last assignment's value at the
// position of the first). A missing file gives no pairs.
// A UTF-8 byte-order mark is skipped; a file in UTF-16 reads as empty, with
// an error in the log saying so (set_env_key refuses to write into one).
EnvPairs read_env_file(const std::filesystem::path& path);
std::optional<std::string> env_pairs_get(const EnvPairs& pairs, const std::string& key);

// Sets each pair in the process environment; without `override` variables
// already set are kept. Returns false when the file does not exist.
bool load_env_file(const std::filesystem::path& path, bool override);

// Keys that point the system at test servers (KORVANA_AI_ORIGIN_*,
// KORVANA_GIGACHAT_OAUTH_ORIGIN, KORVANA_TELEGRAM_*, KORVANA_DEMO_SPEED). They
// count only in the environment the process was started with: read_env_file
// skips them (with a warning), so a credentials file cannot send the AI key
// or the Telegram account elsewhere.
bool is_startup_only_env(std::string_view key);
// A variable as it was when the process started, before any .env file was
// loaded; later changes to the process environment are not seen.
std::optional<std::string> startup_env(const std::string& key);

// Throws std::runtime_error when the file cannot be written.
void set_env_key(const std::filesystem::path& path, const std::string& key, const std::string& value);

// The value as written on a line: plain when safe, else quoted.
std::string quote_env_value(const std::string& value);

}  // namespace base
