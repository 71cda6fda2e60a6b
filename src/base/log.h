// The process-wide log: standard error (coloured on a terminal) and a rotating
// file, INFO and above, lines like
//   2025-03-07 14:05:09 | INFO | parser:212 | text
// where "parser" is the emitting source file's stem.
//
// Thread-safe: every sink is a *_mt sink. Never pass secrets whole; see
// base::Redacted and the masking helpers of the account code.
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace base {

inline constexpr std::size_t LOG_FILE_MAX_BYTES = 10 * 1024 * 1024;
inline constexpr std::size_t LOG_FILE_KEEP = 5;
inline constexpr const char* LOG_FILE_NAME = "korvana.log";

// Creates the folder, removes earlier targets and installs stderr (when the
// process has one) plus `log_dir/korvana.log`. Never throws: a file that cannot
// be opened leaves the stderr target alone.
void setup_log_targets(const std::filesystem::path& log_dir);

// Rewrites the journal files of the folder setup_log_targets was given
// without the lines that mention any of `usernames` as "@name" (a person who
// asked to be forgotten). Names compare as Telegram compares them, ignoring
// ASCII case, and "@anna" does not match "@annabel". A file that cannot be
// rewritten is left as it is. Returns the lines dropped.
std::size_t drop_log_lines_naming(const std::vector<std::string>& usernames);

// Adds one more sink (tests use this to capture lines). Same format as the others.
void add_log_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_log_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

// The pattern every sink uses, exposed for tests that assert the line format.
std::unique_ptr<spdlog::formatter> make_log_formatter(bool colour_level = false);

spdlog::logger& logger();

}  // namespace base

#define ZK_LOG_AT(level, ...) \
    ::base::logger().log(::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, level, __VA_ARGS__)
#define ZK_LOG_DEBUG(...) ZK_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define ZK_LOG_INFO(...) ZK_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define ZK_LOG_WARN(...) ZK_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define ZK_LOG_ERROR(...) ZK_LOG_AT(::spdlog::level::err, __VA_ARGS__)
