// A pause drawn uniformly from a range of seconds: the pacing rules of the
// loops that talk to Telegram are named with these, so that the loops and the
// plan of a run read the same numbers.
#pragma once

namespace base {

struct PauseRange {
    double min_s = 0;
    double max_s = 0;
    constexpr double mean() const { return (min_s + max_s) / 2; }
};

}  // namespace base
