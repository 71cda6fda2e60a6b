#pragma once
// One TCP connection's byte stream, client or server end, sans-IO.
//
// Client (mteng's connection drives it):
//   ClientTransport t({Kind::PaddedIntermediate, /*obfuscated*/true, /*dc*/2}, random);
//   t.send(packet, wire);            // first call also emits the marker / 64-byte header
//   socket.write(wire);
//   t.receive(bytes_read, inbound);  // any chunking; yields whole items
//   for (auto& in : inbound) switch (in.type) { Packet, QuickAck, Error(-404...) }
//
// Server (the sandbox): ServerTransport detects the transport from the first
// bytes (0xef abridged, 0xeeeeeeee intermediate, 0xdddddddd padded, otherwise a
// 64-byte obfuscated2 header with the tag and the DC id inside), then decodes
// client frames (with their quick-ack requests) and encodes answers.
//
// Errors: receive() throws mtproto::ProtocolError on bytes that are not a
// valid stream (unknown marker or tag, bad length); close the connection.
// Not thread-safe: one connection, one loop.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "mtproto/transport/framing.h"
#include "mtproto/transport/obfuscated2.h"

namespace mtproto::transport {

struct ClientOptions {
    Kind kind = Kind::Intermediate;
    bool obfuscated = false;
    // Written into the obfuscated2 header: DC id, +10000 for test DCs,
    // negative for media DCs.
    std::int16_t dc_id = 0;
    // Proxy secret (16 bytes, or 17 with a leading selector byte); obfuscated only.
    std::vector<std::uint8_t> secret;
};

class ClientTransport {
  public:
    ClientTransport(ClientOptions options, RandomFill random);

    // Appends the wire bytes for one MTProto packet; the first call prepends the
    // connection marker or the obfuscation header.
    void send(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& wire, bool quick_ack = false);
    void receive(std::span<const std::uint8_t> bytes, std::vector<Inbound>& out);

    const ClientOptions& options() const { return options_; }

  private:
    ClientOptions options_;
    RandomFill random_;
    FrameDecoder decoder_;
    std::optional<CtrStream> encrypt_;
    std::optional<CtrStream> decrypt_;
    bool started_ = false;
};

struct ServerOptions {
    // Accept only obfuscated connections (as a DC with tcpo_only does).
    bool require_obfuscation = false;
    std::vector<std::uint8_t> secret;  // proxy secret for obfuscated2 keys, usually empty
};

class ServerTransport {
  public:
    ServerTransport(ServerOptions options, RandomFill random);

    void receive(std::span<const std::uint8_t> bytes, std::vector<Inbound>& out);

    void send(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& wire);
    void send_quick_ack(std::uint32_t token, std::vector<std::uint8_t>& wire);
    void send_error(std::int32_t code, std::vector<std::uint8_t>& wire);

    // Known once the first bytes are in; sending before that is a logic error.
    std::optional<Kind> kind() const { return kind_; }
    bool obfuscated() const { return encrypt_.has_value(); }
    // DC id from the obfuscated2 header (0 when not obfuscated).
    std::int16_t dc_id() const { return dc_id_; }

  private:
    void detect(std::vector<Inbound>& out);
    Kind require_kind() const;
    void emit(std::vector<std::uint8_t>& wire, std::size_t from);

    ServerOptions options_;
    RandomFill random_;
    std::vector<std::uint8_t> head_;  // bytes received before detection
    std::optional<Kind> kind_;
    std::optional<FrameDecoder> decoder_;
    std::optional<CtrStream> encrypt_;
    std::optional<CtrStream> decrypt_;
    std::int16_t dc_id_ = 0;
};

}  // namespace mtproto::transport
