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

#include "mtproto/auth/wire_io.h"
#include "mtproto/errors.h"

namespace mtproto::auth {
namespace {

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

constexpr std::int32_t TRANSPORT_NOT_FOUND = -404;
constexpr std::int32_t TRANSPORT_BAD_DC = -444;

using wire::Bytes;
using wire::TlReader;
using wire::TlWriter;

[[noreturn]] void fail(const std::string& why) { throw ProtocolError("auth key exchange: " + why); }

std::int64_t le64(std::string_view b) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(b[static_cast<std::size_t>(i)]);
  return static_cast<std::int64_t>(v);
}

// tmp_aes_key = SHA1(new_nonce + server_nonce) + SHA1(server_nonce + new_nonce)[0:12]
// tmp_aes_iv  = SHA1(server_nonce + new_nonce)[12:20] + SHA1(new_nonce + new_nonce) + new_nonce[0:4]
void tmp_key_iv(const Bytes& new_nonce, const Bytes& server_nonce, Bytes& key, Bytes& iv) {
  const auto ns = wire::sha1({new_nonce, server_nonce});
  const auto sn = wire::sha1({server_nonce, new_nonce});
  const auto nn = wire::sha1({new_nonce, new_nonce});
  key = Bytes(wire::view(ns)) + Bytes(wire::view(sn).substr(0, 12));
  iv = Bytes(wire::view(sn).substr(12, 8)) + Bytes(wire::view(nn)) + new_nonce.substr(0, 4);
}

// new_nonce_hashN = SHA1(new_nonce + byte(N) + auth_key_aux_hash)[4:20]
Bytes new_nonce_hash(const Bytes& new_nonce, int n, const Bytes& auth_key) {
  const auto key_sha = wire::sha1({auth_key});
  const char tag = static_cast<char>(n);
  const auto h = wire::sha1({new_nonce, std::string_view(&tag, 1), wire::view(key_sha).substr(0, 8)});
  return Bytes(wire::view(h).substr(4, 16));
}

std::int64_t aux_hash(const Bytes& auth_key) {
  const auto key_sha = wire::sha1({auth_key});
  return le64(wire::view(key_sha).substr(0, 8));
}

// SHA1(data) + data + random padding to a multiple of 16, IGE-encrypted.
Bytes encrypt_with_hash(const Bytes& data, const Bytes& key, const Bytes& iv, const wire::RandomFill& random) {
  const auto h = wire::sha1({data});
  Bytes out = Bytes(wire::view(h)) + data;
  out += wire::random_bytes(random, (16 - out.size() % 16) % 16);
  wire::aes_ige_encrypt(out, key, iv);
  return out;
}

// Decrypts SHA1(inner) + inner + padding, and returns inner checked against
// its hash; `parse` reads the inner object from the reader and must consume
// exactly its bytes.
template <class Parse>
void decrypt_with_hash(std::string_view encrypted, const Bytes& key, const Bytes& iv, Parse&& parse) {
  if (encrypted.size() % 16 != 0 || encrypted.size() < 32) fail("encrypted block of a bad size");
  Bytes plain(encrypted);
  wire::aes_ige_decrypt(plain, key, iv);
  TlReader r(std::string_view(plain).substr(20));
  parse(r);
  const std::size_t used = r.position();
  if (plain.size() - 20 - used > 15) fail("too much padding after the encrypted object");
  const auto h = wire::sha1({std::string_view(plain).substr(20, used)});
  if (!wire::equal_constant_time(wire::view(h), std::string_view(plain).substr(0, 20))) {
    fail("hash of the encrypted object does not match");
  }
}

}  // namespace

Bytes unencrypted_message(std::int64_t msg_id, std::string_view body) {
  TlWriter w;
  w.u64(0);
  w.i64(msg_id);
  w.u32(static_cast<std::uint32_t>(body.size()));
  w.raw(body);
  return w.take();
}

PlainMessage parse_unencrypted(std::string_view packet) {
  try {
    TlReader r(packet);
    if (r.u64() != 0) fail("encrypted message where a plain one was expected");
    PlainMessage m;
    m.msg_id = r.i64();
    const std::uint32_t len = r.u32();
    if (len != r.remaining() || len % 4 != 0 || len < 4) fail("message length does not match the packet");
    m.body = r.rest();
    return m;
  } catch (const DecodeError&) {
    fail("truncated plain message");
  }
}

const Bytes& telegram_dh_prime() {
  static const Bytes prime = [] {
    static constexpr const char* hex =
      "c71caeb9c6b1c9048e6c522f70f13f73980d40238e3e21c14934d037563d930f"
      "48198a0aa7c14058229493d22530f4dbfa336f6e0ac925139543aed44cce7c37"
      "20fd51f69458705ac68cd4fe6b6b13abdc9746512969328454f18faf8c595f64"
      "2477fe96bb2a941d5bcd1d4ac8cc49880708fa9b378e3c4f3a9060bee67cf9a4"
      "a4a695811051907e162753b56b0f6b410dba74d8a84b2a14b3144e0ef1284754"
      "fd17ed950d5965b4b9dd46582db1178d169c6bc465b0d6ff9ca3928fef5b9ae4"
      "e418fc15e83ebea0f87fa9ff5eed70050ded2849f47bf959d956850ce929851f"
      "0d8115f635b105ee2e4e15d04b2454bf6f4fadf034b10403119cd8e3b92fcc5b";
    Bytes out;
    for (const char* p = hex; p[0] != '\0'; p += 2) {
      auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      out.push_back(static_cast<char>(nibble(p[0]) << 4 | nibble(p[1])));
    }
    return out;
  }();
  return prime;
}

// ---------------------------------------------------------------- client

ClientHandshake::ClientHandshake(ClientHandshakeOptions options, wire::RandomFill random)
    : options_(std::move(options)), random_(std::move(random)) {}

Packet ClientHandshake::message(std::string_view body, TimePoint now) {
  return wire::as_packet(unencrypted_message(ids_.next_client(now), body));
}

Packet ClientHandshake::start(TimePoint now) {
  if (state_ != State::Idle) throw std::logic_error("handshake already started");
  nonce_ = wire::random_bytes(random_, 16);
  TlWriter w;
  w.u32(ID_REQ_PQ_MULTI);
  w.raw(nonce_);
  state_ = State::WaitResPq;
  return message(w.data(), now);
}

const AuthKeyData& ClientHandshake::result() const {
  if (state_ != State::Done) throw std::logic_error("auth key not ready");
  return result_;
}

std::optional<Packet> ClientHandshake::on_packet(std::span<const std::uint8_t> packet, TimePoint now) {
  if (state_ == State::Done || state_ == State::Failed || state_ == State::Idle) {
    throw std::logic_error("handshake is not waiting for a packet");
  }
  try {
    const PlainMessage m = parse_unencrypted(wire::as_view(packet));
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
    fail("unexpected state");
  } catch (...) {
    state_ = State::Failed;
    new_nonce_.clear();
    tmp_key_.clear();
    tmp_iv_.clear();
    result_ = {};
    try {
      throw;
    } catch (const DecodeError& e) {
      fail(std::string("malformed server message: ") + e.what());
    }
  }
}

Packet ClientHandshake::on_res_pq(std::string_view body, TimePoint now) {
  // resPQ#05162463 nonce:int128 server_nonce:int128 pq:string
  //   server_public_key_fingerprints:Vector<long> = ResPQ
  TlReader r(body);
  if (r.u32() != ID_RES_PQ) fail("expected resPQ");
  if (!wire::equal_constant_time(r.raw(16), nonce_)) fail("resPQ nonce does not match");
  server_nonce_ = Bytes(r.raw(16));
  const Bytes pq_bytes(r.bytes());
  if (r.u32() != ID_VECTOR) fail("fingerprints are not a vector");
  const std::uint32_t count = r.u32();
  if (count > MAX_FINGERPRINTS) fail("too many key fingerprints");
  const wire::RsaPublicKey* key = nullptr;
  std::int64_t fingerprint = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::int64_t f = r.i64();
    if (key != nullptr) continue;
    for (const auto& k : options_.keys) {
      if (k.fingerprint() == f) {
        key = &k;
        fingerprint = f;
        break;
      }
    }
  }
  r.expect_end();
  if (key == nullptr) fail("the server offers no RSA key we know");

  const auto pq = wire::be_value(pq_bytes);
  if (!pq) fail("pq does not fit 64 bits");
  const auto factors = wire::factor_pq(*pq);
  if (!factors) fail("pq is not a product of two primes");
  const Bytes p = wire::be_bytes(factors->first);
  const Bytes q = wire::be_bytes(factors->second);

  new_nonce_ = wire::random_bytes(random_, 32);
  // p_q_inner_data_dc#a9f55f95 pq:string p:string q:string nonce:int128
  //   server_nonce:int128 new_nonce:int256 dc:int = P_Q_inner_data
  TlWriter inner;
  inner.u32(ID_P_Q_INNER_DATA_DC);
  inner.bytes(pq_bytes);
  inner.bytes(p);
  inner.bytes(q);
  inner.raw(nonce_);
  inner.raw(server_nonce_);
  inner.raw(new_nonce_);
  inner.i32(options_.dc_id);
  const Bytes encrypted = wire::rsa_pad_encrypt(inner.data(), *key, random_);

  // req_DH_params#d712e4be nonce:int128 server_nonce:int128 p:string q:string
  //   public_key_fingerprint:long encrypted_data:string = Server_DH_Params
  TlWriter w;
  w.u32(ID_REQ_DH_PARAMS);
  w.raw(nonce_);
  w.raw(server_nonce_);
  w.bytes(p);
  w.bytes(q);
  w.i64(fingerprint);
  w.bytes(encrypted);
  tmp_key_iv(new_nonce_, server_nonce_, tmp_key_, tmp_iv_);
  state_ = State::WaitDhParams;
  return message(w.data(), now);
}

Packet ClientHandshake::on_dh_params(std::string_view body, TimePoint now) {
  // server_DH_params_ok#d0e8075c nonce:int128 server_nonce:int128 encrypted_answer:string
  TlReader r(body);
  if (r.u32() != ID_SERVER_DH_PARAMS_OK) fail("expected server_DH_params_ok");
  if (!wire::equal_constant_time(r.raw(16), nonce_)) fail("nonce does not match");
  if (!wire::equal_constant_time(r.raw(16), server_nonce_)) fail("server_nonce does not match");
  const std::string_view encrypted = r.bytes();
  r.expect_end();

  std::int32_t server_time = 0;
  decrypt_with_hash(encrypted, tmp_key_, tmp_iv_, [&](TlReader& in) {
    // server_DH_inner_data#b5890dba nonce:int128 server_nonce:int128 g:int
    //   dh_prime:string g_a:string server_time:int = Server_DH_inner_data
    if (in.u32() != ID_SERVER_DH_INNER_DATA) fail("expected server_DH_inner_data");
    if (!wire::equal_constant_time(in.raw(16), nonce_)) fail("inner nonce does not match");
    if (!wire::equal_constant_time(in.raw(16), server_nonce_)) fail("inner server_nonce does not match");
    const std::int32_t g = in.i32();
    if (g < 2 || g > 7) fail("generator out of range");
    g_ = static_cast<std::uint32_t>(g);
    dh_prime_ = Bytes(in.bytes());
    g_a_ = Bytes(in.bytes());
    server_time = in.i32();
  });
  if (!wire::dh_group_ok(g_, dh_prime_)) fail("the server's DH group fails the safe-prime checks");
  if (!wire::dh_value_ok(g_a_, dh_prime_)) fail("g_a out of the allowed range");
  const auto local = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch());
  result_.time_offset = std::chrono::seconds(server_time) - local;
  ids_.set_offset(result_.time_offset);
  retry_id_ = 0;
  state_ = State::WaitDhGen;
  return client_dh_params(now);
}

Packet ClientHandshake::client_dh_params(TimePoint now) {
  Bytes g_b;
  do {
    const Bytes b = wire::random_bytes(random_, 256);
    g_b = wire::mod_pow(g_, b, dh_prime_, 256);
    result_.auth_key = wire::mod_pow(g_a_, b, dh_prime_, 256);
  } while (!wire::dh_value_ok(g_b, dh_prime_));
  // Telegram sends g_b without leading zero bytes.
  const std::size_t lead = std::min(g_b.find_first_not_of('\0'), g_b.size() - 1);
  g_b.erase(0, lead);

  // client_DH_inner_data#6643b654 nonce:int128 server_nonce:int128 retry_id:long
  //   g_b:string = Client_DH_Inner_Data
  TlWriter inner;
  inner.u32(ID_CLIENT_DH_INNER_DATA);
  inner.raw(nonce_);
  inner.raw(server_nonce_);
  inner.i64(retry_id_);
  inner.bytes(g_b);
  const Bytes encrypted = encrypt_with_hash(inner.data(), tmp_key_, tmp_iv_, random_);

  // set_client_DH_params#f5045f1f nonce:int128 server_nonce:int128
  //   encrypted_data:string = Set_client_DH_params_answer
  TlWriter w;
  w.u32(ID_SET_CLIENT_DH_PARAMS);
  w.raw(nonce_);
  w.raw(server_nonce_);
  w.bytes(encrypted);
  return message(w.data(), now);
}

std::optional<Packet> ClientHandshake::on_dh_gen(std::string_view body, TimePoint now) {
  // dh_gen_ok / dh_gen_retry / dh_gen_fail nonce:int128 server_nonce:int128
  //   new_nonce_hashN:int128 = Set_client_DH_params_answer
  TlReader r(body);
  const std::uint32_t id = r.u32();
  int n = 0;
  if (id == ID_DH_GEN_OK) n = 1;
  if (id == ID_DH_GEN_RETRY) n = 2;
  if (id == ID_DH_GEN_FAIL) n = 3;
  if (n == 0) fail("expected dh_gen_ok, dh_gen_retry or dh_gen_fail");
  if (!wire::equal_constant_time(r.raw(16), nonce_)) fail("nonce does not match");
  if (!wire::equal_constant_time(r.raw(16), server_nonce_)) fail("server_nonce does not match");
  const std::string_view hash = r.raw(16);
  r.expect_end();
  if (!wire::equal_constant_time(hash, new_nonce_hash(new_nonce_, n, result_.auth_key))) {
    fail("new_nonce_hash does not match: the answer is forged");
  }
  if (n == 3) fail("the server refused the key (dh_gen_fail)");
  if (n == 2) {
    if (++retries_ > MAX_DH_RETRIES) fail("too many dh_gen_retry answers");
    retry_id_ = aux_hash(result_.auth_key);
    return client_dh_params(now);
  }
  // server_salt = substr(new_nonce, 0, 8) XOR substr(server_nonce, 0, 8)
  Bytes salt(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) salt[i] = static_cast<char>(new_nonce_[i] ^ server_nonce_[i]);
  result_.server_salt = le64(salt);
  result_.auth_key_id = wire::auth_key_id(result_.auth_key);
  new_nonce_.clear();
  tmp_key_.clear();
  tmp_iv_.clear();
  state_ = State::Done;
  return std::nullopt;
}

// ---------------------------------------------------------------- server

ServerHandshake::ServerHandshake(ServerHandshakeOptions options, wire::RandomFill random)
    : options_(std::move(options)), random_(std::move(random)) {
  if (options_.key == nullptr) throw std::invalid_argument("server handshake needs an RSA key");
  if (options_.dh_prime.empty()) options_.dh_prime = telegram_dh_prime();
}

const AuthKeyData& ServerHandshake::result() const {
  if (state_ != State::Done) throw std::logic_error("auth key not ready");
  return result_;
}

Packet ServerHandshake::message(std::string_view body, TimePoint now) {
  return wire::as_packet(unencrypted_message(ids_.next_server(now, true), body));
}

ServerHandshake::Reply ServerHandshake::on_packet(std::span<const std::uint8_t> packet, TimePoint now) {
  if (state_ == State::Dead) return {std::nullopt, TRANSPORT_NOT_FOUND};
  try {
    const PlainMessage m = parse_unencrypted(wire::as_view(packet));
    if ((m.msg_id & 3) != 0) fail("client message id not divisible by 4");
    TlReader peek(m.body);
    const std::uint32_t id = peek.peek_u32();
    if (id == ID_REQ_PQ_MULTI) return {on_req_pq(m.body, now), 0};
    if (id == ID_REQ_DH_PARAMS && state_ == State::SentDhParams && m.body == last_req_dh_) {
      return {last_dh_reply_, 0};  // a repeated request gets the same answer
    }
    if (id == ID_REQ_DH_PARAMS && state_ == State::SentResPq) return {on_req_dh(m.body, now), 0};
    if (id == ID_SET_CLIENT_DH_PARAMS && state_ == State::SentDhParams) return {on_set_client_dh(m.body, now), 0};
    fail("unexpected message in this state");
  } catch (const Error& e) {
    state_ = State::Dead;
    new_nonce_.clear();
    a_.clear();
    const auto* pe = dynamic_cast<const TransportError*>(&e);
    return {std::nullopt, pe != nullptr ? pe->code() : TRANSPORT_NOT_FOUND};
  }
}

Packet ServerHandshake::on_req_pq(std::string_view body, TimePoint now) {
  TlReader r(body);
  r.u32();
  nonce_ = Bytes(r.raw(16));
  r.expect_end();
  server_nonce_ = wire::random_bytes(random_, 16);
  // Two distinct primes of 31 bits, as Telegram's are.
  auto prime = [&] {
    Bytes raw = wire::random_bytes(random_, 4);
    std::uint64_t v = 0;
    for (char c : raw) v = v << 8 | static_cast<std::uint8_t>(c);
    v = (v & 0x3fffffffu) | 0x40000001u;
    while (!wire::is_prime_u64(v)) v += 2;
    return v;
  };
  p_ = prime();
  do {
    q_ = prime();
  } while (q_ == p_);
  if (p_ > q_) std::swap(p_, q_);
  pq_ = p_ * q_;

  TlWriter w;
  w.u32(ID_RES_PQ);
  w.raw(nonce_);
  w.raw(server_nonce_);
  w.bytes(wire::be_bytes(pq_));
  w.u32(ID_VECTOR);
  w.u32(1);
  w.i64(options_.key->public_key().fingerprint());
  state_ = State::SentResPq;
  return message(w.data(), now);
}

Packet ServerHandshake::on_req_dh(std::string_view body, TimePoint now) {
  TlReader r(body);
  r.u32();
  if (r.raw(16) != nonce_ || r.raw(16) != server_nonce_) fail("unknown handshake");
  const auto p = wire::be_value(r.bytes());
  const auto q = wire::be_value(r.bytes());
  if (!p || !q || *p != p_ || *q != q_) fail("wrong factors");
  if (r.i64() != options_.key->public_key().fingerprint()) fail("unknown key fingerprint");
  const auto padded = options_.key->rsa_pad_decrypt(r.bytes());
  r.expect_end();
  if (!padded) fail("encrypted_data is not RSA_PAD");

  TlReader in(*padded);
  const std::uint32_t id = in.u32();
  if (id != ID_P_Q_INNER_DATA_DC && id != ID_P_Q_INNER_DATA_TEMP_DC) fail("unknown inner data");
  const auto ipq = wire::be_value(in.bytes());
  const auto ip = wire::be_value(in.bytes());
  const auto iq = wire::be_value(in.bytes());
  if (!ipq || !ip || !iq || *ipq != pq_ || *ip != p_ || *iq != q_) fail("inner pq mismatch");
  if (in.raw(16) != nonce_ || in.raw(16) != server_nonce_) fail("inner nonce mismatch");
  new_nonce_ = Bytes(in.raw(32));
  const std::int32_t dc = in.i32();
  expires_in_ = id == ID_P_Q_INNER_DATA_TEMP_DC ? in.i32() : 0;
  const std::int32_t want = options_.dc_id + (options_.test_mode ? 10000 : 0);
  if (dc != want && dc != -want) throw TransportError(TRANSPORT_BAD_DC);

  tmp_key_iv(new_nonce_, server_nonce_, tmp_key_, tmp_iv_);
  Bytes g_a;
  do {
    a_ = wire::random_bytes(random_, 256);
    g_a = wire::mod_pow(options_.g, a_, options_.dh_prime, 256);
  } while (!wire::dh_value_ok(g_a, options_.dh_prime));
  g_a.erase(0, std::min(g_a.find_first_not_of('\0'), g_a.size() - 1));

  TlWriter inner;
  inner.u32(ID_SERVER_DH_INNER_DATA);
  inner.raw(nonce_);
  inner.raw(server_nonce_);
  inner.i32(static_cast<std::int32_t>(options_.g));
  inner.bytes(options_.dh_prime);
  inner.bytes(g_a);
  inner.i32(static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
  const Bytes encrypted = encrypt_with_hash(inner.data(), tmp_key_, tmp_iv_, random_);

  TlWriter w;
  w.u32(ID_SERVER_DH_PARAMS_OK);
  w.raw(nonce_);
  w.raw(server_nonce_);
  w.bytes(encrypted);
  state_ = State::SentDhParams;
  expected_retry_id_ = 0;
  last_req_dh_ = Bytes(body);
  last_dh_reply_ = message(w.data(), now);
  return last_dh_reply_;
}

Packet ServerHandshake::on_set_client_dh(std::string_view body, TimePoint now) {
  TlReader r(body);
  r.u32();
  if (r.raw(16) != nonce_ || r.raw(16) != server_nonce_) fail("unknown handshake");
  const std::string_view encrypted = r.bytes();
  r.expect_end();
  Bytes g_b;
  std::int64_t retry_id = 0;
  decrypt_with_hash(encrypted, tmp_key_, tmp_iv_, [&](TlReader& in) {
    if (in.u32() != ID_CLIENT_DH_INNER_DATA) fail("expected client_DH_inner_data");
    if (in.raw(16) != nonce_ || in.raw(16) != server_nonce_) fail("inner nonce mismatch");
    retry_id = in.i64();
    g_b = Bytes(in.bytes());
  });
  if (retry_id != expected_retry_id_) fail("wrong retry_id");
  if (!wire::dh_value_ok(g_b, options_.dh_prime)) fail("g_b out of range");
  const Bytes auth_key = wire::mod_pow(g_b, a_, options_.dh_prime, 256);
  const Bytes key_id = wire::auth_key_id(auth_key);

  const bool taken = options_.key_id_taken && options_.key_id_taken(key_id);
  TlWriter w;
  w.u32(taken ? ID_DH_GEN_RETRY : ID_DH_GEN_OK);
  w.raw(nonce_);
  w.raw(server_nonce_);
  w.raw(new_nonce_hash(new_nonce_, taken ? 2 : 1, auth_key));
  if (taken) {
    expected_retry_id_ = aux_hash(auth_key);
    return message(w.data(), now);
  }
  Bytes salt(8, '\0');
  for (std::size_t i = 0; i < 8; ++i) salt[i] = static_cast<char>(new_nonce_[i] ^ server_nonce_[i]);
  result_.auth_key = auth_key;
  result_.auth_key_id = key_id;
  result_.server_salt = le64(salt);
  result_.expires_in = expires_in_;
  new_nonce_.clear();
  a_.clear();
  tmp_key_.clear();
  tmp_iv_.clear();
  state_ = State::Done;
  return message(w.data(), now);
}

}  // namespace mtproto::auth
