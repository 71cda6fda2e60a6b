// libFuzzer target: the client session's handling of server messages past the
// msg_key check. The input is the plaintext of a server packet (header fields
// chosen by its first bytes, the rest is the message body); it is encrypted
// under the session's own key, so every input reaches containers, gzip,
// rpc_result, the service messages and the salt and clock handling. Nothing
// may throw or crash, and the session must still flush afterwards.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "base/log.h"
#include "mtproto/crypto/random.h"
#include "mtproto/session/client_session.h"
#include "mtproto/session/message_crypto.h"
#include "mtproto/session/msg_id.h"

namespace {

using namespace mtproto::session;

constexpr std::int64_t SALT = 0x0102030405060708;

// Deterministic bytes, so a crash reproduces from its input alone.
class Counter final : public mtproto::crypto::Random {
  public:
    void fill(std::span<std::uint8_t> out) override {
        for (auto& b : out)
            b = static_cast<std::uint8_t>(state_ = state_ * 6364136223846793005ull + 1442695040888963407ull) ^
                static_cast<std::uint8_t>(state_ >> 56);
    }

  private:
    std::uint64_t state_ = 1;
};

std::string fixed_key() {
    std::string k(256, '\0');
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<char>(i * 37 + 11);
    return k;
}

std::int64_t read_i64(const std::uint8_t* p) {
    std::int64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    base::logger().set_level(spdlog::level::off);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Header: flags (1), msg_id delta (8), seq_no (4).
    if (size < 13) return 0;
    static const std::string key = fixed_key();
    const TimePoint now(std::chrono::seconds(1'800'000'000));
    Counter client_random;
    ClientSession session({key, SALT, std::chrono::seconds(0), {}}, client_random);
    // A few requests in flight, so answers and notifications can match them.
    session.send(std::string("\x11\x11\x11\x11\0\0\0\0", 8));
    session.ping(7);
    session.get_future_salts(4);
    const auto sent = session.flush(now);

    const std::uint8_t flags = data[0];
    // Most inputs carry a msg_id near now (odd, in the window); flag bit 0
    // hands the fuzzer the raw value instead.
    std::int64_t msg_id = read_i64(data + 1);
    if ((flags & 1) == 0) msg_id = (msg_id_at(now) & ~0xffffffffLL) + (msg_id & 0x7fffffff) | 1;
    std::int32_t seq_no;
    std::memcpy(&seq_no, data + 9, sizeof seq_no);
    PlainMessage m;
    m.salt = SALT;
    m.session_id = (flags & 2) ? read_i64(data + 1) : session.session_id();
    m.msg_id = msg_id;
    m.seq_no = seq_no;
    m.body.assign(reinterpret_cast<const char*>(data + 13), size - 13);
    // Bodies are whole words; the encryptor would refuse anything else.
    m.body.resize(m.body.size() & ~std::size_t{3});

    Counter server_random;
    const auto packet =
        encrypt_message(key, mtproto::crypto::Direction::ServerToClient, m, server_random).packet;
    std::vector<SessionEvent> events;
    session.on_packet(packet, now, events);
    // The same packet again is a replay.
    session.on_packet(packet, now, events);
    (void)session.flush(now + std::chrono::seconds(1));
    session.resend_unanswered();
    (void)session.flush(now + std::chrono::seconds(2));
    (void)sent;
    return 0;
}
