// A run followed on a console, as demo-search and `korvana --continue-run`
// show it: the search page's progress line by line while it works. The first
// Ctrl+C (SIGINT, or SIGTERM) finishes the run early ("Завершить сейчас"),
// a second one stops it ("Остановить": its results purged).
//
// Runs on the calling thread until the run has ended; the signal handlers
// are the process's for that time and put back afterwards.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace run {

class SearchDriver;

struct ConsoleRunEnd {
    std::string status;  // of the run's record; empty when it has none
    int interrupts = 0;  // Ctrl+C pressed while it ran
    // The shell's status: 0 for a completed run, 130 for one stopped by
    // Ctrl+C, 1 otherwise.
    int exit_status() const;
};

// `run_id`: the run to report at the end; none: the latest run.
ConsoleRunEnd follow_in_console(SearchDriver& driver, std::ostream& out, std::ostream& err,
                                std::int64_t run_id = 0);

}  // namespace run
