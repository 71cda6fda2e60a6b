#include "base/local_time.h"

namespace base {

// The secure forms are the thread-safe ones here; they leave the fields zero
// for a moment they cannot represent (before 1970), as the POSIX forms fail.
std::tm local_tm(std::time_t t) {
    std::tm tm{};
    localtime_s(&tm, &t);
    return tm;
}

std::tm utc_tm(std::time_t t) {
    std::tm tm{};
    gmtime_s(&tm, &t);
    return tm;
}

}  // namespace base
