#pragma once
// TCP envelopes around MTProto packets (Telegram's "MTProto transports"
// document): abridged, intermediate and padded intermediate, each with a
// client and a server direction. Sans-IO: encode() appends wire bytes, the
// decoder is fed bytes in any chunking and yields whole inbound items.
//
// The connection marker (0xef / 0xeeeeeeee / 0xdddddddd) and obfuscation are
// the business of transport.h; this layer frames only.
//
// Errors: a malformed or oversized frame throws mtproto::ProtocolError; the
// decoder is then unusable (the connection must be closed).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace mtproto::transport {

enum class Kind { Abridged, Intermediate, PaddedIntermediate };
enum class Side { Client, Server };

// Fills a buffer with random bytes (padding, obfuscation headers).
using RandomFill = std::function<void(std::span<std::uint8_t>)>;

// A hostile length field must not make us buffer without bound. Telegram's
// largest packets (file parts of 512 KiB plus headers) stay far below this.
inline constexpr std::size_t MAX_PACKET_BYTES = 4u * 1024 * 1024;

struct Inbound {
    enum class Type {
        Packet,    // an MTProto packet (padding of the padded transport removed)
        QuickAck,  // client side: the server accepted the packet with this token
        Error,     // client side: transport error code (negative, e.g. -404)
    };
    Type type = Type::Packet;
    std::vector<std::uint8_t> payload;
    bool quick_ack_requested = false;  // server side: the client asked for a quick ack
    std::uint32_t quick_ack_token = 0;
    std::int32_t error_code = 0;
};

// Appends the envelope of `payload` as sent by `sender`. `payload.size()` must
// be a positive multiple of 4 (std::invalid_argument otherwise). A quick-ack
// request is only meaningful from the client. `random` is used by the padded
// transport only and may be empty for the others.
void encode_frame(Kind kind, Side sender, std::span<const std::uint8_t> payload, bool quick_ack,
                  const RandomFill& random, std::vector<std::uint8_t>& out);

// Server → client quick ack for `token` (top bit set, as computed from msg_key).
void encode_quick_ack(Kind kind, std::uint32_t token, const RandomFill& random,
                      std::vector<std::uint8_t>& out);

// Server → client transport error, `code` negative (-404, -429, -444).
void encode_transport_error(Kind kind, std::int32_t code, std::vector<std::uint8_t>& out);

// The padded transport appends 0..15 random bytes; MTProto structure tells how
// much is real: an unencrypted message is 20 + message_data_length bytes, an
// encrypted one 24 + a multiple of 16.
void strip_mtproto_padding(std::vector<std::uint8_t>& packet);

class FrameDecoder {
  public:
    // `receiver` is the side that reads these frames.
    FrameDecoder(Kind kind, Side receiver);

    // Appends every inbound item completed by `bytes` to `out`.
    void feed(std::span<const std::uint8_t> bytes, std::vector<Inbound>& out);
    // Bytes of an incomplete frame still buffered.
    std::size_t buffered() const { return buf_.size() - pos_; }

  private:
    bool parse_one(std::vector<Inbound>& out);
    void deliver(std::vector<std::uint8_t> body, bool quick_ack, std::vector<Inbound>& out);

    Kind kind_;
    Side receiver_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
};

}  // namespace mtproto::transport
