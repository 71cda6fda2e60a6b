/*
 * Runs the server end of a session over one auth key, without doing any I/O. on_packet() decrypts
 * a packet, starts a session when the session_id changes, checks msg_id, time and salt, and lets
 * handle() unwrap containers and gzip, answer service messages and pass other bodies out as
 * queries. The caller answers those with reply() or reply_error() and sends unasked messages with
 * push(). Output waits in out_ until flush() numbers and encrypts it, so flush() is needed after
 * on_packet() even when no query came out.
 */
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
// on_packet() holds only the packet's outer msg_id to this window; messages inside a container may
// be older ones sent again and are not measured.
constexpr auto MAX_PAST = std::chrono::seconds(300);
constexpr auto MAX_FUTURE = std::chrono::seconds(30);
// Future salts handed out by get_future_salts: one per half hour.
constexpr std::int32_t SALT_PERIOD_SECONDS = 1800;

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

// key_id_ is computed from the member because the parameter has already been moved from, so
// auth_key_ must be declared before key_id_. Only a pointer to `random` is kept, so it must
// outlive the session.
ServerSession::ServerSession(std::string auth_key, std::int64_t salt, crypto::Random& random)
    : auth_key_(std::move(auth_key)),
      key_id_(wire::auth_key_id_bytes(auth_key_)),
      salt_(salt),
      random_(&random) {}

ServerSession::ServerSession(std::string auth_key, std::int64_t salt, wire::RandomFill random)
    : auth_key_(std::move(auth_key)),
      key_id_(wire::auth_key_id_bytes(auth_key_)),
      salt_(salt),
      own_random_(std::make_unique<wire::FillRandom>(std::move(random))),
      random_(own_random_.get()) {}

// Takes effect at once, even for messages already queued, because flush() reads salt_ when it
// encrypts. A client still using the old salt is sent the new one in bad_server_salt.
void ServerSession::set_salt(std::int64_t salt) {
    salt_ = salt;
}

void ServerSession::bad_msg(std::int64_t msg_id, std::int32_t seq_no, std::int32_t code) {
    Writer w;
    w.u32(ids::BAD_MSG_NOTIFICATION);
    w.i64(msg_id);
    w.i32(seq_no);
    w.i32(code);
    // The flags are content-related, then answer: a notification gets an even seq_no and a msg_id
    // ≡ 1 mod 4.
    out_.push_back({w.take(), false, true});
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
    // Queued output, seen ids and the content count belong to one session, so a new session_id
    // discards them, along with anything pushed before the first packet. ids_ is left alone, so
    // msg_ids keep increasing. This comes before the checks below, so even a message they refuse
    // starts the session, and its notice precedes the refusal in the queue.
    if (!session_id_ || *session_id_ != m->session_id) {
        session_id_ = m->session_id;
        content_sent_ = 0;
        seen_.clear();
        out_.clear();
        // new_session_created#9ec20908 first_msg_id:long unique_id:long server_salt:long
        Writer w;
        w.u32(ids::NEW_SESSION_CREATED);
        w.i64(m->msg_id);
        w.i64(static_cast<std::int64_t>(random_->u64()));
        w.i64(salt_);
        out_.push_back({w.take(), true, false});
    }
    if ((m->msg_id & 3) != 0) {
        bad_msg(m->msg_id, m->seq_no, 18);
        return true;
    }
    const TimePoint t = msg_id_time(m->msg_id);
    // With now at 1000 s, msg_ids from 700 s to 1030 s pass, both ends included.
    if (t < now - MAX_PAST) {
        bad_msg(m->msg_id, m->seq_no, 16);
        return true;
    }
    if (t > now + MAX_FUTURE) {
        bad_msg(m->msg_id, m->seq_no, 17);
        return true;
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const bool announced = std::any_of(announced_.begin(), announced_.end(), [&](const Announced& a) {
        return a.salt == m->salt && a.valid_since <= secs && secs < a.valid_until;
    });
    // The message is neither handled nor marked as seen; the client is expected to send it again
    // under the salt given here.
    if (m->salt != salt_ && !announced) {
        ++salt_bounces_;
        // bad_server_salt#edab447b bad_msg_id:long bad_msg_seqno:int error_code:int new_server_salt:long
        Writer w;
        w.u32(ids::BAD_SERVER_SALT);
        w.i64(m->msg_id);
        w.i32(m->seq_no);
        w.i32(48);
        w.i64(salt_);
        out_.push_back({w.take(), false, true});
        return true;
    }
    try {
        handle(m->msg_id, m->seq_no, m->body, now, queries, false);
    } catch (const DecodeError&) {
        // Names the outer message even when the decoding error arose in an inner one.
        bad_msg(m->msg_id, m->seq_no, 64);
    }
    return true;
}

void ServerSession::handle(std::int64_t msg_id, std::int32_t seq_no, std::string_view body, TimePoint now,
                           std::vector<ServerQuery>& queries, bool inner) {
    if (seen_.count(msg_id) != 0) return;  // a duplicate is ignored
    if ((msg_id & 3) != 0) return bad_msg(msg_id, seq_no, 18);
    // Marked before the remaining checks, so a message refused below is ignored if it comes again
    // under the same msg_id; the sender needs a new id to retry.
    seen_.insert(msg_id);
    if (seen_.size() > SEEN_WINDOW) seen_.erase(seen_.begin());

    Reader r(body);
    const std::uint32_t ctor = r.peek_u32();
    const bool content = (seq_no & 1) != 0;
    if (never_content(ctor) && content) return bad_msg(msg_id, seq_no, 34);
    if (!never_content(ctor) && !either(ctor) && !content) return bad_msg(msg_id, seq_no, 35);

    switch (ctor) {
        case ids::MSG_CONTAINER: {
            if (inner) return bad_msg(msg_id, seq_no, 64);
            r.u32();
            const std::uint32_t count = r.u32();
            if (count > ids::MAX_CONTAINER_MESSAGES) return bad_msg(msg_id, seq_no, 64);
            struct Item {
                std::int64_t id;
                std::int32_t seq;
                std::string_view body;
            };
            // Items are gathered first and handled only after the whole container has parsed, so a
            // malformed one has no effect through its contents.
            std::vector<Item> items;
            for (std::uint32_t k = 0; k < count; ++k) {
                Item it{r.i64(), r.i32(), {}};
                it.body = r.raw(r.u32());
                if (it.id >= msg_id) return bad_msg(msg_id, seq_no, 64);
                items.push_back(it);
            }
            r.expect_end();
            for (const auto& it : items) handle(it.id, it.seq, it.body, now, queries, true);
            return;
        }
        case ids::GZIP_PACKED: {
            r.u32();
            const std::string unpacked = gunzip(r.bytes_view());
            // Refusing these two keeps the recursion shallow: at most a container, a gzip_packed
            // item in it, and the message inside that.
            if (Reader(unpacked).peek_u32() == ids::GZIP_PACKED ||
                Reader(unpacked).peek_u32() == ids::MSG_CONTAINER) {
                return bad_msg(msg_id, seq_no, 64);
            }
            // The unpacked message goes through handle() under the same msg_id and would be
            // dropped as a duplicate if the id stayed here. Setting the low bit of seq_no makes it
            // count as content-related, so a query inside passes the code 35 check.
            seen_.erase(msg_id);
            return handle(msg_id, seq_no | 1, unpacked, now, queries, true);
        }
        case ids::MSGS_ACK: {
            r.u32();
            if (r.u32() != ids::VECTOR) return bad_msg(msg_id, seq_no, 64);
            const std::uint32_t count = r.u32();
            if (count > ids::MAX_IDS_PER_MESSAGE) return bad_msg(msg_id, seq_no, 64);
            for (std::uint32_t k = 0; k < count; ++k) acked_.insert(r.i64());
            return;
        }
        case ids::PING:
        case ids::PING_DELAY_DISCONNECT: {
            // pong#347773c5 msg_id:long ping_id:long
            r.u32();
            const std::int64_t ping_id = r.i64();
            Writer w;
            w.u32(ids::PONG);
            w.i64(msg_id);
            w.i64(ping_id);
            out_.push_back({w.take(), false, true});
            return;
        }
        case ids::GET_FUTURE_SALTS: {
            r.u32();
            const std::int32_t num = std::clamp(r.i32(), 1, 64);
            const auto secs = static_cast<std::int32_t>(
                std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
            Writer w;
            w.u32(ids::FUTURE_SALTS);
            w.i64(msg_id);
            w.i32(secs);
            w.u32(static_cast<std::uint32_t>(num));
            // The periods join end to end. For num = 3 at second 1000, the current salt covers
            // [1000, 2800) and new random ones cover [2800, 4600) and [4600, 6400). Only the new
            // ones are recorded, as on_packet() accepts salt_ anyway.
            for (std::int32_t k = 0; k < num; ++k) {
                w.i32(secs + k * SALT_PERIOD_SECONDS);
                w.i32(secs + (k + 1) * SALT_PERIOD_SECONDS);
                const std::int64_t salt = k == 0 ? salt_ : static_cast<std::int64_t>(random_->u64());
                w.i64(salt);
                // Announced salts are honoured in their time, as Telegram does.
                if (k > 0)
                    announced_.push_back(
                        {secs + k * SALT_PERIOD_SECONDS, secs + (k + 1) * SALT_PERIOD_SECONDS, salt});
            }
            if (announced_.size() > 256) announced_.erase(announced_.begin(), announced_.end() - 256);
            out_.push_back({w.take(), false, true});
            return;
        }
        case ids::DESTROY_SESSION: {
            r.u32();
            Writer w;
            w.u32(ids::RPC_RESULT);
            w.i64(msg_id);
            w.u32(ids::DESTROY_SESSION_NONE);
            w.i64(r.i64());
            out_.push_back({w.take(), true, true});
            return;
        }
        case ids::RPC_DROP_ANSWER: {
            // The argument is left unread, as the reply names only the msg_id of this request.
            Writer w;
            w.u32(ids::RPC_RESULT);
            w.i64(msg_id);
            w.u32(ids::RPC_ANSWER_UNKNOWN);
            out_.push_back({w.take(), true, true});
            return;
        }
        case ids::MSGS_STATE_REQ:
        case ids::MSGS_STATE_INFO:
        case ids::MSG_RESEND_REQ:
        case ids::HTTP_WAIT:
            return;
        default:
            // The body is copied because the view points into a buffer that is gone once
            // on_packet() returns. The msg_id is what the caller hands back to reply().
            queries.push_back({msg_id, std::string(body)});
            return;
    }
}

void ServerSession::reply(std::int64_t req_msg_id, std::string result, bool pack) {
    Writer w;
    w.u32(ids::RPC_RESULT);
    w.i64(req_msg_id);
    if (pack) {
        w.u32(ids::GZIP_PACKED);
        w.bytes(gzip(result));
    } else {
        w.raw(result);
    }
    out_.push_back({w.take(), true, true});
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
    // Content-related but no answer, so it gets an odd seq_no and a msg_id ≡ 3 mod 4.
    out_.push_back({std::move(body), true, false});
}

std::vector<std::vector<std::uint8_t>> ServerSession::flush(TimePoint now) {
    std::vector<Packet> packets;
    if (out_.empty() || !session_id_) return packets;
    struct Msg {
        std::int64_t id;
        std::int32_t seq;
        std::string body;
    };
    std::vector<Msg> msgs;
    for (auto& o : out_) {
        const std::int64_t id = ids_.next_server(now, o.answer);
        // Only content-related messages advance the count. From zero, a new-session notice, a pong
        // and a result get 1, 2 and 3, and a container around them gets 4.
        const std::int32_t seq = o.content ? 2 * content_sent_++ + 1 : 2 * content_sent_;
        msgs.push_back({id, seq, std::move(o.body)});
    }
    out_.clear();
    auto seal = [&](std::int64_t id, std::int32_t seq, std::string body) {
        PlainMessage p{salt_, *session_id_, id, seq, std::move(body)};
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
        // The container's id is drawn after those of its contents, so it is higher than each of
        // them, the same rule handle() applies to client containers.
        seal(ids_.next_server(now, false), 2 * content_sent_, w.take());
    }
    return packets;
}

}  // namespace mtproto::session
