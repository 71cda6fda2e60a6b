// Processes: this one's id, whether another is alive, and starting a program
// detached in a console window of its own (a terminal emulator on Linux, a
// new console on Windows). The calls are the platform's (process_posix.cpp,
// process_win.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace base {

std::int64_t current_process_id();
bool process_alive(std::int64_t pid);

// Starts `program` with `args` in `cwd` without waiting for it; the child's
// environment is ours with `extra_env` set over it. False with a reason in
// `error` when it could not be started.
bool start_in_new_console(const std::filesystem::path& program, const std::vector<std::string>& args,
                          const std::filesystem::path& cwd, std::string& error,
                          const std::vector<std::pair<std::string, std::string>>& extra_env = {});

// Runs `program` with `args` and waits for it to end, its standard streams
// our own; the child's environment is ours with `extra_env` set over it.
// Its exit status, or -1 with a reason in `error` when it could not be
// started or was ended by a signal.
int run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                std::string& error, const std::vector<std::pair<std::string, std::string>>& extra_env = {});

}  // namespace base
