// One line of the readiness summary: the Telegram and the AI checks both
// produce it, and the run core lists them. Its JSON form (event_records.h) is
// written with the events'.
#pragma once

#include <string>

namespace app {

struct ReadinessItem {
    std::string name;
    bool ok = false;
    bool required = false;  // a failing required item blocks the start of a search
    std::string text;       // the good text when ok, else the bad one
};

}  // namespace app
