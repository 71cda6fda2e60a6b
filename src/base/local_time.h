// The calendar fields of a moment, local or UTC, thread-safe on every platform
// (local_time_posix.cpp, local_time_win.cpp). The only place that calls the C
// library's conversions.
#pragma once

#include <ctime>

namespace base {

std::tm local_tm(std::time_t t);
std::tm utc_tm(std::time_t t);

}  // namespace base
