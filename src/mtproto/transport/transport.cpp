#include "mtproto/transport/transport.h"

#include <algorithm>
#include <stdexcept>

#include "mtproto/errors.h"

namespace mtproto::transport {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// decoder_ takes the kind from options_, since the parameter has been moved from; options_ must
// therefore be declared before decoder_.
ClientTransport::ClientTransport(ClientOptions options, RandomFill random)
    : options_(std::move(options)), random_(std::move(random)), decoder_(options_.kind, Side::Client) {}

void ClientTransport::send(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& wire,
                           bool quick_ack) {
    if (!started_) {
        if (options_.obfuscated) {
            const ObfuscationHeader init = make_init(options_.kind, options_.dc_id, random_);
            const ObfuscationKeys keys = derive_keys(init, Side::Client, options_.secret);
            encrypt_.emplace(keys.encrypt_key, keys.encrypt_iv);
            decrypt_.emplace(keys.decrypt_key, keys.decrypt_iv);
            // Sealing advances encrypt_ by 64 bytes, so the first frame continues the keystream
            // from there.
            const ObfuscationHeader header = seal_header(init, *encrypt_);
            wire.insert(wire.end(), header.begin(), header.end());
        } else if (options_.kind == Kind::Abridged) {
            wire.push_back(0xef);
        } else {
            const auto tag = protocol_tag(options_.kind);
            wire.insert(wire.end(), tag.begin(), tag.end());
        }
        // Set before the frame is encoded: if encode_frame() refuses the packet, the start bytes
        // are already in wire and the next send must not write them again.
        started_ = true;
    }
    // Measured after the start bytes, so the header is not encrypted a second time and earlier
    // content of wire stays untouched.
    const std::size_t frame_from = wire.size();
    encode_frame(options_.kind, Side::Client, packet, quick_ack, random_, wire);
    if (encrypt_)
        encrypt_->apply(std::span<std::uint8_t>(wire.data() + frame_from, wire.size() - frame_from));
}

void ClientTransport::receive(std::span<const std::uint8_t> bytes, std::vector<Inbound>& out) {
    // The stream exists only once the first send() has created the keys. The input is read-only,
    // so decryption works on a copy.
    if (decrypt_) {
        std::vector<std::uint8_t> plain(bytes.begin(), bytes.end());
        decrypt_->apply(std::span<std::uint8_t>(plain));
        decoder_.feed(plain, out);
    } else {
        decoder_.feed(bytes, out);
    }
}

ServerTransport::ServerTransport(ServerOptions options, RandomFill random)
    : options_(std::move(options)), random_(std::move(random)) {}

void ServerTransport::receive(std::span<const std::uint8_t> bytes, std::vector<Inbound>& out) {
    if (!decoder_) {
        // Never buffer more than an obfuscation header before deciding.
        const std::size_t take = std::min(bytes.size(), std::size_t{64} - head_.size());
        head_.insert(head_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes = bytes.subspan(take);
        detect(out);
        // No input is lost here. Bytes beyond take exist only when head_ has reached 64, and with
        // 64 bytes detect() either sets the decoder or throws.
        if (!decoder_) {
            return;
        }
    }
    if (decrypt_) {
        std::vector<std::uint8_t> plain(bytes.begin(), bytes.end());
        decrypt_->apply(std::span<std::uint8_t>(plain));
        decoder_->feed(plain, out);
    } else {
        decoder_->feed(bytes, out);
    }
}

void ServerTransport::detect(std::vector<Inbound>& out) {
    if (head_.empty()) return;
    std::vector<std::uint8_t> rest;
    if (!options_.require_obfuscation && head_[0] == 0xef) {
        kind_ = Kind::Abridged;
        rest.assign(head_.begin() + 1, head_.end());
    } else {
        if (head_.size() < 4) return;
        const std::uint32_t first = le32(head_.data());
        if (!options_.require_obfuscation && (first == 0xeeeeeeeeu || first == 0xddddddddu)) {
            kind_ = first == 0xeeeeeeeeu ? Kind::Intermediate : Kind::PaddedIntermediate;
            rest.assign(head_.begin() + 4, head_.end());
        } else {
            // What remains must be an obfuscation header; refuse early what a
            // client is forbidden to send (HTTP, TLS, the full transport).
            if (head_.size() < 8) return;
            ObfuscationHeader probe{};
            std::copy(head_.begin(), head_.begin() + 8, probe.begin());
            // is_forbidden_init() examines only the first 8 bytes, so the filler does not affect
            // the result and the decision need not wait for all 64.
            std::fill(probe.begin() + 8, probe.end(), 0x01);
            if (is_forbidden_init(probe)) throw ProtocolError("transport: unsupported connection start");
            if (head_.size() < 64) return;
            ObfuscationHeader header{};
            std::copy(head_.begin(), head_.begin() + 64, header.begin());
            const ObfuscationKeys keys = derive_keys(header, Side::Server, options_.secret);
            CtrStream decrypt(keys.decrypt_key, keys.decrypt_iv);
            ObfuscationHeader plain = header;
            // Decrypting the full header exposes the tag and also moves the stream to byte 64,
            // where frame data begins. That advanced stream is the one kept below, while encrypt_
            // starts at 0 because the server sends no header of its own.
            decrypt.apply(std::span<std::uint8_t>(plain));
            const auto tag = kind_from_tag(std::span<const std::uint8_t, 4>(plain.data() + 56, 4));
            if (!tag) throw ProtocolError("transport: unknown obfuscated protocol tag");
            kind_ = *tag;
            // The low byte comes first and the sign is restored by the cast: fe ff becomes 0xfffe,
            // then -2.
            dc_id_ = static_cast<std::int16_t>(static_cast<std::uint16_t>(plain[60] | plain[61] << 8));
            decrypt_.emplace(std::move(decrypt));
            encrypt_.emplace(keys.encrypt_key, keys.encrypt_iv);
        }
    }
    head_.clear();
    head_.shrink_to_fit();
    decoder_.emplace(*kind_, Side::Server);
    // Frame bytes that arrived behind a plain marker go in now, before receive() feeds the
    // remainder of its input.
    if (!rest.empty()) decoder_->feed(rest, out);
}

Kind ServerTransport::require_kind() const {
    // Callers evaluate this before an encoder runs, so wire is unchanged when it throws.
    if (!kind_) throw std::logic_error("transport: nothing to answer before the client's first bytes");
    return *kind_;
}

// Encrypts in place from the given offset on. Anything before it may already be encrypted, and a
// second pass would both garble it and shift the stream.
void ServerTransport::emit(std::vector<std::uint8_t>& wire, std::size_t from) {
    if (encrypt_) encrypt_->apply(std::span<std::uint8_t>(wire.data() + from, wire.size() - from));
}

void ServerTransport::send(std::span<const std::uint8_t> packet, std::vector<std::uint8_t>& wire) {
    const std::size_t from = wire.size();
    // A server never requests quick acks, hence the fixed false.
    encode_frame(require_kind(), Side::Server, packet, false, random_, wire);
    emit(wire, from);
}

void ServerTransport::send_quick_ack(std::uint32_t token, std::vector<std::uint8_t>& wire) {
    const std::size_t from = wire.size();
    encode_quick_ack(require_kind(), token, random_, wire);
    emit(wire, from);
}

void ServerTransport::send_error(std::int32_t code, std::vector<std::uint8_t>& wire) {
    const std::size_t from = wire.size();
    encode_transport_error(require_kind(), code, wire);
    emit(wire, from);
}

}  // namespace mtproto::transport
