// The two failures every asynchronous wait may end with, shared by all
// layers: the awaiting task was cancelled (never logged as an error), or a
// time limit ran out. Other layers' cancellations (an aborted AI request)
// derive from CancelledError, so one catch handles them all.
#pragma once

#include <stdexcept>
#include <string>

namespace base {

class CancelledError : public std::runtime_error {
  public:
    explicit CancelledError(const std::string& what = "cancelled") : std::runtime_error(what) {}
};

class TimeoutError : public std::runtime_error {
  public:
    explicit TimeoutError(const std::string& what = "timed out") : std::runtime_error(what) {}
};

}  // namespace base
