// Decoding a messages.channelMessages reply of 100 channel posts with their
// channels and users, the shape of a getHistory page, in MB/s of wire bytes:
// into the generic tree and into the typed records of hot replies.
// Peer: copying the same bytes into a fresh buffer (the floor any decoder
// that builds its own objects pays).

#include <benchmark/benchmark.h>

#include <cstring>

#include "channel_messages_reply.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/hot_replies.h"

namespace {

using namespace mtproto::tl;

std::string reply() {
    return bench::channel_messages_reply();
}

// The decoded object is destroyed at the end of each pass, so the time covers freeing it as well
// as building it.
void BM_DecodeChannelMessages(benchmark::State& state) {
    const std::string wire = reply();
    for (auto _ : state) {
        Object obj = decode(wire);
        benchmark::DoNotOptimize(obj);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
    state.counters["reply_bytes"] = static_cast<double>(wire.size());
}

// The same reply into the typed records the run reads.
void BM_DecodeChannelMessagesTyped(benchmark::State& state) {
    const std::string wire = reply();
    for (auto _ : state) {
        auto r = decode_messages(wire);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

void BM_EncodeChannelMessages(benchmark::State& state) {
    // Starts from a decoded object rather than the hand-built one, so what is encoded has the form
    // the decoder produces.
    const Object obj = decode(reply());
    std::size_t size = 0;
    for (auto _ : state) {
        std::string out = encode(obj);
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_PeerCopyReply(benchmark::State& state) {
    const std::string wire = reply();
    for (auto _ : state) {
        // Allocating and zero-filling the string is part of each pass, so this floor is somewhat
        // above a bare memcpy.
        std::string copy(wire.size(), '\0');
        std::memcpy(copy.data(), wire.data(), wire.size());
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

}  // namespace

BENCHMARK(BM_DecodeChannelMessages);
BENCHMARK(BM_DecodeChannelMessagesTyped);
BENCHMARK(BM_EncodeChannelMessages);
BENCHMARK(BM_PeerCopyReply);
