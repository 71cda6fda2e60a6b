#include "mtproto/session/server_session.h"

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

constexpr std::size_t SEEN_WINDOW = 4096;
constexpr auto MAX_PAST = std::chrono::seconds(300);
constexpr auto MAX_FUTURE = std::chrono::seconds(30);
// A salt serves half an hour; the one it replaces stays good as long again.
constexpr std::int64_t SALT_PERIOD_SECONDS = 1800;
constexpr std::int64_t SALT_GRACE_SECONDS = 1800;
// Sessions kept per key, and queries waiting for their answer; beyond these
// the oldest are forgotten.
constexpr std::size_t MAX_SESSIONS = 64;
constexpr std::size_t MAX_WAITING_QUERIES = 4096;

std::int64_t unix_seconds(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Client messages that must not be content-related.
bool never_content(std::uint32_t ctor) {
    return ctor == ids::MSG_CONTAINER;
}
// Service messages a client may send either way. msgs_ack belongs here:
// widely used clients send it with an odd seq_no and Telegram serves them.
bool either(std::uint32_t ctor) {
    // A constructor that is neither listed here nor a container must come with an odd seq_no, or
    // handle() answers with code 35.
    switch (ctor) {
        case ids::MSGS_ACK:
        case ids::PING:
        case ids::PING_DELAY_DISCONNECT:
        case ids::GET_FUTURE_SALTS:
        case ids::MSGS_STATE_REQ:
        case ids::MSGS_STATE_INFO:
        case ids::MSG_RESEND_REQ:
        case ids::RPC_DROP_ANSWER:
        case ids::DESTROY_SESSION:
        case ids::HTTP_WAIT:
        case ids::GZIP_PACKED:
            return true;
        default:
            return false;
    }
}

}  // namespace

struct ServerSession::Session {
    struct Out {
        std::string body;
        bool content;
        bool answer;
    };
    std::int64_t id = 0;
    std::int32_t content_sent = 0;
    MsgIdGenerator ids;
    std::set<std::int64_t> seen;
    std::deque<Out> out;
    std::uint64_t last_use = 0;
};

ServerSession::ServerSession(std::string auth_key, std::int64_t salt, crypto::Random& random)
    : auth_key_(std::move(auth_key)),
      key_id_(wire::auth_key_id_bytes(auth_key_)),
      random_(&random),
      salt_(salt) {}

ServerSession::ServerSession(std::string auth_key, std::int64_t salt, wire::RandomFill random)
    : auth_key_(std::move(auth_key)),
      key_id_(wire::auth_key_id_bytes(auth_key_)),
      own_random_(std::make_unique<wire::FillRandom>(std::move(random))),
      random_(own_random_.get()),
      salt_(salt) {}

ServerSession::~ServerSession() = default;

void ServerSession::set_salt(std::int64_t salt) {
    salt_ = salt;
    previous_until_ = 0;
}

std::int64_t ServerSession::announced_salt(std::int64_t valid_since) {
    for (const auto& a : announced_) {
        if (a.valid_since == valid_since) return a.salt;
    }
    const auto salt = static_cast<std::int64_t>(random_->u64());
    announced_.push_back({valid_since, valid_since + SALT_PERIOD_SECONDS, salt});
    return salt;
}

void ServerSession::advance_salt(std::int64_t secs) {
    if (salt_until_ == 0) {
        // The key's first packet: the handshake's salt gives way to one of
        // the server's own, which new_session_created announces, and stays
        // good for the grace.
        previous_salt_ = salt_;
        previous_until_ = secs + SALT_GRACE_SECONDS;
        salt_ = static_cast<std::int64_t>(random_->u64());
        salt_until_ = secs + SALT_PERIOD_SECONDS;
        return;
    }
    if (secs < salt_until_) return;
    previous_salt_ = salt_;
    previous_until_ = salt_until_ + SALT_GRACE_SECONDS;
    const std::int64_t since = salt_until_ + (secs - salt_until_) / SALT_PERIOD_SECONDS * SALT_PERIOD_SECONDS;
    salt_ = announced_salt(since);
    salt_until_ = since + SALT_PERIOD_SECONDS;
    std::erase_if(announced_, [&](const Announced& a) { return a.valid_until + SALT_GRACE_SECONDS <= secs; });
}

bool ServerSession::salt_good(std::int64_t salt, std::int64_t secs) const {
    if (salt == salt_) return true;
    if (salt == previous_salt_ && secs < previous_until_) return true;
    // Announced salts are honoured in their time, as Telegram does, and for
    // the grace after it.
    return std::any_of(announced_.begin(), announced_.end(), [&](const Announced& a) {
        return a.salt == salt && a.valid_since <= secs && secs < a.valid_until + SALT_GRACE_SECONDS;
    });
}

ServerSession::Session* ServerSession::find(std::int64_t session_id) {
    auto it = sessions_.find(session_id);
    return it == sessions_.end() ? nullptr : it->second.get();
}

ServerSession::Session& ServerSession::session_for(std::int64_t session_id, std::int64_t first_msg_id) {
    Session* s = find(session_id);
    if (!s) {
        if (sessions_.size() >= MAX_SESSIONS) {
            auto oldest = std::min_element(
                sessions_.begin(), sessions_.end(),
                [](const auto& a, const auto& b) { return a.second->last_use < b.second->last_use; });
            sessions_.erase(oldest);
        }
        auto fresh = std::make_unique<Session>();
        fresh->id = session_id;
        s = fresh.get();
        sessions_[session_id] = std::move(fresh);
        // new_session_created#9ec20908 first_msg_id:long unique_id:long server_salt:long
        Writer w;
        w.u32(ids::NEW_SESSION_CREATED);
        w.i64(first_msg_id);
        w.i64(static_cast<std::int64_t>(random_->u64()));
        w.i64(salt_);
        s->out.push_back({w.take(), true, false});
    }
    s->last_use = ++use_counter_;
    return *s;
}

void ServerSession::forget_session() {
    if (latest_) sessions_.erase(*latest_);
    latest_.reset();
}

std::optional<std::chrono::seconds> ServerSession::take_disconnect_delay() {
    auto d = disconnect_delay_;
    disconnect_delay_.reset();
    return d;
}

void ServerSession::bad_msg(Session& s, std::int64_t msg_id, std::int32_t seq_no, std::int32_t code) {
    Writer w;
    w.u32(ids::BAD_MSG_NOTIFICATION);
    w.i64(msg_id);
    w.i32(seq_no);
    w.i32(code);
    s.out.push_back({w.take(), false, true});
}

bool ServerSession::on_packet(std::span<const std::uint8_t> packet, TimePoint now,
                              std::vector<ServerQuery>& queries) {
    const char* why = "";
    auto m =
        decrypt_message(auth_key_, crypto::auth_key_id(auth_key_), Direction::ClientToServer, packet, &why);
    if (!m) {
        ZK_LOG_DEBUG("mtproto.session: refused a client packet: {}", why);
        return false;
    }
    const std::int64_t secs = unix_seconds(now);
    advance_salt(secs);
    Session& s = session_for(m->session_id, m->msg_id);
    latest_ = m->session_id;
    if ((m->msg_id & 3) != 0) {
        bad_msg(s, m->msg_id, m->seq_no, 18);
        return true;
    }
    const TimePoint t = msg_id_time(m->msg_id);
    if (t < now - MAX_PAST) {
        bad_msg(s, m->msg_id, m->seq_no, 16);
        return true;
    }
    if (t > now + MAX_FUTURE) {
        bad_msg(s, m->msg_id, m->seq_no, 17);
        return true;
    }
    if (!salt_good(m->salt, secs)) {
        ++salt_bounces_;
        // bad_server_salt#edab447b bad_msg_id:long bad_msg_seqno:int error_code:int new_server_salt:long
        Writer w;
        w.u32(ids::BAD_SERVER_SALT);
        w.i64(m->msg_id);
        w.i32(m->seq_no);
        w.i32(48);
        w.i64(salt_);
        s.out.push_back({w.take(), false, true});
        return true;
    }
    try {
        handle(s, m->msg_id, m->seq_no, m->body, now, queries, false);
    } catch (const DecodeError&) {
        bad_msg(s, m->msg_id, m->seq_no, 64);
    }
    return true;
}

void ServerSession::handle(Session& s, std::int64_t msg_id, std::int32_t seq_no, std::string_view body,
                           TimePoint now, std::vector<ServerQuery>& queries, bool inner) {
    if (s.seen.count(msg_id) != 0) return;  // a duplicate is ignored
    if ((msg_id & 3) != 0) return bad_msg(s, msg_id, seq_no, 18);
    s.seen.insert(msg_id);
    if (s.seen.size() > SEEN_WINDOW) s.seen.erase(s.seen.begin());

    Reader r(body);
    const std::uint32_t ctor = r.peek_u32();
    const bool content = (seq_no & 1) != 0;
    if (never_content(ctor) && content) return bad_msg(s, msg_id, seq_no, 34);
    if (!never_content(ctor) && !either(ctor) && !content) return bad_msg(s, msg_id, seq_no, 35);

    switch (ctor) {
        case ids::MSG_CONTAINER: {
            if (inner) return bad_msg(s, msg_id, seq_no, 64);
            r.u32();
            const std::uint32_t count = r.u32();
            if (count > ids::MAX_CONTAINER_MESSAGES) return bad_msg(s, msg_id, seq_no, 64);
            struct Item {
                std::int64_t id;
                std::int32_t seq;
                std::string_view body;
            };
            std::vector<Item> items;
            for (std::uint32_t k = 0; k < count; ++k) {
                Item it{r.i64(), r.i32(), {}};
                it.body = r.raw(r.u32());
                if (it.id >= msg_id) return bad_msg(s, msg_id, seq_no, 64);
                items.push_back(it);
            }
            r.expect_end();
            for (const auto& it : items) handle(s, it.id, it.seq, it.body, now, queries, true);
            return;
        }
        case ids::GZIP_PACKED: {
            r.u32();
            const std::string unpacked = gunzip(r.bytes_view());
            if (Reader(unpacked).peek_u32() == ids::GZIP_PACKED ||
                Reader(unpacked).peek_u32() == ids::MSG_CONTAINER) {
                return bad_msg(s, msg_id, seq_no, 64);
            }
            s.seen.erase(msg_id);
            return handle(s, msg_id, seq_no | 1, unpacked, now, queries, true);
        }
        case ids::MSGS_ACK: {
            r.u32();
            if (r.u32() != ids::VECTOR) return bad_msg(s, msg_id, seq_no, 64);
            const std::uint32_t count = r.u32();
            if (count > ids::MAX_IDS_PER_MESSAGE) return bad_msg(s, msg_id, seq_no, 64);
            for (std::uint32_t k = 0; k < count; ++k) acked_.insert(r.i64());
            return;
        }
        case ids::PING:
        case ids::PING_DELAY_DISCONNECT: {
            // pong#347773c5 msg_id:long ping_id:long
            r.u32();
            const std::int64_t ping_id = r.i64();
            if (ctor == ids::PING_DELAY_DISCONNECT) disconnect_delay_ = std::chrono::seconds(r.i32());
            Writer w;
            w.u32(ids::PONG);
            w.i64(msg_id);
            w.i64(ping_id);
            s.out.push_back({w.take(), false, true});
            return;
        }
        case ids::GET_FUTURE_SALTS: {
            r.u32();
            const std::int32_t num = std::clamp(r.i32(), 1, 64);
            Writer w;
            w.u32(ids::FUTURE_SALTS);
            w.i64(msg_id);
            w.i32(static_cast<std::int32_t>(unix_seconds(now)));
            w.u32(static_cast<std::uint32_t>(num));
            // The current salt's period first, then the ones that follow it;
            // asked again, the same salts come back.
            for (std::int32_t k = 0; k < num; ++k) {
                const std::int64_t since = salt_until_ + (k - 1) * SALT_PERIOD_SECONDS;
                w.i32(static_cast<std::int32_t>(since));
                w.i32(static_cast<std::int32_t>(since + SALT_PERIOD_SECONDS));
                w.i64(k == 0 ? salt_ : announced_salt(since));
            }
            s.out.push_back({w.take(), false, true});
            return;
        }
        case ids::MSGS_STATE_REQ: {
            // msgs_state_req#da69fb52 msg_ids:Vector<long> → msgs_state_info#04deb57d req_msg_id:long
            // info:string, one byte per id: 1 unknown, 2 not received, 3 not received (too high),
            // 4 received.
            r.u32();
            if (r.u32() != ids::VECTOR) return bad_msg(s, msg_id, seq_no, 64);
            const std::uint32_t count = r.u32();
            if (count > ids::MAX_IDS_PER_MESSAGE) return bad_msg(s, msg_id, seq_no, 64);
            std::string info;
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::int64_t id = r.i64();
                const TimePoint t = msg_id_time(id);
                char state = 2;
                if (s.seen.count(id) != 0) {
                    state = 4;
                } else if (t > now + MAX_FUTURE) {
                    state = 3;
                } else if (t < now - MAX_PAST || (s.seen.size() >= SEEN_WINDOW && id < *s.seen.begin())) {
                    state = 1;
                }
                info.push_back(state);
            }
            Writer w;
            w.u32(ids::MSGS_STATE_INFO);
            w.i64(msg_id);
            w.bytes(info);
            s.out.push_back({w.take(), false, true});
            return;
        }
        case ids::DESTROY_SESSION: {
            // destroy_session#e7512126 session_id:long: another session of this key.
            r.u32();
            const std::int64_t other = r.i64();
            const bool known = other != s.id && sessions_.erase(other) != 0;
            Writer w;
            w.u32(ids::RPC_RESULT);
            w.i64(msg_id);
            w.u32(known ? ids::DESTROY_SESSION_OK : ids::DESTROY_SESSION_NONE);
            w.i64(other);
            s.out.push_back({w.take(), true, true});
            return;
        }
        case ids::RPC_DROP_ANSWER: {
            Writer w;
            w.u32(ids::RPC_RESULT);
            w.i64(msg_id);
            w.u32(ids::RPC_ANSWER_UNKNOWN);
            s.out.push_back({w.take(), true, true});
            return;
        }
        case ids::MSGS_STATE_INFO:
        case ids::MSG_RESEND_REQ:
        case ids::HTTP_WAIT:
            return;
        default:
            query_session_[msg_id] = s.id;
            if (query_session_.size() > MAX_WAITING_QUERIES) query_session_.erase(query_session_.begin());
            queries.push_back({msg_id, std::string(body), s.id});
            return;
    }
}

void ServerSession::reply(std::int64_t req_msg_id, std::string result, bool pack) {
    std::optional<std::int64_t> to = latest_;
    if (auto it = query_session_.find(req_msg_id); it != query_session_.end()) {
        to = it->second;
        query_session_.erase(it);
    }
    Session* s = to ? find(*to) : nullptr;
    if (!s) return;  // the session is gone, and its answer with it
    Writer w;
    w.u32(ids::RPC_RESULT);
    w.i64(req_msg_id);
    if (pack) {
        w.u32(ids::GZIP_PACKED);
        w.bytes(gzip(result));
    } else {
        w.raw(result);
    }
    s->out.push_back({w.take(), true, true});
}

void ServerSession::reply_error(std::int64_t req_msg_id, std::int32_t code, const std::string& message) {
    Writer e;
    e.u32(ids::RPC_ERROR);
    e.i32(code);
    e.bytes(message);
    // An error travels inside an rpc_result like any other answer, and is not gzipped.
    reply(req_msg_id, e.take());
}

void ServerSession::push(std::string body) {
    if (latest_) push(*latest_, std::move(body));
}

void ServerSession::push(std::int64_t session_id, std::string body) {
    if (Session* s = find(session_id)) s->out.push_back({std::move(body), true, false});
}

std::vector<Packet> ServerSession::flush(TimePoint now) {
    if (!latest_) return {};
    return flush(now, *latest_);
}

std::vector<Packet> ServerSession::flush(TimePoint now, std::int64_t session_id) {
    std::vector<Packet> packets;
    Session* s = find(session_id);
    if (!s || s->out.empty()) return packets;
    struct Msg {
        std::int64_t id;
        std::int32_t seq;
        std::string body;
    };
    std::vector<Msg> msgs;
    for (auto& o : s->out) {
        const std::int64_t id = s->ids.next_server(now, o.answer);
        const std::int32_t seq = o.content ? 2 * s->content_sent++ + 1 : 2 * s->content_sent;
        msgs.push_back({id, seq, std::move(o.body)});
    }
    s->out.clear();
    auto seal = [&](std::int64_t id, std::int32_t seq, std::string body) {
        PlainMessage p{salt_, session_id, id, seq, std::move(body)};
        packets.push_back(encrypt_message(auth_key_, Direction::ServerToClient, p, *random_).packet);
    };
    if (msgs.size() == 1) {
        seal(msgs[0].id, msgs[0].seq, std::move(msgs[0].body));
        return packets;
    }
    for (std::size_t i = 0; i < msgs.size(); i += ids::MAX_CONTAINER_MESSAGES) {
        const std::size_t end = std::min<std::size_t>(msgs.size(), i + ids::MAX_CONTAINER_MESSAGES);
        Writer w;
        w.u32(ids::MSG_CONTAINER);
        w.u32(static_cast<std::uint32_t>(end - i));
        for (std::size_t k = i; k < end; ++k) {
            w.i64(msgs[k].id);
            w.i32(msgs[k].seq);
            w.u32(static_cast<std::uint32_t>(msgs[k].body.size()));
            w.raw(msgs[k].body);
        }
        seal(s->ids.next_server(now, false), 2 * s->content_sent, w.take());
    }
    return packets;
}

}  // namespace mtproto::session
