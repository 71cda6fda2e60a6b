// When a connection pings and when it is given up for dead, sans-IO.
//
//   PingPlan plan(60s, 15s);
//   plan.connected(now);                 // first ping one interval later
//   switch (plan.poll(now)) { ping: send ping_delay_disconnect(plan.disconnect_delay()); dead: close }
//   plan.pong();                         // any pong on this connection
//   sleep until plan.next_wake()
//
// Pings go out every interval from the previous ping, whether or not its pong
// came; the server is asked to close the connection disconnect_delay() after
// the latest ping, comfortably past the next one, so an idle connection that
// is alive is never closed by the server. A ping whose pong has not come
// within pong_limit marks the connection dead (NAT timeouts, a sleeping
// laptop), however many pings went out since.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace mtproto::net {

class PingPlan {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class Action { none, ping, dead };

    PingPlan(std::chrono::milliseconds interval, std::chrono::milliseconds pong_limit);

    void connected(TimePoint now);
    Action poll(TimePoint now);
    void pong() { waiting_since_.reset(); }
    TimePoint next_wake() const;
    // Whole seconds, as ping_delay_disconnect carries them.
    std::int32_t disconnect_delay() const;

  private:
    std::chrono::milliseconds interval_;
    std::chrono::milliseconds pong_limit_;
    TimePoint next_ping_{};
    std::optional<TimePoint> waiting_since_;  // the oldest ping without a pong
};

}  // namespace mtproto::net
