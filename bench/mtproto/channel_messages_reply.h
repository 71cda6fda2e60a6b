// The reply the TL benchmarks decode: one messages.channelMessages page of
// 100 channel posts (hashtag entities, comment counters, some forwards,
// photos and reactions) with its 10 channels and 20 users, about 47 KB, the
// shape of a getHistory page a run reads.
#pragma once

#include <string>

namespace bench {

std::string channel_messages_reply();

}  // namespace bench
