// What the AI service was asked and reported it used, over the whole
// process: a run's measurement takes the difference between its start and
// its end. Safe from any thread.
#pragma once

#include <cstdint>

namespace base {

struct AiUsage {
    std::int64_t requests = 0;
    std::int64_t prompt_tokens = 0;      // as the service reported them
    std::int64_t completion_tokens = 0;  // (0 when it reports none)
};

AiUsage ai_usage_total();
// One answered request and the tokens its answer reported.
void count_ai_request(std::int64_t prompt_tokens, std::int64_t completion_tokens);

}  // namespace base
