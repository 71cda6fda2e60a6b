// libFuzzer target: transport framing and connection detection on hostile
// bytes. The first input byte picks the decoder and a chunking seed, so the
// fuzzer also explores how frames are split across reads.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mtproto/errors.h"
#include "mtproto/transport/framing.h"
#include "mtproto/transport/transport.h"

namespace {

using mtproto::transport::FrameDecoder;
using mtproto::transport::Inbound;
using mtproto::transport::Kind;
using mtproto::transport::Side;

// A payload may pass the limit by 15 bytes; one more traps, which stops the run even where
// assert() is compiled out.
void check(const std::vector<Inbound>& out) {
    for (const auto& in : out) {
        if (in.type == Inbound::Type::Packet &&
            in.payload.size() > mtproto::transport::MAX_PACKET_BYTES + 15) {
            __builtin_trap();
        }
    }
}

template <class Feed>
void chunked(std::span<const std::uint8_t> data, std::uint8_t seed, Feed&& feed) {
    std::size_t at = 0;
    // Forced odd, so seeds 0 and 1 cut the data alike.
    std::uint32_t state = seed | 1u;
    while (at < data.size()) {
        state = state * 1103515245u + 12345u;
        // Always 1 to 97, so the loop advances. Seed 0 gives state 1103527590, whose upper half
        // 16838 leaves 57 modulo 97: a first piece of 58 bytes.
        std::size_t n = 1 + (state >> 16) % 97;
        if (n > data.size() - at) n = data.size() - at;
        feed(data.subspan(at, n));
        at += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t selector = data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    std::vector<Inbound> out;
    try {
        // Low three bits 0-2 make a client decoder, 3-5 a server one; 6 and 7 take the other
        // branch. Selector 4 gives kind 1 on the server side.
        if ((selector & 7) < 6) {
            const Kind kind = static_cast<Kind>((selector & 7) % 3);
            const Side side = (selector & 7) < 3 ? Side::Client : Side::Server;
            FrameDecoder d(kind, side);
            chunked(rest, selector, [&](std::span<const std::uint8_t> b) { d.feed(b, out); });
        } else {
            mtproto::transport::ServerOptions options;
            options.require_obfuscation = (selector & 8) != 0;
            // Counting bytes instead of random ones let a failing input replay exactly.
            std::uint8_t counter = 0;
            mtproto::transport::ServerTransport s(options, [&](std::span<std::uint8_t> b) {
                for (auto& x : b) x = counter++;
            });
            chunked(rest, selector, [&](std::span<const std::uint8_t> b) { s.receive(b, out); });
            if (s.kind()) {
                std::vector<std::uint8_t> wire;
                for (const auto& in : out) {
                    if (in.type == Inbound::Type::Packet && in.payload.size() % 4 == 0)
                        s.send(in.payload, wire);
                }
            }
        }
    } catch (const mtproto::ProtocolError&) {
    }
    // out outlives the try, so packets decoded before a ProtocolError are checked too; other
    // exceptions escape and end the run.
    check(out);
    return 0;
}
