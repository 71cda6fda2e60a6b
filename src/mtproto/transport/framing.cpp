/*
 * Wraps packets in the three TCP envelopes and takes them apart again. The encoders append to the
 * caller's buffer. On the way in, feed() collects bytes, parse_one() cuts off one complete frame
 * at a time, and deliver() decides whether a frame is a packet, a quick ack or an error code. What
 * a top bit or a short frame means depends on the receiving side, so encoder and decoder must
 * agree on kind and direction.
 */
#include "mtproto/transport/framing.h"

#include <stdexcept>
#include <string>

#include "mtproto/errors.h"

namespace mtproto::transport {
namespace {

constexpr std::uint32_t QUICK_ACK_BIT = 0x80000000u;
// Smallest real MTProto packets: unencrypted 20 + 4, encrypted 24 + 32.
constexpr std::size_t MIN_MTPROTO_PACKET = 24;

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

[[noreturn]] void bad_frame(const std::string& why) {
    throw ProtocolError("transport: " + why);
}

// Grows the buffer first and lets the source fill the new tail in place. With n of 0 the source is
// not called and may be empty.
void append_random(std::vector<std::uint8_t>& out, std::size_t n, const RandomFill& random) {
    std::size_t at = out.size();
    out.resize(at + n);
    if (n != 0) {
        if (!random) throw std::invalid_argument("transport: padded framing needs a random source");
        random(std::span<std::uint8_t>(out.data() + at, n));
    }
}

// Reduces a single random byte, so bound must be between 1 and 256; the callers pass 16 and 9.
std::size_t random_below(std::size_t bound, const RandomFill& random) {
    if (!random) throw std::invalid_argument("transport: padded framing needs a random source");
    std::uint8_t b = 0;
    random(std::span<std::uint8_t>(&b, 1));
    return b % bound;
}

}  // namespace

void encode_frame(Kind kind, Side sender, std::span<const std::uint8_t> payload, bool quick_ack,
                  const RandomFill& random, std::vector<std::uint8_t>& out) {
    // Runs before anything is appended, so a refused payload leaves out as it was. The abridged
    // header counts 4-byte words and could not express another size.
    if (payload.empty() || payload.size() % 4 != 0 || payload.size() > MAX_PACKET_BYTES) {
        throw std::invalid_argument(
            "transport: payload size must be a positive multiple of 4 within the limit");
    }
    // A server frame must not carry the bit, because a client decoder reads a top bit in the
    // header as a quick ack token or rejects it.
    const bool ack = quick_ack && sender == Side::Client;
    switch (kind) {
        case Kind::Abridged: {
            const std::size_t words = payload.size() / 4;
            // 504 bytes are 126 words and fit in the single byte 0x7e. 508 bytes are 127 words,
            // which is the escape value itself, so they take the long form 7f 7f 00 00.
            if (words < 0x7f) {
                out.push_back(static_cast<std::uint8_t>(words | (ack ? 0x80u : 0u)));
            } else {
                out.push_back(ack ? 0xff : 0x7f);
                for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>(words >> (8 * i)));
            }
            out.insert(out.end(), payload.begin(), payload.end());
            return;
        }
        case Kind::Intermediate:
            put_le32(out, static_cast<std::uint32_t>(payload.size()) | (ack ? QUICK_ACK_BIT : 0u));
            out.insert(out.end(), payload.begin(), payload.end());
            return;
        case Kind::PaddedIntermediate: {
            // Drawn before the header is written because the length covers the padding: 40 bytes
            // with a pad of 5 are announced as 45.
            const std::size_t pad = random_below(16, random);
            put_le32(out, static_cast<std::uint32_t>(payload.size() + pad) | (ack ? QUICK_ACK_BIT : 0u));
            out.insert(out.end(), payload.begin(), payload.end());
            append_random(out, pad, random);
            return;
        }
    }
}

void encode_quick_ack(Kind kind, std::uint32_t token, const RandomFill& random,
                      std::vector<std::uint8_t>& out) {
    token |= QUICK_ACK_BIT;
    switch (kind) {
        case Kind::Abridged:
            // Byte-swapped, so that the first byte carries the top bit, which a
            // server length byte never has.
            for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(token >> (8 * i)));
            return;
        case Kind::Intermediate:
            put_le32(out, token);
            return;
        case Kind::PaddedIntermediate: {
            // At most 8 bytes of padding keep the body at 16 or less, below MIN_MTPROTO_PACKET,
            // which is how the client tells it from a packet. The leading 0xffffffff then
            // separates it from an error code.
            const std::size_t pad = random_below(9, random);
            put_le32(out, static_cast<std::uint32_t>(8 + pad));
            put_le32(out, 0xffffffffu);
            put_le32(out, token);
            append_random(out, pad, random);
            return;
        }
    }
}

void encode_transport_error(Kind kind, std::int32_t code, std::vector<std::uint8_t>& out) {
    // Sent unpadded in every framing: the client reads any short frame as a code.
    if (kind == Kind::Abridged) {
        // Abridged lengths count words, so 1 here and 4 in the other framings both announce the
        // same 4-byte body.
        out.push_back(1);
    } else {
        put_le32(out, 4);
    }
    put_le32(out, static_cast<std::uint32_t>(code));
}

void strip_mtproto_padding(std::vector<std::uint8_t>& packet) {
    // Too short to tell the two layouts apart, so it stays untouched. Eight leading zero bytes
    // mark an unencrypted message.
    if (packet.size() < 8) return;
    bool unencrypted = true;
    for (std::size_t i = 0; i < 8; ++i) unencrypted = unencrypted && packet[i] == 0;
    if (unencrypted) {
        if (packet.size() < 20) return;
        const std::size_t len = le32(packet.data() + 16);
        // A declared length larger than the data leaves the packet as it is; resize here only ever
        // shrinks.
        if (len <= packet.size() - 20) packet.resize(20 + len);
        return;
    }
    // A 61-byte packet has 37 bytes after its 24-byte header; 37 / 16 * 16 is 32, so 56 bytes
    // remain and 5 are dropped.
    if (packet.size() >= 24) packet.resize(24 + (packet.size() - 24) / 16 * 16);
}

FrameDecoder::FrameDecoder(Kind kind, Side receiver) : kind_(kind), receiver_(receiver) {}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes, std::vector<Inbound>& out) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    // One call may complete several frames or none, so parsing repeats until the remaining bytes
    // are not a whole item.
    while (parse_one(out)) {
    }
    // Compact once the consumed prefix dominates, keeping feeding linear.
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ > 4096 && pos_ * 2 > buf_.size()) {
        // Fewer bytes are moved than were consumed: with 5000 of 9000 consumed, 4000 shift down.
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
}

// Returns false when more input is needed and leaves pos_ alone in that case, so the next feed()
// parses the same header again from its start. Returns true once an item was consumed, even if
// deliver() drops it as a keep-alive.
bool FrameDecoder::parse_one(std::vector<Inbound>& out) {
    const std::uint8_t* p = buf_.data() + pos_;
    const std::size_t avail = buf_.size() - pos_;
    std::size_t header = 0;
    std::size_t length = 0;
    bool ack = false;

    if (kind_ == Kind::Abridged) {
        if (avail < 1) return false;
        const std::uint8_t first = p[0];
        if (receiver_ == Side::Client && (first & 0x80) != 0) {
            if (avail < 4) return false;
            Inbound in;
            in.type = Inbound::Type::QuickAck;
            // Most significant byte first, the reverse of the other framings, to match the order
            // encode_quick_ack() writes for abridged.
            in.quick_ack_token = static_cast<std::uint32_t>(p[0]) << 24 |
                                 static_cast<std::uint32_t>(p[1]) << 16 |
                                 static_cast<std::uint32_t>(p[2]) << 8 | p[3];
            pos_ += 4;
            out.push_back(std::move(in));
            return true;
        }
        ack = (first & 0x80) != 0;
        const std::uint8_t words = first & 0x7f;
        if (words == 0x7f) {
            if (avail < 4) return false;
            length = (static_cast<std::size_t>(p[1]) | static_cast<std::size_t>(p[2]) << 8 |
                      static_cast<std::size_t>(p[3]) << 16) *
                     4;
            header = 4;
        } else {
            length = static_cast<std::size_t>(words) * 4;
            header = 1;
        }
    } else {
        if (avail < 4) return false;
        std::uint32_t word = le32(p);
        if ((word & QUICK_ACK_BIT) != 0) {
            if (receiver_ == Side::Client) {
                // In this framing quick acks arrive as ordinary short frames, so a top bit from
                // the server has no valid meaning.
                if (kind_ == Kind::PaddedIntermediate) bad_frame("length with the top bit set");
                Inbound in;
                in.type = Inbound::Type::QuickAck;
                in.quick_ack_token = word;
                pos_ += 4;
                out.push_back(std::move(in));
                return true;
            }
            ack = true;
            word &= ~QUICK_ACK_BIT;
        }
        length = word;
        header = 4;
        if (kind_ == Kind::Intermediate && length % 4 != 0) bad_frame("length not a multiple of 4");
    }
    if (length < 4) bad_frame("frame shorter than 4 bytes");
    // The extra 15 admits a packet of maximum size with full padding. Checking before the wait for
    // the body means an oversized frame is refused from its header alone, without buffering it.
    if (length > MAX_PACKET_BYTES + 15)
        bad_frame("frame of " + std::to_string(length) + " bytes exceeds the limit");
    if (avail < header + length) return false;

    std::vector<std::uint8_t> body(p + header, p + header + length);
    pos_ += header + length;
    deliver(std::move(body), ack, out);
    return true;
}

void FrameDecoder::deliver(std::vector<std::uint8_t> body, bool quick_ack, std::vector<Inbound>& out) {
    Inbound in;
    if (receiver_ == Side::Client) {
        const bool padded = kind_ == Kind::PaddedIntermediate;
        // Padding can stretch a 4-byte code to any length below a real packet, so the padded
        // framing compares against the minimum packet size; the others need exactly 4 bytes.
        // parse_one() guarantees at least 4, which the le32 below relies on.
        const bool special = padded ? body.size() < MIN_MTPROTO_PACKET : body.size() == 4;
        if (special) {
            if (padded && body.size() >= 8 && le32(body.data()) == 0xffffffffu) {
                in.type = Inbound::Type::QuickAck;
                in.quick_ack_token = le32(body.data() + 4);
                out.push_back(std::move(in));
                return;
            }
            const auto code = static_cast<std::int32_t>(le32(body.data()));
            if (code == 0) return;  // a keep-alive no-op
            if (code > 0) bad_frame("short frame with a positive code");
            in.type = Inbound::Type::Error;
            in.error_code = code;
            out.push_back(std::move(in));
            return;
        }
    }
    // Only the packet path strips; short service frames returned above, and their padding was
    // simply not read.
    if (kind_ == Kind::PaddedIntermediate) strip_mtproto_padding(body);
    in.type = Inbound::Type::Packet;
    in.payload = std::move(body);
    in.quick_ack_requested = quick_ack;
    out.push_back(std::move(in));
}

}  // namespace mtproto::transport
