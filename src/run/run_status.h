// What a search driver is doing, as its readers (the progress summary, the
// window) take it: a copy, consistent in itself, that may be a moment old.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace run {

enum class RunState { Idle, Running, Stopping };

struct RunStatus {
    RunState state = RunState::Idle;
    std::optional<std::chrono::system_clock::time_point> started_at;
    std::optional<std::int64_t> run_id;

    bool running() const { return state != RunState::Idle; }
};

}  // namespace run
