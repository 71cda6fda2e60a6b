#include "base/ai_usage.h"

#include <atomic>

namespace base {
namespace {
std::atomic<std::int64_t> g_requests{0};
std::atomic<std::int64_t> g_prompt{0};
std::atomic<std::int64_t> g_completion{0};
}  // namespace

AiUsage ai_usage_total() {
    return {g_requests.load(), g_prompt.load(), g_completion.load()};
}

void count_ai_request(std::int64_t prompt_tokens, std::int64_t completion_tokens) {
    ++g_requests;
    if (prompt_tokens > 0) g_prompt += prompt_tokens;
    if (completion_tokens > 0) g_completion += completion_tokens;
}

}  // namespace base
