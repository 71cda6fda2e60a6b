/*
 * Converts between clock instants and msg_ids and hands out increasing ids. Both generators start
 * from the offset-corrected clock and step on from last_, which they share, when the clock has not
 * moved past it.
 */
#include "mtproto/session/msg_id.h"

namespace mtproto::session {

std::int64_t msg_id_at(TimePoint t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    const std::int64_t secs = ns / 1'000'000'000;
    const std::int64_t frac = ns % 1'000'000'000;
    // Fraction of a second scaled to 32 bits.
    const auto low = static_cast<std::int64_t>((static_cast<std::uint64_t>(frac) << 32) / 1'000'000'000u);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(secs) << 32) | low;
}

TimePoint msg_id_time(std::int64_t msg_id) {
    const auto u = static_cast<std::uint64_t>(msg_id);
    const std::int64_t secs = static_cast<std::int64_t>(u >> 32);
    // Both directions round down, so a round trip can lose a nanosecond: 1 ns scales to 4, which
    // comes back as 0.
    const auto frac_ns = static_cast<std::int64_t>(((u & 0xffffffffu) * 1'000'000'000u) >> 32);
    return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                                 std::chrono::nanoseconds(frac_ns)));
}

std::int64_t MsgIdGenerator::next_client(TimePoint now) {
    std::int64_t id = msg_id_at(server_now(now)) & ~std::int64_t{3};
    // The fraction must not be all zero in a client id.
    if ((id & 0xffffffff) == 0) id += 4;
    if (id <= last_) id = (last_ & ~std::int64_t{3}) + 4;
    last_ = id;
    return id;
}

std::int64_t MsgIdGenerator::next_server(TimePoint now, bool answer) {
    const std::int64_t residue = answer ? 1 : 3;
    std::int64_t id = (msg_id_at(server_now(now)) & ~std::int64_t{3}) | residue;
    // With last_ at 11 and the clock still giving 8, an answer would get 9, so it moves on to 13.
    if (id <= last_) id = ((last_ & ~std::int64_t{3}) + 4) | residue;
    last_ = id;
    return id;
}

}  // namespace mtproto::session
