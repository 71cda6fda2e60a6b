// The command-line runner `korvana`: start-up, the option table and the
// command dispatcher. main() only calls korvana_main().
//
// The dispatcher has two stages. The first works without Telegram and ends
// the program at its first matching command; the second needs the Telegram
// reader session. Commands are entries of small tables (korvana.cpp), so a
// command that becomes available replaces one entry.
#pragma once

#include "base/json_fwd.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace cli {

inline constexpr const char* KORVANA_DESCRIPTION = "Korvana — Telegram lead research parser";

// Exit statuses besides 0, listed by --help. Every error korvana reports
// (an error line in its log included) ends it with one of them.
inline constexpr int EXIT_FAILURE_STATUS = 1;
// A command line that names an unknown option or gives an option a value.
inline constexpr int EXIT_USAGE = 2;
// The shell's status for a program ended by an interrupt.
inline constexpr int EXIT_INTERRUPTED = 130;

struct Options {
    bool run = false;
    bool parse_now = false;
    bool analyze_now = false;
    bool discover_chats = false;
    bool dashboard = false;
    bool cleanup = false;
    bool reset_db = false;
    bool parse_admins = false;
    // --account-health: the Telegram account's limits as a table.
    bool account_health = false;
    // --continue-run N: the search run N of the data directory, continued.
    std::optional<std::int64_t> continue_run;
    // --report RUN_ID [--output FILE]: the run's report, written by the window's program.
    bool report = false;
    std::optional<std::string> report_run;
    bool output = false;
    std::optional<std::string> output_path;
    // --people STATUS [--people-export FILE]: the people with that status
    // (or all), on the console or as a CSV file.
    bool people = false;
    std::optional<std::string> people_status;
    bool people_export = false;
    std::optional<std::string> people_export_path;
    // --plan: the plan of the next search run of the data directory.
    bool plan = false;

    bool any() const;
};

// What every command gets: the options, both configuration files as read at
// start-up, and the database opened there.
struct Context {
    Options options;
    base::JsonValue config;
    base::JsonValue chats;
    std::filesystem::path db_path;
    std::FILE* out = stdout;
    // Set once Ctrl+C or SIGTERM arrived; blocking work (qualification) polls it.
    const std::atomic<bool>* interrupted = nullptr;

    bool interrupt_requested() const { return interrupted && interrupted->load(); }
};

// A command answers the program's exit status.
using Command = std::function<asio::awaitable<int>(Context&)>;

struct CommandEntry {
    bool Options::*flag;
    Command run;
};

// Parses the command line into `options`: every option is a flag without a
// value. Returns the exit status when parsing itself ends the program (0 for
// --help after the usage text on `out`; EXIT_USAGE for an unknown option or a
// value, after a Russian message and the usage text on `err`); nothing
// otherwise.
std::optional<int> parse_command_line(int argc, const char* const* argv, Options& options,
                                      std::FILE* out = stdout, std::FILE* err = stderr);
// The usage text: the description and every option with its help text.
std::string usage_text();

// The first stage in order; the first entry whose flag is set ends the program.
const std::vector<CommandEntry>& first_stage_commands();

// Everything that needs Telegram, reached when no first-stage command matched.
asio::awaitable<int> second_stage(Context& ctx);
asio::awaitable<int> dispatch(Context& ctx);

// Start-up and the dispatcher on a fresh loop, interrupts handled from the
// start. Never throws: a failure ends the program with its message on
// standard error and a non-zero status.
int korvana_main(int argc, char** argv);

}  // namespace cli
