#include "mtproto/session/client_session.h"

// States: one live session (session_id_, content_sent_) per object; every
// request lives in requests_ from send() until its answer, a final failure or
// forget(). Transitions:
//   send()/ping()          -> queued in queue_
//   flush()                -> sent: msg_id assigned (by_msg_id_), maybe inside a container
//   rpc_result / pong / future_salts   -> answered: event, erased
//   bad_server_salt, bad_msg 16/20/48  -> queued again (resend_sent_as)
//   bad_msg 17/32/33                   -> new_session(): everything queued again
//   bad_msg other codes                -> Failed event, erased
// Invariants: msg_ids strictly increase within a session; no message of an
// old session is sent in a new one (acks and service messages are dropped
// with it).

#include <algorithm>

#include "base/log.h"
#include "mtproto/crypto/kdf.h"
#include "mtproto/crypto/random.h"
#include "mtproto/errors.h"
#include "mtproto/session/message_crypto.h"
#include "mtproto/session/service_ids.h"
#include "mtproto/tl/wire.h"

namespace mtproto::session {
namespace {

using tl::Reader;
using tl::Writer;

// Received server msg_ids remembered for duplicate detection; anything older
// than the oldest of them is refused once the set is full.
constexpr std::size_t RECEIVED_WINDOW = 2048;
// Sent msg_ids remembered so that notifications can be matched to them.
constexpr std::size_t SENT_WINDOW = 8192;
// A container stays well below the server's packet size limit; bigger
// messages go alone.
constexpr std::size_t MAX_CONTAINER_BYTES = 512 * 1024;
// The window is lopsided around the estimated server clock: with the server at second 1000,
// messages stamped from 700 to 1030 pass.
constexpr auto MAX_PAST = std::chrono::seconds(300);
constexpr auto MAX_FUTURE = std::chrono::seconds(30);
// gzip inside gzip is legal but pointless; a deeper chain is hostile.
constexpr int MAX_PACKING_DEPTH = 3;

// Fills the string from its last digit backwards, so leading zeros stay: 26 becomes
// 000000000000001a. The unsigned copy makes the shift bring in zeros for negative ids.
std::string hex_id(std::int64_t id) {
    static const char* digits = "0123456789abcdef";
    std::string s(16, '0');
    auto u = static_cast<std::uint64_t>(id);
    for (int i = 15; i >= 0; --i, u >>= 4) s[static_cast<std::size_t>(i)] = digits[u & 15];
    return s;
}

// Shared by acks and resend requests, which are both a constructor followed by a boxed vector of
// longs. The size isn't checked here: callers keep the list within ids::MAX_IDS_PER_MESSAGE.
std::string ids_message(std::uint32_t ctor, std::span<const std::int64_t> ids) {
    Writer w;
    w.u32(ctor);
    w.u32(ids::VECTOR);
    w.u32(static_cast<std::uint32_t>(ids.size()));
    for (auto id : ids) w.i64(id);
    return w.take();
}

}  // namespace

// Keeps just the address of `random`, so the generator must outlive the session.
ClientSession::ClientSession(SessionKey key, crypto::Random& random)
    : auth_key_(std::move(key.auth_key)),
      salt_(key.server_salt),
      random_(&random),
      future_salts_(std::move(key.future_salts)) {
    init(key.time_offset);
}

// Wraps the callback in a generator the session owns. random_ is taken from own_random_, so
// own_random_ has to be declared before it in the class.
ClientSession::ClientSession(SessionKey key, wire::RandomFill random)
    : auth_key_(std::move(key.auth_key)),
      salt_(key.server_salt),
      own_random_(std::make_unique<wire::FillRandom>(std::move(random))),
      random_(own_random_.get()),
      future_salts_(std::move(key.future_salts)) {
    init(key.time_offset);
}

// Shared tail of both constructors. Without a time offset the clock counts as unknown, and
// on_packet() learns it from the first message it accepts.
void ClientSession::init(std::optional<std::chrono::seconds> time_offset) {
    if (auth_key_.size() != 256) throw std::invalid_argument("session: auth key must be 256 bytes");
    key_id_ = wire::auth_key_id_bytes(auth_key_);
    session_id_ = static_cast<std::int64_t>(random_->u64());
    if (time_offset) {
        ids_.set_offset(*time_offset);
        offset_known_ = true;
    }
    // pick_salt() lets the last matching entry win, so the list has to be in order of valid_since.
    std::sort(future_salts_.begin(), future_salts_.end(),
              [](const FutureSalt& a, const FutureSalt& b) { return a.valid_since < b.valid_since; });
}

// Empty until an offset was given at construction or learned from the server. Whole seconds, with
// any fraction cut off.
std::optional<std::chrono::seconds> ClientSession::time_offset() const {
    if (!offset_known_) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::seconds>(ids_.offset());
}

// The trailing 0 is the request's msg_id and means "not sent yet". flush() uses request id 0 for
// service messages, so the ids handed out here must not be 0. `content` decides the seq_no, `keep`
// whether the request survives drop_unkept().
RequestId ClientSession::enqueue(std::string body, bool content, bool keep) {
    const RequestId id = next_request_++;
    requests_[id] = Request{std::move(body), content, keep, 0};
    queue_.push_back(id);
    return id;
}

RequestId ClientSession::send(std::string query) {
    return enqueue(std::move(query), true);
}

RequestId ClientSession::ping(std::int64_t ping_id) {
    Writer w;
    w.u32(ids::PING);
    w.i64(ping_id);
    // A ping measures the connection it went out on; resending it later on
    // another one tells nothing.
    return enqueue(w.take(), true, false);
}

// Sent as non-content, so it takes an even seq_no and doesn't advance the content counter. Like
// ping(), it isn't kept across a resend or a new session.
RequestId ClientSession::ping_delay_disconnect(std::int64_t ping_id, std::int32_t delay) {
    Writer w;
    w.u32(ids::PING_DELAY_DISCONNECT);
    w.i64(ping_id);
    w.i32(delay);
    return enqueue(w.take(), false, false);
}

// The clamp matches the limit process() puts on the answer: 0 asks for 1 salt, 500 for 64. The
// answer produces no event; it replaces future_salts_, which shows through needs_future_salts().
RequestId ClientSession::get_future_salts(std::int32_t num) {
    Writer w;
    w.u32(ids::GET_FUTURE_SALTS);
    w.i32(std::clamp(num, 1, 64));
    return enqueue(w.take(), true);
}

// The entry in by_msg_id_ may stay behind. request_of() also looks in requests_, so a late answer
// to a forgotten request finds nothing and is ignored.
void ClientSession::forget(RequestId id) {
    requests_.erase(id);
    queue_.erase(std::remove(queue_.begin(), queue_.end(), id), queue_.end());
}

// Takes the next msg_id and seq_no, so it must be called once per message and in sending order. In
// a fresh session a content message gets 1, a service message after it 2, and the next content
// message 3.
ClientSession::Outgoing ClientSession::make_message(std::string body, bool content, TimePoint now) {
    Outgoing m{ids_.next_client(now), 0, std::move(body)};
    m.seq_no = content ? 2 * content_sent_++ + 1 : 2 * content_sent_;
    sent_order_.push_back(m.msg_id);
    sent_ids_.insert(m.msg_id);
    // Past the window the oldest id is forgotten: a bad_msg notification naming it no longer
    // counts as ours, while an rpc_result still finds a request waiting under it. If the request
    // was sent again since, its msg_id differs and the old mapping goes.
    while (sent_order_.size() > SENT_WINDOW) {
        const std::int64_t old = sent_order_.front();
        sent_order_.pop_front();
        sent_ids_.erase(old);
        auto it = by_msg_id_.find(old);
        // Keep the mapping of a request still waiting under that id.
        if (it != by_msg_id_.end()) {
            auto r = requests_.find(it->second);
            if (r == requests_.end() || r->second.msg_id != old) by_msg_id_.erase(it);
        }
        containers_.erase(old);
    }
    return m;
}

// Drains service messages, queued requests and acks, in that order, into as few packets as the
// container limits allow for that order. Returns an empty vector when nothing is pending.
std::vector<Packet> ClientSession::flush(TimePoint now) {
    struct Draft {
        std::string body;
        bool content;
        RequestId request;  // 0 for service messages
    };
    std::vector<Draft> drafts;
    for (auto& s : service_) drafts.push_back({std::move(s), false, 0});
    service_.clear();
    for (RequestId id : queue_) {
        // A request queued for resending may have been answered in the meantime; the answer erases
        // it from requests_ but leaves its id in queue_. The body is copied, not moved, because
        // the request may have to be sent again.
        auto it = requests_.find(id);
        if (it != requests_.end()) drafts.push_back({it->second.body, it->second.content, id});
    }
    queue_.clear();
    for (std::size_t at = 0; at < acks_.size(); at += ids::MAX_IDS_PER_MESSAGE) {
        const std::size_t n = std::min<std::size_t>(ids::MAX_IDS_PER_MESSAGE, acks_.size() - at);
        drafts.push_back({ids_message(ids::MSGS_ACK, std::span(acks_).subspan(at, n)), false, 0});
    }
    acks_.clear();

    // Done once before sealing, so all packets of this flush carry the same salt.
    pick_salt(now);

    std::vector<Packet> packets;
    auto seal = [&](const Outgoing& m) {
        PlainMessage p{salt_, session_id_, m.msg_id, m.seq_no, m.body};
        packets.push_back(encrypt_message(auth_key_, Direction::ClientToServer, p, *random_).packet);
    };
    // Records the new msg_id of a request. The mapping of an earlier sending stays in by_msg_id_,
    // so an answer to either sending settles the request.
    auto assign = [&](const Draft& d) {
        Outgoing m = make_message(d.body, d.content, now);
        if (d.request != 0) {
            requests_[d.request].msg_id = m.msg_id;
            by_msg_id_[m.msg_id] = d.request;
        }
        return m;
    };

    std::size_t i = 0;
    while (i < drafts.size()) {
        // Gather a group that fits one container.
        std::size_t j = i;
        std::size_t bytes = 0;
        // The first message is taken whatever its size, which also guarantees progress. The 16
        // bytes are the item header: msg_id 8, seq_no 4, length 4. Two bodies of 300 KiB come to
        // 614432 bytes, above the 524288 allowed, so each goes out alone without a container.
        while (j < drafts.size() && j - i < ids::MAX_CONTAINER_MESSAGES &&
               (j == i || bytes + drafts[j].body.size() + 16 <= MAX_CONTAINER_BYTES)) {
            bytes += drafts[j].body.size() + 16;
            ++j;
        }
        if (j - i == 1) {
            seal(assign(drafts[i]));
        } else {
            // msg_container#73f1f8dc messages:vector<message>; its msg_id is above
            // those of its messages and its seq_no even.
            Writer w;
            w.u32(ids::MSG_CONTAINER);
            w.u32(static_cast<std::uint32_t>(j - i));
            std::vector<std::int64_t> inner;
            for (std::size_t k = i; k < j; ++k) {
                const Outgoing m = assign(drafts[k]);
                inner.push_back(m.msg_id);
                w.i64(m.msg_id);
                w.i32(m.seq_no);
                w.u32(static_cast<std::uint32_t>(m.body.size()));
                w.raw(m.body);
            }
            // Made after its messages, since ids rise with each make_message() call. Two requests
            // in a fresh session get seq_no 1 and 3 and their container 4. The inner ids are kept
            // because the server may refuse the container by its own id, and resend_sent_as() then
            // has to find the requests inside.
            const Outgoing c = make_message(w.take(), false, now);
            containers_[c.msg_id] = std::move(inner);
            seal(c);
        }
        i = j;
    }
    return packets;
}

// Works in the server's seconds. With salts valid 100–300 and 200–400, the second is used at 250
// because it starts later. If none is valid yet, salt_ stays as it is.
void ClientSession::pick_salt(TimePoint now) {
    // An announced salt takes over once it is valid; expired ones are of no use.
    const auto server_now =
        std::chrono::duration_cast<std::chrono::seconds>(ids_.server_now(now).time_since_epoch()).count();
    std::erase_if(future_salts_, [&](const FutureSalt& f) { return f.valid_until <= server_now; });
    for (const auto& f : future_salts_) {
        if (f.valid_since <= server_now) salt_ = f.salt;
    }
}

// True when the announced salts run out within `margin`: with the last one ending at 5000, the
// server at 4500 and a margin of 600, 5000 < 5100 asks for more. With no salts at all `until` is
// 0, which asks as well.
bool ClientSession::needs_future_salts(TimePoint now, std::chrono::seconds margin) const {
    std::int64_t until = 0;
    for (const auto& f : future_salts_) until = std::max<std::int64_t>(until, f.valid_until);
    const auto server_now =
        std::chrono::duration_cast<std::chrono::seconds>(ids_.server_now(now).time_since_epoch());
    return until < (server_now + margin).count();
}

bool ClientSession::we_sent(std::int64_t msg_id) const {
    return sent_ids_.count(msg_id) != 0;
}

// Both lookups are needed: a mapping can outlive its request, which may have been answered, failed
// or forgotten.
std::optional<RequestId> ClientSession::request_of(std::int64_t msg_id) const {
    auto it = by_msg_id_.find(msg_id);
    if (it == by_msg_id_.end() || requests_.count(it->second) == 0) return std::nullopt;
    return it->second;
}

// Returns false for an id that must not be processed. Once the set is full, an id below its lowest
// can't be told from one already forgotten, so it is refused. Otherwise the new id goes in and the
// lowest one makes room.
bool ClientSession::remember_received(std::int64_t msg_id) {
    if (received_.count(msg_id) != 0) return false;
    if (received_.size() >= RECEIVED_WINDOW && msg_id < *received_.begin()) return false;
    received_.insert(msg_id);
    if (received_.size() > RECEIVED_WINDOW) received_.erase(received_.begin());
    return true;
}

// Returns false so that on_packet() can log and refuse in one statement. A msg_id of 0 means that
// none is known, as when decryption failed.
bool ClientSession::drop(const char* why, std::int64_t msg_id) {
    if (msg_id != 0) {
        ZK_LOG_WARN("mtproto.session: dropped a server message {}: {}", hex_id(msg_id), why);
    } else {
        ZK_LOG_WARN("mtproto.session: dropped a server packet: {}", why);
    }
    return false;
}

bool ClientSession::on_packet(std::span<const std::uint8_t> packet, TimePoint now,
                              std::vector<SessionEvent>& events) {
    const char* why = "";
    auto m =
        decrypt_message(auth_key_, crypto::auth_key_id(auth_key_), Direction::ServerToClient, packet, &why);
    if (!m) return drop(why);
    if (m->session_id != session_id_) return drop("another session_id", m->msg_id);
    if ((m->msg_id & 1) == 0) return drop("even msg_id from the server", m->msg_id);

    // Notifications about our own messages are honoured outside the time
    // window: they are how a wrong clock gets corrected.
    auto about_ours = [&](std::string_view body) {
        if (body.size() < 12) return false;
        Reader peek(body);
        const std::uint32_t ctor = peek.u32();
        return (ctor == ids::BAD_MSG_NOTIFICATION || ctor == ids::BAD_SERVER_SALT) && we_sent(peek.i64());
    };
    auto in_window = [&](std::int64_t id) {
        if (!clock_sure_) return true;
        const TimePoint t = msg_id_time(id);
        const TimePoint server_now = ids_.server_now(now);
        return t <= server_now + MAX_FUTURE && t >= server_now - MAX_PAST;
    };
    const bool timely = in_window(m->msg_id);
    const bool container = m->body.size() >= 4 && Reader(m->body).peek_u32() == ids::MSG_CONTAINER;
    if (!timely && !container && !about_ours(m->body))
        return drop("msg_id outside the time window", m->msg_id);
    if (!remember_received(m->msg_id)) {
        // A repeat of something already taken does no harm.
        drop("duplicate or too old msg_id", m->msg_id);
        return true;
    }
    if (!clock_sure_) sync_clock(m->msg_id, now, "first valid packet on the connection");

    try {
        if (container) {
            // Accepted or refused as a whole: parse every item before acting.
            Reader r(m->body);
            r.u32();
            const std::uint32_t count = r.u32();
            if (count > ids::MAX_CONTAINER_MESSAGES) return drop("container too large", m->msg_id);
            struct Item {
                std::int64_t msg_id;
                std::int32_t seq_no;
                std::string_view body;
            };
            std::vector<Item> items;
            for (std::uint32_t k = 0; k < count; ++k) {
                Item it{r.i64(), r.i32(), {}};
                const std::uint32_t len = r.u32();
                if (len % 4 != 0) return drop("container item of a bad length", m->msg_id);
                it.body = r.raw(len);
                if ((it.msg_id & 1) == 0 || it.msg_id >= m->msg_id)
                    return drop("bad msg_id inside a container", m->msg_id);
                if (it.body.size() >= 4 && Reader(it.body).peek_u32() == ids::MSG_CONTAINER)
                    return drop("container inside a container", m->msg_id);
                items.push_back(it);
            }
            r.expect_end();
            for (const auto& it : items) {
                if (!((timely && in_window(it.msg_id)) || about_ours(it.body))) {
                    drop("message outside the time window", it.msg_id);
                    continue;
                }
                if (!remember_received(it.msg_id)) {
                    drop("duplicate message inside a container", it.msg_id);
                    continue;
                }
                if ((it.seq_no & 1) != 0) acks_.push_back(it.msg_id);
                process(it.msg_id, it.body, now, events);
            }
            return true;
        }
        if ((m->seq_no & 1) != 0) acks_.push_back(m->msg_id);
        process(m->msg_id, m->body, now, events);
    } catch (const DecodeError& e) {
        return drop(e.what(), m->msg_id);
    }
    return true;
}

void ClientSession::process(std::int64_t msg_id, std::string_view body, TimePoint now,
                            std::vector<SessionEvent>& events) {
    int depth = 0;
    std::string unpacked;
    Reader r(body);
    std::uint32_t ctor = r.peek_u32();
    while (ctor == ids::GZIP_PACKED) {
        if (++depth > MAX_PACKING_DEPTH) throw DecodeError("gzip_packed nested too deep");
        r.u32();
        unpacked = gunzip(r.bytes_view());
        body = unpacked;
        r = Reader(body);
        ctor = r.peek_u32();
    }

    switch (ctor) {
        case ids::MSG_CONTAINER:
            // Only a gzip_packed item can get here: containers never nest.
            throw DecodeError("container inside a container");
        case ids::RPC_RESULT:
            return on_rpc_result(body, events);
        case ids::BAD_SERVER_SALT:
        case ids::BAD_MSG_NOTIFICATION:
            return on_bad_msg(msg_id, body, now, events);
        case ids::NEW_SESSION_CREATED: {
            // new_session_created#9ec20908 first_msg_id:long unique_id:long server_salt:long
            r.u32();
            const std::int64_t first_msg_id = r.i64();
            r.i64();
            salt_ = r.i64();
            // Requests sent before first_msg_id may never reach the new session.
            for (auto& [id, req] : requests_) {
                if (req.msg_id != 0 && req.msg_id < first_msg_id &&
                    std::find(queue_.begin(), queue_.end(), id) == queue_.end()) {
                    queue_.push_back(id);
                }
            }
            SessionEvent e;
            e.kind = SessionEvent::Kind::NewSession;
            events.push_back(std::move(e));
            return;
        }
        case ids::PONG: {
            // pong#347773c5 msg_id:long ping_id:long
            r.u32();
            const std::int64_t ping_msg = r.i64();
            const std::int64_t ping_id = r.i64();
            if (auto req = request_of(ping_msg)) {
                SessionEvent e;
                e.kind = SessionEvent::Kind::Pong;
                e.request = *req;
                e.ping_id = ping_id;
                requests_.erase(*req);
                events.push_back(std::move(e));
            }
            return;
        }
        case ids::FUTURE_SALTS: {
            // future_salts#ae500895 req_msg_id:long now:int salts:vector<future_salt>
            // future_salt#0949d9dc valid_since:int valid_until:int salt:long (bare)
            r.u32();
            const std::int64_t req_msg_id = r.i64();
            r.i32();
            const std::uint32_t count = r.u32();
            if (count > 64) throw DecodeError("too many future salts");
            std::vector<FutureSalt> salts;
            for (std::uint32_t k = 0; k < count; ++k) {
                FutureSalt f;
                f.valid_since = r.i32();
                f.valid_until = r.i32();
                f.salt = r.i64();
                salts.push_back(f);
            }
            auto req = request_of(req_msg_id);
            if (!req) {
                drop("future_salts for no request of ours", msg_id);
                return;
            }
            requests_.erase(*req);
            std::sort(salts.begin(), salts.end(),
                      [](const FutureSalt& a, const FutureSalt& b) { return a.valid_since < b.valid_since; });
            future_salts_ = std::move(salts);
            return;
        }
        case ids::MSGS_STATE_REQ: {
            // msgs_state_req#da69fb52 msg_ids:Vector<long> → msgs_state_info#04deb57d req_msg_id:long
            // info:string
            r.u32();
            if (r.u32() != ids::VECTOR) throw DecodeError("msgs_state_req without a vector");
            const std::uint32_t count = r.u32();
            if (count > ids::MAX_IDS_PER_MESSAGE) throw DecodeError("msgs_state_req too long");
            std::string info;
            for (std::uint32_t k = 0; k < count; ++k) info.push_back(received_.count(r.i64()) != 0 ? 4 : 1);
            Writer w;
            w.u32(ids::MSGS_STATE_INFO);
            w.i64(msg_id);
            w.bytes(info);
            service_.push_back(w.take());
            return;
        }
        case ids::MSG_DETAILED_INFO:
        case ids::MSG_NEW_DETAILED_INFO: {
            // msg_detailed_info#276d3ec6 msg_id:long answer_msg_id:long bytes:int status:int
            // msg_new_detailed_info#809db6df answer_msg_id:long bytes:int status:int
            r.u32();
            if (ctor == ids::MSG_DETAILED_INFO) r.i64();
            const std::int64_t answer = r.i64();
            if (received_.count(answer) != 0) {
                acks_.push_back(answer);
            } else {
                const std::int64_t one[] = {answer};
                service_.push_back(ids_message(ids::MSG_RESEND_REQ, one));
            }
            return;
        }
        case ids::MSGS_ACK:
        case ids::MSGS_STATE_INFO:  // we never ask; an unasked one tells nothing
        case ids::MSGS_ALL_INFO:
        case ids::MSG_RESEND_REQ:
        case ids::DESTROY_SESSION_OK:
        case ids::DESTROY_SESSION_NONE:
        case ids::RPC_ANSWER_UNKNOWN:
        case ids::RPC_ANSWER_DROPPED_RUNNING:
        case ids::RPC_ANSWER_DROPPED:
        case ids::HTTP_WAIT:
            return;
        default: {
            SessionEvent e;
            e.kind = SessionEvent::Kind::Update;
            e.body = std::string(body);
            events.push_back(std::move(e));
            return;
        }
    }
}

// Looks up the request before unpacking, so an answer nobody waits for costs no decompression. The
// event carries the unpacked result, so callers never see an outer gzip_packed.
void ClientSession::on_rpc_result(std::string_view body, std::vector<SessionEvent>& events) {
    // rpc_result#f35c6d01 req_msg_id:long result:Object
    Reader r(body);
    r.u32();
    const std::int64_t req_msg_id = r.i64();
    std::string_view result = r.raw(r.remaining());
    if (result.size() < 4) throw DecodeError("empty rpc_result");
    auto req = request_of(req_msg_id);
    if (!req) return;  // forgotten, or answered already; acknowledged all the same
    std::string unpacked;
    int depth = 0;
    while (Reader(result).peek_u32() == ids::GZIP_PACKED) {
        if (++depth > MAX_PACKING_DEPTH) throw DecodeError("gzip_packed nested too deep");
        Reader g(result);
        g.u32();
        unpacked = gunzip(g.bytes_view());
        result = unpacked;
    }
    SessionEvent e;
    e.request = *req;
    Reader rr(result);
    if (rr.peek_u32() == ids::RPC_ERROR) {
        // rpc_error#2144ca19 error_code:int error_message:string
        rr.u32();
        e.kind = SessionEvent::Kind::RpcError;
        e.code = rr.i32();
        e.message = std::string(rr.bytes_view());
    } else {
        e.kind = SessionEvent::Kind::Result;
        e.body = std::string(result);
    }
    // Erased once the answer has been read in full: a DecodeError above leaves the request
    // waiting.
    requests_.erase(*req);
    events.push_back(std::move(e));
}

// Queues again what went out under this id. For a container that means each request inside; acks
// and service messages have no request and are not repeated. The id isn't reused, as flush()
// assigns a new one.
void ClientSession::resend_sent_as(std::int64_t msg_id) {
    auto c = containers_.find(msg_id);
    if (c != containers_.end()) {
        const auto inner = c->second;
        for (auto id : inner) resend_sent_as(id);
        return;
    }
    auto req = request_of(msg_id);
    if (req && std::find(queue_.begin(), queue_.end(), *req) == queue_.end()) queue_.push_back(*req);
}

void ClientSession::on_bad_msg(std::int64_t own_msg_id, std::string_view body, TimePoint now,
                               std::vector<SessionEvent>& events) {
    // bad_msg_notification#a7eff811 bad_msg_id:long bad_msg_seqno:int error_code:int
    // bad_server_salt#edab447b bad_msg_id:long bad_msg_seqno:int error_code:int new_server_salt:long
    Reader r(body);
    const std::uint32_t ctor = r.u32();
    const std::int64_t bad_msg_id = r.i64();
    r.i32();
    const std::int32_t code = r.i32();
    if (!we_sent(bad_msg_id)) {
        drop("notification about a message we did not send", own_msg_id);
        return;
    }
    if (ctor == ids::BAD_SERVER_SALT) {
        salt_ = r.i64();
        future_salts_.clear();
        return resend_sent_as(bad_msg_id);
    }
    switch (code) {
        case 16:
        case 17: {
            // The server's own msg_id carries its clock.
            sync_clock(own_msg_id, now, code == 16 ? "msg_id too low (16)" : "msg_id too high (17)");
            if (code == 17) {
                // Ids already issued are too high; only a new session may go lower.
                new_session();
            } else {
                resend_sent_as(bad_msg_id);
            }
            return;
        }
        case 20:
        case 48:
            return resend_sent_as(bad_msg_id);
        case 32:
        case 33:
            return new_session();
        default:
            break;
    }
    ZK_LOG_WARN("mtproto.session: the server refused message {} with code {}", hex_id(bad_msg_id), code);
    std::vector<std::int64_t> refused{bad_msg_id};
    if (auto c = containers_.find(bad_msg_id); c != containers_.end()) refused = c->second;
    for (auto id : refused) {
        if (auto req = request_of(id)) {
            SessionEvent e;
            e.kind = SessionEvent::Kind::Failed;
            e.request = *req;
            e.code = code;
            e.message = "message refused by the server, bad_msg_notification " + std::to_string(code);
            requests_.erase(*req);
            events.push_back(std::move(e));
        }
    }
}

// Removes pings and other requests not marked `keep`, without an event for them. The queue is
// cleaned first because the erase below invalidates `it`, whose key it needs.
void ClientSession::drop_unkept() {
    for (auto it = requests_.begin(); it != requests_.end();) {
        if (it->second.keep) {
            ++it;
        } else {
            queue_.erase(std::remove(queue_.begin(), queue_.end(), it->first), queue_.end());
            it = requests_.erase(it);
        }
    }
}

// Stays in the same session: ids already sent remain known, so an answer to the earlier sending
// still settles a request that is queued again here.
void ClientSession::resend_unanswered() {
    drop_unkept();
    for (const auto& [id, req] : requests_) {
        if (std::find(queue_.begin(), queue_.end(), id) == queue_.end()) queue_.push_back(id);
    }
}

void ClientSession::sync_clock(std::int64_t server_msg_id, TimePoint now, const char* why) {
    const auto learnt = std::chrono::duration_cast<std::chrono::seconds>(msg_id_time(server_msg_id) - now);
    const auto before = std::chrono::duration_cast<std::chrono::seconds>(ids_.offset());
    // A change of a second or two is the network's jitter; more is worth a line.
    if (offset_known_ && std::chrono::abs(learnt - before) > std::chrono::seconds(5)) {
        ZK_LOG_INFO("mtproto.session: clock offset {} s -> {} s ({})", before.count(), learnt.count(), why);
    }
    ids_.set_offset(learnt);
    offset_known_ = true;
    clock_sure_ = true;
}

void ClientSession::connection_changed() {
    clock_sure_ = false;
    resend_unanswered();
}

// Starts over under the same auth key, so salt_ and future_salts_ are left alone. Kept requests go
// back in the queue with no event; the caller has to flush() to send them.
void ClientSession::new_session() {
    session_id_ = static_cast<std::int64_t>(random_->u64());
    content_sent_ = 0;
    // Saved first because the fresh generator starts without it. Replacing the generator is what
    // lets ids go lower than those already issued, as code 17 requires.
    const auto offset = ids_.offset();
    ids_ = MsgIdGenerator();
    ids_.set_offset(offset);
    received_.clear();
    by_msg_id_.clear();
    containers_.clear();
    sent_order_.clear();
    sent_ids_.clear();
    acks_.clear();
    service_.clear();
    // Emptied before the loop below, which can then queue each kept request exactly once without
    // searching.
    queue_.clear();
    drop_unkept();
    for (auto& [id, req] : requests_) {
        // Marks the request as unsent, so a new_session_created arriving before the next flush
        // doesn't consider it for resending.
        req.msg_id = 0;
        queue_.push_back(id);
    }
}

}  // namespace mtproto::session
