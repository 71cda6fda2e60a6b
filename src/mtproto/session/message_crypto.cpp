#include "mtproto/session/message_crypto.h"

#include <zlib.h>

#include "mtproto/auth/wire_io.h"
#include "mtproto/errors.h"

namespace mtproto::session {
namespace {

constexpr std::size_t HEADER = 32;  // salt, session_id, msg_id, seq_no, length
constexpr std::size_t MIN_PADDING = 12;
constexpr std::size_t MAX_PADDING = 1024;
// Extra random 16-byte blocks of padding: a little size hiding.
constexpr std::uint8_t MAX_EXTRA_BLOCKS = 3;


}  // namespace

EncryptedMessage encrypt_message(std::string_view auth_key, int x, const PlainMessage& m,
                                 const wire::RandomFill& random) {
  wire::TlWriter w;
  w.i64(m.salt);
  w.i64(m.session_id);
  w.i64(m.msg_id);
  w.i32(m.seq_no);
  w.u32(static_cast<std::uint32_t>(m.body.size()));
  w.raw(m.body);
  std::string plain = w.take();
  const std::string extra = wire::random_bytes(random, 1);
  std::size_t pad = MIN_PADDING + (16 - (plain.size() + MIN_PADDING) % 16) % 16;
  pad += 16 * (static_cast<std::uint8_t>(extra[0]) % (MAX_EXTRA_BLOCKS + 1));
  plain += wire::random_bytes(random, pad);

  const auto large = wire::msg_key_large(auth_key, plain, x);
  const std::string msg_key(wire::view(large).substr(8, 16));
  const auto kv = wire::message_aes_key_iv(auth_key, msg_key, x);
  wire::aes_ige_encrypt(plain, kv.key, kv.iv);

  EncryptedMessage out;
  const std::string key_id = wire::auth_key_id(auth_key);
  std::string packet = key_id + msg_key + plain;
  out.packet = wire::as_packet(packet);
  out.quick_ack_token = (static_cast<std::uint32_t>(large[0]) | static_cast<std::uint32_t>(large[1]) << 8 |
                         static_cast<std::uint32_t>(large[2]) << 16 | static_cast<std::uint32_t>(large[3]) << 24) |
                        0x80000000u;
  return out;
}

std::optional<PlainMessage> decrypt_message(std::string_view auth_key, std::string_view auth_key_id, int x,
                                            std::span<const std::uint8_t> packet, const char** why) {
  auto reject = [&](const char* reason) -> std::optional<PlainMessage> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  const std::string_view p = wire::as_view(packet);
  if (p.size() < 24 + HEADER + 16 || (p.size() - 24) % 16 != 0) return reject("bad packet size");
  if (!wire::equal_constant_time(p.substr(0, 8), auth_key_id)) return reject("auth_key_id mismatch");
  const std::string_view msg_key = p.substr(8, 16);
  const auto kv = wire::message_aes_key_iv(auth_key, msg_key, x);
  std::string plain(p.substr(24));
  wire::aes_ige_decrypt(plain, kv.key, kv.iv);
  const auto large = wire::msg_key_large(auth_key, plain, x);
  if (!wire::equal_constant_time(wire::view(large).substr(8, 16), msg_key)) return reject("msg_key mismatch");

  wire::TlReader r(plain);
  PlainMessage m;
  m.salt = r.i64();
  m.session_id = r.i64();
  m.msg_id = r.i64();
  m.seq_no = r.i32();
  const std::uint32_t len = r.u32();
  if (len % 4 != 0 || len > plain.size() - HEADER) return reject("bad message length");
  const std::size_t pad = plain.size() - HEADER - len;
  if (pad < MIN_PADDING || pad > MAX_PADDING) return reject("bad padding length");
  m.body = plain.substr(HEADER, len);
  return m;
}

std::string gunzip(std::string_view packed) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 32) != Z_OK) throw DecodeError("gzip: inflate init failed");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  std::string out;
  char chunk[16384];
  int rc = Z_OK;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw DecodeError("gzip: corrupt stream");
    }
    out.append(chunk, sizeof chunk - zs.avail_out);
    if (out.size() > MAX_INFLATED_BYTES) {
      inflateEnd(&zs);
      throw DecodeError("gzip: inflated size over the limit");
    }
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      throw DecodeError("gzip: truncated stream");
    }
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

std::string gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflate init failed");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  out.resize(zs.total_out);
  return out;
}

}  // namespace mtproto::session
