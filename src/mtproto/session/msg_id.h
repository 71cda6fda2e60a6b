#pragma once
// msg_id: about unixtime * 2^32, the low 32 bits a fraction of the second.
// Client ids are ≡ 0 mod 4; server ids ≡ 1 mod 4 for answers and ≡ 3 mod 4
// otherwise; each side's ids strictly increase. The client stamps them with
// server time: local time plus the offset learnt from the server.

#include <chrono>
#include <cstdint>

namespace mtproto::session {

using Clock = std::chrono::system_clock;
using TimePoint = Clock::time_point;

std::int64_t msg_id_at(TimePoint t);         // the id an instant maps to (low bits unmasked)
TimePoint msg_id_time(std::int64_t msg_id);  // the instant an id names

class MsgIdGenerator {
  public:
    // Next client id for local time `now`.
    std::int64_t next_client(TimePoint now);
    // Next server id: `answer` picks ≡ 1 (answer to a client message) or ≡ 3.
    std::int64_t next_server(TimePoint now, bool answer);

    // Server time minus local time.
    void set_offset(std::chrono::nanoseconds offset) { offset_ = offset; }
    std::chrono::nanoseconds offset() const { return offset_; }
    TimePoint server_now(TimePoint local_now) const {
        return local_now + std::chrono::duration_cast<Clock::duration>(offset_);
    }
    std::int64_t last() const { return last_; }

  private:
    std::int64_t last_ = 0;
    std::chrono::nanoseconds offset_{0};
};

}  // namespace mtproto::session
