#include "mtproto/net/ping_plan.h"

#include <algorithm>

namespace mtproto::net {
namespace {

// What the server's close waits beyond the next ping: room for a busy writer
// and a slow network, the margin of the documented 60 s / 75 s example.
constexpr auto DISCONNECT_SLACK = std::chrono::seconds(15);

}  // namespace

PingPlan::PingPlan(std::chrono::milliseconds interval, std::chrono::milliseconds pong_limit)
    : interval_(std::max(interval, std::chrono::milliseconds(1))), pong_limit_(pong_limit) {}

void PingPlan::connected(TimePoint now) {
    next_ping_ = now + interval_;
    waiting_since_.reset();
}

PingPlan::Action PingPlan::poll(TimePoint now) {
    if (waiting_since_ && now >= *waiting_since_ + pong_limit_) {
        waiting_since_.reset();
        return Action::dead;
    }
    if (now < next_ping_) return Action::none;
    next_ping_ = now + interval_;
    if (!waiting_since_) waiting_since_ = now;
    return Action::ping;
}

PingPlan::TimePoint PingPlan::next_wake() const {
    if (waiting_since_) return std::min(next_ping_, *waiting_since_ + pong_limit_);
    return next_ping_;
}

std::int32_t PingPlan::disconnect_delay() const {
    const auto total = std::chrono::ceil<std::chrono::seconds>(interval_ + DISCONNECT_SLACK);
    return static_cast<std::int32_t>(total.count());
}

}  // namespace mtproto::net
