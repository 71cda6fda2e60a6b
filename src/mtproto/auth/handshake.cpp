/*
 * Runs both ends of the auth key exchange as state machines fed one packet at a time. Each
 * on_packet unwraps the plain message, picks a step by state (the server also by constructor id),
 * and the step checks the echoed nonces before it builds the next message. new_nonce_ crosses the
 * wire only under RSA; with server_nonce_ it yields tmp_, the AES key for both Diffie-Hellman
 * messages, and later the first salt. The steps must run in order, since each reads members the
 * one before it filled. Checks fail by throwing, and on_packet is the one place that turns this
 * into a final state.
 */
#include "mtproto/auth/handshake.h"

// Client states and transitions:
//   Idle --start()--> WaitResPq            sends req_pq_multi
//   WaitResPq --on_res_pq--> WaitDhParams  sends req_DH_params (RSA_PAD'ed inner data)
//   WaitDhParams --on_dh_params--> WaitDhGen  checks the DH group, sends set_client_DH_params
//   WaitDhGen --on_dh_gen--> Done (dh_gen_ok) | WaitDhGen (dh_gen_retry, new b) | Failed
//   any check failing --> Failed (ProtocolError); nothing learnt so far is kept.
// Server states: Idle --req_pq_multi--> SentResPq --req_DH_params--> SentDhParams
//   --set_client_DH_params--> Done; any bad step --> Dead (answers -404 from then on).
//   req_pq_multi restarts from any state but Dead.
// Invariant: the temporary keys and new_nonce are wiped once Done or dead.

#include <algorithm>
#include <stdexcept>

#include "mtproto/crypto/aes.h"
#include "mtproto/crypto/bigint.h"
#include "mtproto/crypto/dh.h"
#include "mtproto/crypto/hash.h"
#include "mtproto/crypto/kdf.h"
#include "mtproto/crypto/pq.h"
#include "mtproto/crypto/random.h"
#include "mtproto/errors.h"
#include "mtproto/tl/wire.h"

namespace mtproto::auth {
namespace {

// TL constructor ids: the first 32-bit word of an object, which tells the reader which fields
// follow.
constexpr std::uint32_t ID_REQ_PQ_MULTI = 0xbe7e8ef1;
constexpr std::uint32_t ID_RES_PQ = 0x05162463;
constexpr std::uint32_t ID_P_Q_INNER_DATA_DC = 0xa9f55f95;
constexpr std::uint32_t ID_P_Q_INNER_DATA_TEMP_DC = 0x56fddf88;
constexpr std::uint32_t ID_REQ_DH_PARAMS = 0xd712e4be;
constexpr std::uint32_t ID_SERVER_DH_PARAMS_OK = 0xd0e8075c;
constexpr std::uint32_t ID_SERVER_DH_INNER_DATA = 0xb5890dba;
constexpr std::uint32_t ID_SET_CLIENT_DH_PARAMS = 0xf5045f1f;
constexpr std::uint32_t ID_CLIENT_DH_INNER_DATA = 0x6643b654;
constexpr std::uint32_t ID_DH_GEN_OK = 0x3bcbf734;
constexpr std::uint32_t ID_DH_GEN_RETRY = 0x46dc1fb9;
constexpr std::uint32_t ID_DH_GEN_FAIL = 0xa69dae02;
constexpr std::uint32_t ID_VECTOR = 0x1cb5c415;

// A server offers a handful of key fingerprints; more is hostile.
constexpr std::uint32_t MAX_FINGERPRINTS = 64;
// dh_gen_retry means an auth_key_id collision, which is astronomically rare;
// a server asking again and again is misbehaving.
constexpr int MAX_DH_RETRIES = 5;

// These codes leave the server in Reply::transport_error, without a packet.
constexpr std::int32_t TRANSPORT_NOT_FOUND = -404;
constexpr std::int32_t TRANSPORT_BAD_DC = -444;

using tl::Reader;
using tl::Writer;

// Being noreturn, it can end a function or a catch block that would otherwise have to return a
// value.
[[noreturn]] void fail(const std::string& why) {
    throw ProtocolError("auth key exchange: " + why);
}

// Copies exactly N bytes without looking at the size, so b must hold at least N. The nonces meet
// this only while they are filled: every use of new_nonce_ here has to come before its clear().
template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view b) {
    std::array<std::uint8_t, N> out{};
    std::copy_n(b.begin(), N, out.begin());
    return out;
}
std::string_view view(const auto& array) {
    return {reinterpret_cast<const char*>(array.data()), array.size()};
}

// SHA1(data) + data + random padding to a multiple of 16, IGE-encrypted.
Bytes encrypt_with_hash(const Bytes& data, const crypto::AesKeyIv& kv, crypto::Random& random) {
    Bytes out = crypto::sha1(data) + data;
    // The outer % 16 turns a pad of 16 into 0. With 100 bytes of data, 20 + 100 = 120 and 8 bytes
    // are added to reach 128; with 108 bytes the sum is 128 already and none are.
    out += random.bytes((16 - out.size() % 16) % 16);
    return crypto::aes_ige_encrypt(out, kv.key, kv.iv);
}

// Decrypts SHA1(inner) + inner + padding; `parse` reads the inner object and
// must consume exactly its bytes, which are then checked against the hash.
template <class Parse>
void decrypt_with_hash(std::string_view encrypted, const crypto::AesKeyIv& kv, Parse&& parse) {
    // 32 is the smallest whole number of AES blocks that can hold the 20-byte hash and something
    // after it.
    if (encrypted.size() % 16 != 0 || encrypted.size() < 32) fail("encrypted block of a bad size");
    const Bytes plain = crypto::aes_ige_decrypt(encrypted, kv.key, kv.iv);
    Reader r(std::string_view(plain).substr(20));
    // The hash covers only the object without its padding, and the object's length is known only
    // once it has been parsed. What parse stores is therefore unverified until this function
    // returns, and callers must not act on it earlier.
    parse(r);
    const std::size_t used = r.position();
    // Padding only fills the last block, so 15 bytes is the most it can be. For a 128-byte block
    // and a 100-byte object, 128 - 20 - 100 = 8 passes; an object of 92 bytes would leave 16 and
    // fail.
    if (plain.size() - 20 - used > 15) fail("too much padding after the encrypted object");
    if (!crypto::equal_ct(crypto::sha1(std::string_view(plain).substr(20, used)),
                          std::string_view(plain).substr(0, 20))) {
        fail("hash of the encrypted object does not match");
    }
}

// p, q and pq as the server checks them: at most 8 big-endian bytes.
std::optional<std::uint64_t> small_number(std::string_view be) {
    // Nullopt lets the caller reject a bad length with its own message, before the bytes are
    // converted.
    if (be.empty() || be.size() > 8) return std::nullopt;
    return crypto::pq_from_bytes(be);
}

// g^x values travel without leading zero bytes.
Bytes minimal(Bytes v) {
    // At least one byte stays. 00 00 05 loses two bytes and becomes 05; for 00 00 the search finds
    // nothing, so size - 1 = 1 byte goes and a single 00 is left.
    v.erase(0, std::min(v.find_first_not_of('\0'), v.size() - 1));
    return v;
}

}  // namespace

// Puts a 20-byte header before the body: 8 zero bytes where an encrypted message has its key id, 8
// of message id and 4 of length. parse_unencrypted reads the same layout back.
Bytes unencrypted_message(std::int64_t msg_id, std::string_view body) {
    Writer w;
    w.u64(0);
    w.i64(msg_id);
    w.u32(static_cast<std::uint32_t>(body.size()));
    w.raw(body);
    return w.take();
}

// The returned body is a view that owns nothing, so the packet must outlive the PlainMessage. Both
// on_packet methods use it only while their argument is alive.
PlainMessage parse_unencrypted(std::string_view packet) {
    try {
        Reader r(packet);
        if (r.u64() != 0) fail("encrypted message where a plain one was expected");
        PlainMessage m;
        m.msg_id = r.i64();
        const std::uint32_t len = r.u32();
        // The length must account for every remaining byte. A minimum of 4 leaves room for the
        // constructor id that each handler reads first.
        if (len != r.remaining() || len % 4 != 0 || len < 4) fail("message length does not match the packet");
        m.body = r.raw(r.remaining());
        return m;
    } catch (const DecodeError&) {
        fail("truncated plain message");
    }
}

// ---------------------------------------------------------------- client

ClientHandshake::ClientHandshake(ClientHandshakeOptions options, crypto::Random& random)
    : options_(std::move(options)), random_(&random) {}

// random_ points into own_random_, so own_random_ has to stay declared before random_ in the
// class: members are initialised in declaration order.
ClientHandshake::ClientHandshake(ClientHandshakeOptions options, wire::RandomFill random)
    : options_(std::move(options)),
      own_random_(std::make_unique<wire::FillRandom>(std::move(random))),
      random_(own_random_.get()) {}

Packet ClientHandshake::message(std::string_view body, TimePoint now) {
    return as_packet(unencrypted_message(ids_.next_client(now), body));
}

// May be called once per object. The nonce made here is what ties later answers to this exchange,
// as each of them has to repeat it.
Packet ClientHandshake::start(TimePoint now) {
    if (state_ != State::Idle) throw std::logic_error("handshake already started");
    nonce_ = random_->bytes(16);
    Writer w;
    w.u32(ID_REQ_PQ_MULTI);
    w.raw(nonce_);
    state_ = State::WaitResPq;
    return message(w.data(), now);
}

const AuthKeyData& ClientHandshake::result() const {
    if (state_ != State::Done) throw std::logic_error("auth key not ready");
    return result_;
}

// Calling this in a state that expects no packet is a caller's mistake, not a protocol failure. It
// throws before the try block, so a finished key is not wiped by it.
std::optional<Packet> ClientHandshake::on_packet(std::span<const std::uint8_t> packet, TimePoint now) {
    if (state_ == State::Done || state_ == State::Failed || state_ == State::Idle) {
        throw std::logic_error("handshake is not waiting for a packet");
    }
    try {
        const PlainMessage m = parse_unencrypted(as_view(packet));
        // Server message ids are odd. An even one would be a client's id, for example our own
        // packet sent back.
        if ((m.msg_id & 1) == 0) fail("server message id is even");
        switch (state_) {
            case State::WaitResPq:
                return on_res_pq(m.body, now);
            case State::WaitDhParams:
                return on_dh_params(m.body, now);
            case State::WaitDhGen:
                return on_dh_gen(m.body, now);
            default:
                break;
        }
        // Not reached, as the guard at the top lets through just the three waiting states; it
        // gives the switch a defined end.
        fail("unexpected state");
    } catch (...) {
        // Cleanup comes first and covers every kind of exception. The rethrow below then sorts
        // them: decoding errors and invalid_argument become ProtocolError, and anything else
        // passes on unchanged.
        state_ = State::Failed;
        new_nonce_.clear();
        tmp_ = {};
        result_ = {};
        try {
            throw;
        } catch (const DecodeError& e) {
            fail(std::string("malformed server message: ") + e.what());
        } catch (const std::invalid_argument& e) {
            fail(std::string("unusable server values: ") + e.what());
        }
    }
}

Packet ClientHandshake::on_res_pq(std::string_view body, TimePoint now) {
    // resPQ#05162463 nonce:int128 server_nonce:int128 pq:string
    //   server_public_key_fingerprints:Vector<long> = ResPQ
    Reader r(body);
    if (r.u32() != ID_RES_PQ) fail("expected resPQ");
    if (!crypto::equal_ct(r.raw(16), nonce_)) fail("resPQ nonce does not match");
    server_nonce_ = Bytes(r.raw(16));
    const Bytes pq_bytes(r.bytes_view());
    if (r.u32() != ID_VECTOR) fail("fingerprints are not a vector");
    const std::uint32_t count = r.u32();
    // Checked before the loop, so the peer's count cannot make it run for long.
    if (count > MAX_FINGERPRINTS) fail("too many key fingerprints");
    const wire::RsaPublicKey* key = nullptr;
    std::int64_t fingerprint = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t f = r.i64();
        // Reading goes on after a match because expect_end needs the whole vector consumed. The
        // first fingerprint in the server's order that we hold a key for wins.
        if (key != nullptr) continue;
        for (const auto& k : options_.keys) {
            if (k.fingerprint() == f) {
                // Points into options_.keys and is used only within this call.
                key = &k;
                fingerprint = f;
                break;
            }
        }
    }
    r.expect_end();
    if (key == nullptr) fail("the server offers no RSA key we know");

    if (pq_bytes.empty() || pq_bytes.size() > 8) fail("pq does not fit 64 bits");
    std::pair<std::uint64_t, std::uint64_t> factors;
    try {
        factors = crypto::factorize_pq(crypto::pq_from_bytes(pq_bytes));
    } catch (const std::invalid_argument&) {
        fail("pq is not a product of two primes");
    }
    // Confirms the factorisation by multiplying back. 15 = 3 * 5 would pass, while 9 = 3 * 3 is
    // rejected for equal factors.
    if (factors.first == factors.second ||
        factors.first * factors.second != crypto::pq_from_bytes(pq_bytes)) {
        fail("pq is not a product of two distinct primes");
    }
    const Bytes p = crypto::uint_to_bytes(factors.first);
    const Bytes q = crypto::uint_to_bytes(factors.second);

    // The secret of the exchange. It is sent only inside the RSA-encrypted block, so a server must
    // own the private key to derive the same tmp_ and answer readably.
    new_nonce_ = random_->bytes(32);
    // p_q_inner_data_dc#a9f55f95 pq:string p:string q:string nonce:int128
    //   server_nonce:int128 new_nonce:int256 dc:int = P_Q_inner_data
    Writer inner;
    inner.u32(ID_P_Q_INNER_DATA_DC);
    inner.bytes(pq_bytes);
    inner.bytes(p);
    inner.bytes(q);
    inner.raw(nonce_);
    inner.raw(server_nonce_);
    inner.raw(new_nonce_);
    // Sent as the caller gave it; any test or media adjustment must already be in dc_id.
    inner.i32(options_.dc_id);
    const Bytes encrypted = crypto::rsa_pad_encrypt(inner.data(), key->to_crypto(), *random_);

    // req_DH_params#d712e4be nonce:int128 server_nonce:int128 p:string q:string
    //   public_key_fingerprint:long encrypted_data:string = Server_DH_Params
    Writer w;
    w.u32(ID_REQ_DH_PARAMS);
    w.raw(nonce_);
    w.raw(server_nonce_);
    w.bytes(p);
    w.bytes(q);
    w.i64(fingerprint);
    w.bytes(encrypted);
    // The server derives the same key and IV from these two nonces once it has decrypted
    // new_nonce_. Its answer and our reply to it both use them.
    tmp_ = crypto::handshake_key_iv(fixed<32>(new_nonce_), fixed<16>(server_nonce_));
    state_ = State::WaitDhParams;
    return message(w.data(), now);
}

Packet ClientHandshake::on_dh_params(std::string_view body, TimePoint now) {
    // server_DH_params_ok#d0e8075c nonce:int128 server_nonce:int128 encrypted_answer:string
    Reader r(body);
    if (r.u32() != ID_SERVER_DH_PARAMS_OK) fail("expected server_DH_params_ok");
    if (!crypto::equal_ct(r.raw(16), nonce_)) fail("nonce does not match");
    if (!crypto::equal_ct(r.raw(16), server_nonce_)) fail("server_nonce does not match");
    const std::string_view encrypted = r.bytes_view();
    r.expect_end();

    std::int32_t server_time = 0;
    decrypt_with_hash(encrypted, tmp_, [&](Reader& in) {
        // server_DH_inner_data#b5890dba nonce:int128 server_nonce:int128 g:int
        //   dh_prime:string g_a:string server_time:int = Server_DH_inner_data
        if (in.u32() != ID_SERVER_DH_INNER_DATA) fail("expected server_DH_inner_data");
        if (!crypto::equal_ct(in.raw(16), nonce_)) fail("inner nonce does not match");
        if (!crypto::equal_ct(in.raw(16), server_nonce_)) fail("inner server_nonce does not match");
        const std::int32_t g = in.i32();
        // Tested while still signed, so a negative value is refused before the cast below.
        if (g < 2 || g > 7) fail("generator out of range");
        g_ = static_cast<std::uint32_t>(g);
        dh_prime_ = Bytes(in.bytes_view());
        g_a_ = Bytes(in.bytes_view());
        server_time = in.i32();
    });
    // The group is checked before g_a_, whose range depends on the prime, and before any secret is
    // raised in it. By now decrypt_with_hash has returned, so these values match their hash.
    if (!crypto::check_dh_params(g_, dh_prime_)) fail("the server's DH group fails the safe-prime checks");
    if (!crypto::check_dh_value(g_a_, dh_prime_)) fail("g_a out of the allowed range");
    const auto local = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
    // With a server time of 1000 s and a local time of 990 s the offset is +10 s. Both are whole
    // seconds, so it is no finer than that.
    result_.time_offset = std::chrono::seconds(server_time) - local;
    // Must come before client_dh_params, so that the id of the next message is already made with
    // the server's clock.
    ids_.set_offset(result_.time_offset);
    // The first attempt carries 0; only a retry names an earlier key.
    retry_id_ = 0;
    state_ = State::WaitDhGen;
    return client_dh_params(now);
}

// Makes one attempt at a key and is called again for every dh_gen_retry. Each call draws a new
// secret b, while g_a_, the group and tmp_ stay the same.
Packet ClientHandshake::client_dh_params(TimePoint now) {
    const crypto::DhKeyPair b = crypto::dh_generate(g_, dh_prime_, *random_);
    // Provisional until the server confirms it: result() refuses to hand it out before Done. It
    // overwrites the key of the previous attempt, so anything derived from that one must be taken
    // before this call.
    result_.auth_key = crypto::dh_shared_key(g_a_, b.secret, dh_prime_);
    const Bytes g_b = minimal(b.value);

    // client_DH_inner_data#6643b654 nonce:int128 server_nonce:int128 retry_id:long
    //   g_b:string = Client_DH_Inner_Data
    Writer inner;
    inner.u32(ID_CLIENT_DH_INNER_DATA);
    inner.raw(nonce_);
    inner.raw(server_nonce_);
    inner.i64(retry_id_);
    inner.bytes(g_b);
    const Bytes encrypted = encrypt_with_hash(inner.data(), tmp_, *random_);

    // set_client_DH_params#f5045f1f nonce:int128 server_nonce:int128
    //   encrypted_data:string = Set_client_DH_params_answer
    Writer w;
    w.u32(ID_SET_CLIENT_DH_PARAMS);
    w.raw(nonce_);
    w.raw(server_nonce_);
    w.bytes(encrypted);
    return message(w.data(), now);
}

std::optional<Packet> ClientHandshake::on_dh_gen(std::string_view body, TimePoint now) {
    // dh_gen_ok / dh_gen_retry / dh_gen_fail nonce:int128 server_nonce:int128
    //   new_nonce_hashN:int128 = Set_client_DH_params_answer
    Reader r(body);
    const std::uint32_t id = r.u32();
    // n numbers the three possible answers and goes into the hash below. A hash made for one
    // answer therefore does not fit another, and dh_gen_ok cannot be swapped for dh_gen_retry.
    int n = 0;
    if (id == ID_DH_GEN_OK) n = 1;
    if (id == ID_DH_GEN_RETRY) n = 2;
    if (id == ID_DH_GEN_FAIL) n = 3;
    if (n == 0) fail("expected dh_gen_ok, dh_gen_retry or dh_gen_fail");
    if (!crypto::equal_ct(r.raw(16), nonce_)) fail("nonce does not match");
    if (!crypto::equal_ct(r.raw(16), server_nonce_)) fail("server_nonce does not match");
    const std::string_view hash = r.raw(16);
    r.expect_end();
    // Checked before the answer is acted on. A match shows that the server knows new_nonce_ and
    // has computed the same auth key.
    if (!crypto::equal_ct(hash, crypto::new_nonce_hash(fixed<32>(new_nonce_), n, result_.auth_key))) {
        fail("new_nonce_hash does not match: the answer is forged");
    }
    if (n == 3) fail("the server refused the key (dh_gen_fail)");
    if (n == 2) {
        // Five retries are answered and the sixth ends the exchange.
        if (++retries_ > MAX_DH_RETRIES) fail("too many dh_gen_retry answers");
        // Identifies the rejected key, which client_dh_params is about to replace; the server
        // compares this value with its own.
        retry_id_ = crypto::auth_key_aux_hash(result_.auth_key);
        return client_dh_params(now);
    }
    // Needs new_nonce_, so it has to stay above the clear().
    result_.server_salt = crypto::initial_server_salt(fixed<32>(new_nonce_), fixed<16>(server_nonce_));
    result_.auth_key_id = wire::auth_key_id_bytes(result_.auth_key);
    new_nonce_.clear();
    tmp_ = {};
    state_ = State::Done;
    return std::nullopt;
}

// ---------------------------------------------------------------- server

ServerHandshake::ServerHandshake(ServerHandshakeOptions options, crypto::Random& random)
    : options_(std::move(options)), random_(&random) {
    check_options();
}

ServerHandshake::ServerHandshake(ServerHandshakeOptions options, wire::RandomFill random)
    : options_(std::move(options)),
      own_random_(std::make_unique<wire::FillRandom>(std::move(random))),
      random_(own_random_.get()) {
    check_options();
}

// Both constructors run this once the members are set. Later steps dereference the key and use the
// prime without testing them again.
void ServerHandshake::check_options() {
    if (options_.key == nullptr) throw std::invalid_argument("server handshake needs an RSA key");
    if (options_.dh_prime.empty()) options_.dh_prime = crypto::telegram_dh_prime();
}

const AuthKeyData& ServerHandshake::result() const {
    if (state_ != State::Done) throw std::logic_error("auth key not ready");
    return result_;
}

Packet ServerHandshake::message(std::string_view body, TimePoint now) {
    return as_packet(unencrypted_message(ids_.next_server(now, true), body));
}

// Protocol errors and invalid_argument do not reach the caller: they become a code in Reply and
// the state Dead. Other exceptions pass through.
ServerHandshake::Reply ServerHandshake::on_packet(std::span<const std::uint8_t> packet, TimePoint now) {
    if (state_ == State::Dead) return {std::nullopt, TRANSPORT_NOT_FOUND};
    try {
        const PlainMessage m = parse_unencrypted(as_view(packet));
        // Client ids are multiples of 4: 8 passes, 9 and 10 do not.
        if ((m.msg_id & 3) != 0) fail("client message id not divisible by 4");
        Reader peek(m.body);
        const std::uint32_t id = peek.peek_u32();
        // Tested without looking at the state, so it also restarts a finished exchange, after
        // which result() throws until the new one is done.
        if (id == ID_REQ_PQ_MULTI) return {on_req_pq(m.body, now), 0};
        // Only a byte-for-byte repeat counts. Running on_req_dh again would draw a new a_, and a
        // client that had used the first g_a would end up with another key.
        if (id == ID_REQ_DH_PARAMS && state_ == State::SentDhParams && m.body == last_req_dh_) {
            return {last_dh_reply_, 0};  // a repeated request gets the same answer
        }
        if (id == ID_REQ_DH_PARAMS && state_ == State::SentResPq) return {on_req_dh(m.body, now), 0};
        if (id == ID_SET_CLIENT_DH_PARAMS && state_ == State::SentDhParams)
            return {on_set_client_dh(m.body, now), 0};
        fail("unexpected message in this state");
    } catch (const TransportError& e) {
        // Kept apart from the other handlers so that the error's own code, such as -444, reaches
        // the client instead of -404.
        state_ = State::Dead;
        new_nonce_.clear();
        a_.clear();
        return {std::nullopt, e.code()};
    } catch (const Error&) {
        state_ = State::Dead;
    } catch (const std::invalid_argument&) {
        state_ = State::Dead;
    }
    new_nonce_.clear();
    a_.clear();
    return {std::nullopt, TRANSPORT_NOT_FOUND};
}

Packet ServerHandshake::on_req_pq(std::string_view body, TimePoint now) {
    Reader r(body);
    // Skips the constructor id, which on_packet has already peeked at.
    r.u32();
    nonce_ = Bytes(r.raw(16));
    r.expect_end();
    server_nonce_ = random_->bytes(16);
    // Two distinct primes of 31 bits, as Telegram's are.
    auto prime = [&] {
        // The mask keeps 30 random bits, then bit 30 fixes the length and bit 0 makes the number
        // odd. A draw of 0 gives 1073741825, a multiple of 5, and the next step reaches the prime
        // 1073741827. The search cannot leave 31 bits, as the largest candidate, 2^31 - 1, is
        // itself prime.
        std::uint64_t v = (random_->u64() & 0x3fffffffu) | 0x40000001u;
        while (!crypto::BigInt::from_bytes(crypto::uint_to_bytes(v)).is_probable_prime()) v += 2;
        return v;
    };
    p_ = prime();
    do {
        q_ = prime();
    } while (q_ == p_);
    // on_req_dh compares p and q in this order, so the smaller prime must be p_. Their product
    // stays below 2^62 and cannot overflow.
    if (p_ > q_) std::swap(p_, q_);
    pq_ = p_ * q_;

    Writer w;
    w.u32(ID_RES_PQ);
    w.raw(nonce_);
    w.raw(server_nonce_);
    w.bytes(crypto::uint_to_bytes(pq_));
    w.u32(ID_VECTOR);
    w.u32(1);
    w.i64(options_.key->public_key().fingerprint());
    state_ = State::SentResPq;
    return message(w.data(), now);
}

Packet ServerHandshake::on_req_dh(std::string_view body, TimePoint now) {
    Reader r(body);
    r.u32();
    // The operands are evaluated left to right, so the first read is the nonce and the second the
    // server nonce. A mismatch skips the second read, but then fail() leaves the function anyway.
    if (r.raw(16) != nonce_ || r.raw(16) != server_nonce_) fail("unknown handshake");
    const auto p = small_number(r.bytes_view());
    const auto q = small_number(r.bytes_view());
    if (!p || !q || *p != p_ || *q != q_) fail("wrong factors");
    if (r.i64() != options_.key->public_key().fingerprint()) fail("unknown key fingerprint");
    const std::string_view encrypted_data = r.bytes_view();
    r.expect_end();
    Bytes padded;
    try {
        padded = crypto::rsa_pad_decrypt(encrypted_data, options_.key->crypto_key());
    } catch (const std::invalid_argument&) {
        fail("encrypted_data is not RSA_PAD");
    }

    Reader in(padded);
    const std::uint32_t id = in.u32();
    if (id != ID_P_Q_INNER_DATA_DC && id != ID_P_Q_INNER_DATA_TEMP_DC) fail("unknown inner data");
    const auto ipq = small_number(in.bytes_view());
    const auto ip = small_number(in.bytes_view());
    const auto iq = small_number(in.bytes_view());
    // The factors were also sent in the clear; the encrypted copy must agree with this exchange
    // too.
    if (!ipq || !ip || !iq || *ipq != pq_ || *ip != p_ || *iq != q_) fail("inner pq mismatch");
    if (in.raw(16) != nonce_ || in.raw(16) != server_nonce_) fail("inner nonce mismatch");
    // No expect_end follows the inner fields, because RSA_PAD leaves its padding behind the
    // object.
    new_nonce_ = Bytes(in.raw(32));
    const std::int32_t dc = in.i32();
    // Only the temporary-key variant has this extra field; 0 marks a permanent key.
    expires_in_ = id == ID_P_Q_INNER_DATA_TEMP_DC ? in.i32() : 0;
    // For dc_id 2 in test mode this is 10002, and the client may send 10002 or -10002.
    const std::int32_t want = options_.dc_id + (options_.test_mode ? 10000 : 0);
    if (dc != want && dc != -want) throw TransportError(TRANSPORT_BAD_DC);

    tmp_ = crypto::handshake_key_iv(fixed<32>(new_nonce_), fixed<16>(server_nonce_));
    crypto::DhKeyPair a = crypto::dh_generate(options_.g, options_.dh_prime, *random_);
    // Kept until a key is accepted, since each retry combines it with a new g_b.
    a_ = std::move(a.secret);
    const Bytes g_a = minimal(a.value);

    Writer inner;
    inner.u32(ID_SERVER_DH_INNER_DATA);
    inner.raw(nonce_);
    inner.raw(server_nonce_);
    inner.i32(options_.g);
    inner.bytes(options_.dh_prime);
    inner.bytes(g_a);
    // The client subtracts its own clock from this to get time_offset.
    inner.i32(static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
    const Bytes encrypted = encrypt_with_hash(inner.data(), tmp_, *random_);

    Writer w;
    w.u32(ID_SERVER_DH_PARAMS_OK);
    w.raw(nonce_);
    w.raw(server_nonce_);
    w.bytes(encrypted);
    state_ = State::SentDhParams;
    expected_retry_id_ = 0;
    last_req_dh_ = Bytes(body);
    // The finished packet is stored, message id included, so a repeat gets identical bytes.
    last_dh_reply_ = message(w.data(), now);
    return last_dh_reply_;
}

Packet ServerHandshake::on_set_client_dh(std::string_view body, TimePoint now) {
    Reader r(body);
    r.u32();
    if (r.raw(16) != nonce_ || r.raw(16) != server_nonce_) fail("unknown handshake");
    const std::string_view encrypted = r.bytes_view();
    r.expect_end();
    Bytes g_b;
    std::int64_t retry_id = 0;
    decrypt_with_hash(encrypted, tmp_, [&](Reader& in) {
        if (in.u32() != ID_CLIENT_DH_INNER_DATA) fail("expected client_DH_inner_data");
        if (in.raw(16) != nonce_ || in.raw(16) != server_nonce_) fail("inner nonce mismatch");
        retry_id = in.i64();
        g_b = Bytes(in.bytes_view());
    });
    // 0 on the first attempt, afterwards the hash of the key just refused. This stops a client
    // from resending the attempt that collided.
    if (retry_id != expected_retry_id_) fail("wrong retry_id");
    // Must pass before g_b is combined with the secret a_.
    if (!crypto::check_dh_value(g_b, options_.dh_prime)) fail("g_b out of range");
    const Bytes auth_key = crypto::dh_shared_key(g_b, a_, options_.dh_prime);
    const Bytes key_id = wire::auth_key_id_bytes(auth_key);

    // Without a callback no id counts as taken.
    const bool taken = options_.key_id_taken && options_.key_id_taken(key_id);
    Writer w;
    w.u32(taken ? ID_DH_GEN_RETRY : ID_DH_GEN_OK);
    w.raw(nonce_);
    w.raw(server_nonce_);
    w.int128(crypto::new_nonce_hash(fixed<32>(new_nonce_), taken ? 2 : 1, auth_key));
    // The state stays SentDhParams and new_nonce_, a_ and tmp_ are kept, as the next attempt needs
    // all three.
    if (taken) {
        expected_retry_id_ = crypto::auth_key_aux_hash(auth_key);
        return message(w.data(), now);
    }
    result_.auth_key = auth_key;
    result_.auth_key_id = key_id;
    result_.server_salt = crypto::initial_server_salt(fixed<32>(new_nonce_), fixed<16>(server_nonce_));
    result_.expires_in = expires_in_;
    new_nonce_.clear();
    a_.clear();
    tmp_ = {};
    // The caller should fetch result() before passing in more packets: from here anything but a
    // valid req_pq_multi makes the state Dead, and result() then throws.
    state_ = State::Done;
    return message(w.data(), now);
}

}  // namespace mtproto::auth
