#include "mtproto/net/dc_link.h"

#include <openssl/rand.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "base/log.h"
#include "mtproto/async.h"
#include "mtproto/auth/handshake.h"
#include "mtproto/errors.h"
#include "mtproto/session/client_session.h"
#include "mtproto/tl/codec.h"

namespace mtproto::net {

namespace {

// An exception_ptr cannot be inspected directly, so it is rethrown and sorted by type. The pointer
// must not be null; wait_ready() tests that first, and run() has just set it.
bool is_proxy_failure(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const ProxyError&) {
        return true;
    } catch (...) {
        return false;
    }
}

constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// Reconnect pauses: quick at first (a dropped connection usually comes back at
// once), then slower so a DC that is down is not hammered.
constexpr std::chrono::milliseconds RECONNECT_DELAYS[] = {
    std::chrono::milliseconds(50), std::chrono::milliseconds(250), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};
// Also the code that waiting callers receive when drop_key() fails them.
constexpr std::int32_t KEY_UNKNOWN = -404;
// Future salts are asked for when those known run out within this time; 32
// of them cover 16 hours.
constexpr auto SALTS_MARGIN = std::chrono::hours(1);
constexpr std::int32_t SALTS_TO_ASK = 32;

// substr() clamps the length, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// Throws when the generator fails, so that no key material is ever made from a buffer that was not
// filled.
void secure_random(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw std::runtime_error("RAND_bytes failed");
}

}  // namespace

// Both timers serve as wake-up signals for their tasks. The writer's never expires by itself; only
// cancelling it ends the wait.
struct DcLink::Timers {
    explicit Timers(const asio::any_io_executor& ex)
        : writer(ex, asio::steady_timer::time_point::max()), ping(ex) {}
    asio::steady_timer writer;
    asio::steady_timer ping;
};

// A caller waiting for its answer: the timer runs until the deadline and is
// cancelled early when the answer (or a failure) arrives.
struct DcLink::Pending {
    explicit Pending(const asio::any_io_executor& ex, Deadline deadline) : timer(ex, deadline) {}
    asio::steady_timer timer;
    // At most one of event and failure is set, because whoever sets it also takes the entry out of
    // pending_. If both are empty after the wait, the deadline passed or the caller was cancelled.
    std::optional<session::SessionEvent> event;
    std::exception_ptr failure;
};

// One coroutine inside wait_ready(). The flag tells a wake by notify_state() from a cancelled
// coroutine, since both abort the timer.
struct DcLink::Waiter {
    explicit Waiter(const asio::any_io_executor& ex, Deadline deadline) : timer(ex, deadline) {}
    asio::steady_timer timer;
    bool notified = false;
};

DcLink::DcLink(asio::any_io_executor executor, DcLinkConfig config, std::optional<std::string> auth_key)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      auth_key_(std::move(auth_key)),
      ping_plan_(config_.ping_interval, config_.pong_limit),
      timers_(std::make_unique<Timers>(executor_)) {}

std::chrono::system_clock::time_point DcLink::wall_now() const {
    return config_.wall_clock ? config_.wall_clock() : session::Clock::now();
}

// Defined here because Timers and ClientSession are incomplete types in the header. The running
// tasks hold shared pointers to the link, so once started it is destroyed only after stop() has
// let them finish.
DcLink::~DcLink() = default;

void DcLink::start() {
    // A stopped link is never started again; later calls fail with CancelledError instead.
    if (started_ || stopped_) return;
    started_ = true;
    auto self = shared_from_this();
    // Runs when a task ends. Nobody awaits these tasks, so an error that escapes one is logged
    // here, while cancellation is the normal way out and stays silent.
    auto boundary = [dc = config_.dc_id](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const CancelledError&) {
        } catch (const std::exception& x) {
            ZK_LOG_WARN("mtproto.session: DC {} task ended: {}", dc, x.what());
        }
    };
    // Only this task gets the stop signal's slot, as a slot holds a single handler. The other two
    // are woken through their timers.
    asio::co_spawn(
        executor_, [self]() { return self->run(); },
        asio::bind_cancellation_slot(stop_signal_.slot(), boundary));
    asio::co_spawn(
        executor_, [self]() { return self->write_loop(); }, boundary);
    asio::co_spawn(
        executor_, [self]() { return self->ping_loop(); }, boundary);
}

void DcLink::stop() {
    if (stopped_) return;
    // Set before anything is woken, so that each task and caller resumed by the steps below sees
    // it and leaves.
    stopped_ = true;
    ready_ = false;
    // A connection that is still being set up is not in conn_ yet, so closing conn_ would not
    // reach it. The signal cancels run() in whichever wait it is, including the pause between
    // attempts.
    stop_signal_.emit(asio::cancellation_type::terminal);
    if (conn_) conn_->close();
    timers_->writer.cancel();
    timers_->ping.cancel();
    fail_pending(std::make_exception_ptr(CancelledError("client stopped")));
    notify_state();
}

void DcLink::wake_writer() {
    timers_->writer.cancel();
}

void DcLink::notify_state() {
    // The list is emptied before anyone is woken, so a waiter that still finds the link not ready
    // can queue again without mixing with this round.
    auto waiters = std::move(state_waiters_);
    state_waiters_.clear();
    for (Waiter* w : waiters) {
        w->notified = true;
        w->timer.cancel();
    }
}

void DcLink::fail_pending(std::exception_ptr error) {
    // Callers resume later and erase their own id again, which does nothing once the map has been
    // emptied here.
    auto pending = std::move(pending_);
    pending_.clear();
    for (auto& [id, p] : pending) {
        p->failure = error;
        p->timer.cancel();
    }
}

asio::awaitable<void> DcLink::wait_ready(Deadline deadline) {
    start();
    while (!ready_ || !session_) {
        if (stopped_) throw CancelledError("client stopped");
        Waiter w(executor_, deadline);
        state_waiters_.push_back(&w);
        auto [ec] = co_await w.timer.async_wait(as_tuple_awaitable);
        // After a timeout or a cancellation the list still points at w, which dies at the end of
        // this pass.
        std::erase(state_waiters_, &w);
        if (w.notified) {
            // A proxy that refuses or fails is the user's to fix: waiting
            // out the time limit would only hide what it said.
            if (!ready_ && last_error_ && is_proxy_failure(last_error_)) std::rethrow_exception(last_error_);
            continue;
        }
        // No error code means the timer really ran out. The last connection error is added to the
        // text, because the timeout alone would not tell why the DC could not be reached.
        if (!ec) {
            std::string why;
            if (last_error_) {
                try {
                    std::rethrow_exception(last_error_);
                } catch (const std::exception& e) {
                    why = std::string(": ") + e.what();
                }
            }
            throw TimeoutError("DC " + std::to_string(config_.dc_id) + " not reachable in time" + why);
        }
        throw CancelledError();
    }
}

asio::awaitable<std::string> DcLink::call(tl::Object request, Deadline deadline) {
    // A session exists once the key does; requests queue in it while the
    // connection is down and go out when it is back.
    start();
    // Runs once, or a second time when the server answers CONNECTION_NOT_INITED; rewrapped limits
    // that to one retry. The deadline is absolute, so the retry only gets the time the first
    // attempt left.
    for (bool rewrapped = false;;) {
        if (stopped_) throw CancelledError("client stopped");
        if (!session_) co_await wait_ready(deadline);
        // The session counts as initialised only once a wrapped call is
        // answered: one given up before it reached the server proves nothing.
        const bool wrapped = !session_inited_ && config_.wrap_first;
        Pending p(executor_, deadline);
        // Kept for comparison: the link may drop its session and make another during the wait, and
        // an answer given to the old one says nothing about whether the new one is initialised.
        session::ClientSession* session = session_.get();
        // The request is encoded from the original each time, not moved away, because a retry has
        // to encode it again.
        auto id = session->send(wrapped ? tl::encode(config_.wrap_first(request)) : tl::encode(request));
        // Nothing suspends between queueing and registering, so the answer cannot arrive before
        // its entry exists. The map points into this frame, which is why the entry is erased right
        // after the wait, however it ended.
        pending_[id] = &p;
        wake_writer();
        auto [ec] = co_await p.timer.async_wait(as_tuple_awaitable);
        pending_.erase(id);
        // Has to come before the look at ec: a failure wakes the caller by aborting the timer,
        // which would otherwise pass for a cancelled coroutine.
        if (p.failure) std::rethrow_exception(p.failure);
        if (p.event) {
            const bool same_session = session_.get() == session;
            switch (p.event->kind) {
                case session::SessionEvent::Kind::Result:
                    if (wrapped && same_session) session_inited_ = true;
                    co_return std::move(p.event->body);
                case session::SessionEvent::Kind::RpcError:
                    if (p.event->message == "CONNECTION_NOT_INITED" && config_.wrap_first && !rewrapped) {
                        ZK_LOG_INFO(
                            "mtproto.session: DC {} wants initConnection again; resending the call wrapped",
                            config_.dc_id);
                        if (same_session) session_inited_ = false;
                        rewrapped = true;
                        continue;
                    }
                    // An ordinary error such as FLOOD_WAIT_7 still proves that the wrapped query
                    // got through, so later calls go out unwrapped. A name that begins with
                    // CONNECTION_ is no such proof.
                    if (wrapped && same_session && !starts_with(p.event->message, "CONNECTION_"))
                        session_inited_ = true;
                    throw RpcError(p.event->code, p.event->message);
                default:
                    throw ProtocolError("DC " + std::to_string(config_.dc_id) + " refused the message (" +
                                        std::to_string(p.event->code) + " " + p.event->message + ")");
            }
        }
        // Given up: tell the session, so a late answer is acknowledged and dropped.
        if (session_.get() == session) session_->forget(id);
        if (!ec) throw TimeoutError("DC " + std::to_string(config_.dc_id) + ": no answer in time");
        throw CancelledError();
    }
}

void DcLink::dispatch(session::SessionEvent& ev) {
    using Kind = session::SessionEvent::Kind;
    switch (ev.kind) {
        case Kind::Result:
        case Kind::RpcError:
        case Kind::Failed: {
            auto it = pending_.find(ev.request);
            if (it == pending_.end()) return;
            it->second->event = std::move(ev);
            it->second->timer.cancel();
            pending_.erase(it);
            return;
        }
        case Kind::Update:
            if (config_.on_update && !stopped_) config_.on_update(ev.body);
            return;
        case Kind::NewSession:
            ZK_LOG_DEBUG("mtproto.session: DC {} created a new session; updates may have been missed",
                         config_.dc_id);
            return;
        case Kind::Pong:
            // Pings never outlive their connection, so any pong is this one's.
            ping_plan_.pong();
            return;
    }
}

asio::awaitable<void> DcLink::exchange_key(Connection& conn) {
    auth::ClientHandshakeOptions opts;
    opts.dc_id = config_.dc_id;
    for (const auto& k : config_.rsa_keys) opts.keys.push_back(wire::RsaPublicKey{k.n, k.e});
    auth::ClientHandshake h(std::move(opts), secure_random);
    // One limit for the whole exchange. A failed read ends the attempt at
    // once with its own error (within() does not wait for the timer then).
    const auto give_up = std::chrono::steady_clock::now() + config_.connect_limit;
    const std::string what = "auth key exchange with DC " + std::to_string(config_.dc_id) + " timed out";
    co_await conn.send(h.start(wall_now()));
    while (!h.done()) {
        const auto left =
            std::max(give_up - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        auto packet = co_await base::within(left, conn.receive(), what);
        auto reply = h.on_packet(packet, wall_now());
        if (reply) co_await conn.send(std::move(*reply));
    }
    const auto& key = h.result();
    auth_key_ = key.auth_key;
    first_salt_ = key.server_salt;
    time_offset_ = key.time_offset;
    config_.server_state = DcServerState{};
    key_suspect_ = false;
    ZK_LOG_INFO("mtproto.session: created an auth key on DC {}", config_.dc_id);
    // NB: the callbacks reach into the owning client, which may be gone once
    // this link is stopped.
    if (config_.on_new_key && !stopped_) config_.on_new_key(*auth_key_);
}

asio::awaitable<void> DcLink::read_loop(std::shared_ptr<Connection> conn) {
    std::vector<session::SessionEvent> events;
    for (;;) {
        auto packet = co_await conn->receive();
        if (!session_) co_return;
        events.clear();
        const auto now = wall_now();
        if (!session_->on_packet(packet, now, events)) {
            // The guidelines' advice: whatever sent it is not to be trusted.
            ++refused_packets_;
            ZK_LOG_WARN("mtproto.session: DC {} sent a packet that failed a check; reconnecting ({} so far)",
                        config_.dc_id, refused_packets_);
            throw ProtocolError("DC " + std::to_string(config_.dc_id) + " sent a packet that failed a check");
        }
        key_suspect_ = false;
        proved_ = true;
        for (auto& ev : events) dispatch(ev);
        if (!session_) co_return;
        report_state();
        if (!session_->needs_future_salts(now, SALTS_MARGIN)) {
            salts_asked_ = false;
        } else if (!salts_asked_) {
            salts_asked_ = true;
            session_->get_future_salts(SALTS_TO_ASK);
        }
        if (session_->has_output()) wake_writer();
    }
}

asio::awaitable<void> DcLink::write_loop() {
    auto self = shared_from_this();
    while (!stopped_) {
        if (ready_ && session_ && conn_ && session_->has_output()) {
            auto conn = conn_;
            auto packets = session_->flush(wall_now());
            try {
                for (auto& p : packets) co_await conn->send(std::move(p));
            } catch (const std::exception& e) {
                // The reader sees the same failure and reconnects; what was
                // flushed is resent from the session then.
                ZK_LOG_DEBUG("mtproto.transport: DC {} write failed: {}", config_.dc_id, e.what());
                conn->close();
            }
            continue;
        }
        timers_->writer.expires_at(asio::steady_timer::time_point::max());
        co_await timers_->writer.async_wait(as_tuple_awaitable);
    }
}

asio::awaitable<void> DcLink::ping_loop() {
    auto self = shared_from_this();
    auto& t = timers_->ping;
    while (!stopped_) {
        // Woken early when a connection becomes ready (the plan starts over).
        const bool live = ready_ && session_ && conn_;
        t.expires_at(live ? ping_plan_.next_wake() : asio::steady_timer::time_point::max());
        co_await t.async_wait(as_tuple_awaitable);
        if (stopped_) co_return;
        if (!ready_ || !session_ || !conn_) continue;
        switch (ping_plan_.poll(std::chrono::steady_clock::now())) {
            case PingPlan::Action::none:
                break;
            case PingPlan::Action::ping:
                session_->ping_delay_disconnect(static_cast<std::int64_t>(++ping_seq_),
                                                ping_plan_.disconnect_delay());
                wake_writer();
                break;
            case PingPlan::Action::dead:
                // A silently dead connection (NAT timeout, a sleeping laptop)
                // would otherwise only be noticed by the kernel, minutes later.
                ZK_LOG_WARN("mtproto.transport: DC {} sent no pong in {} ms; reconnecting", config_.dc_id,
                            config_.pong_limit.count());
                conn_->close();
                break;
        }
    }
}

void DcLink::report_state() {
    if (!session_) return;
    DcServerState state;
    state.server_salt = session_->server_salt();
    if (auto offset = session_->time_offset()) state.time_offset = offset->count();
    for (const auto& f : session_->future_salts())
        state.future_salts.push_back(ServerSaltRecord{f.valid_since, f.valid_until, f.salt});
    // The reader calls this after each accepted packet, so without the comparison on_server_state
    // would fire for every one of them.
    if (state == reported_state_) return;
    reported_state_ = state;
    if (config_.on_server_state && !stopped_) config_.on_server_state(state);
}

void DcLink::make_session() {
    session::SessionKey key;
    key.auth_key = *auth_key_;
    key.server_salt = first_salt_;
    key.time_offset = time_offset_;
    const DcServerState& stored = config_.server_state;
    // A stored salt, or any stored future salts, takes the place of the one from the key exchange.
    // After a fresh exchange server_state is empty, so first_salt_ stands.
    if (stored.server_salt != 0 || !stored.future_salts.empty()) {
        key.server_salt = stored.server_salt;
        for (const auto& f : stored.future_salts)
            key.future_salts.push_back(session::FutureSalt{f.valid_since, f.valid_until, f.salt});
    }
    if (stored.time_offset) key.time_offset = std::chrono::seconds(*stored.time_offset);
    // Starting from the stored state keeps a session that merely repeats it from being reported as
    // a change.
    reported_state_ = stored;
    session_ = std::make_unique<session::ClientSession>(std::move(key), secure_random);
    session_inited_ = false;
    salts_asked_ = false;
}

// Clears everything tied to the key, so the next pass of run() finds no auth_key_ and exchanges a
// new one. Waiting callers are failed, not resent, because their requests were held by the session
// that goes away here.
void DcLink::drop_key(const char* why) {
    ZK_LOG_WARN("mtproto.session: DC {} does not know our auth key ({}); dropping it and creating a new one",
                config_.dc_id, why);
    auth_key_.reset();
    session_.reset();
    session_inited_ = false;
    key_suspect_ = false;
    config_.server_state = DcServerState{};
    reported_state_ = DcServerState{};
    fail_pending(std::make_exception_ptr(TransportError(KEY_UNKNOWN)));
    if (config_.on_key_dropped && !stopped_) config_.on_key_dropped();
}

asio::awaitable<void> DcLink::run() {
    auto self = shared_from_this();
    std::size_t failures = 0;
    while (!stopped_) {
        auto conn = std::make_shared<Connection>(executor_, config_.transport, secure_random);
        try {
            co_await conn->connect(config_.address.host, config_.address.port,
                                   static_cast<std::int16_t>(config_.dc_id), config_.connect_limit);
            if (!auth_key_) co_await exchange_key(*conn);
            if (!session_) {
                make_session();
                report_state();
            } else {
                session_->connection_changed();
            }
            conn_ = conn;
            ready_ = true;
            proved_ = false;
            last_error_ = nullptr;
            ZK_LOG_DEBUG("mtproto.session: DC {} ready", config_.dc_id);
            ping_plan_.connected(std::chrono::steady_clock::now());
            timers_->ping.cancel();
            notify_state();
            wake_writer();
            co_await read_loop(conn);
        } catch (const CancelledError&) {
            if (stopped_) co_return;
            last_error_ = std::current_exception();
        } catch (const TransportError& e) {
            last_error_ = std::current_exception();
            if (e.code() == KEY_UNKNOWN && auth_key_ && session_ && ready_) {
                // A single -404 may be a server-side hiccup or a proxy: the key
                // (and the sign-in on it) goes only when a new connection
                // confirms it.
                if (key_suspect_) {
                    drop_key("-404 again on a new connection");
                } else {
                    key_suspect_ = true;
                    ZK_LOG_WARN(
                        "mtproto.session: DC {} answered -404 to our auth key; reconnecting to confirm",
                        config_.dc_id);
                }
            } else {
                ZK_LOG_DEBUG("mtproto.transport: DC {} transport error {}", config_.dc_id, e.code());
            }
        } catch (const std::exception& e) {
            last_error_ = std::current_exception();
            ZK_LOG_DEBUG("mtproto.transport: DC {} connection lost: {}", config_.dc_id, e.what());
            if (is_proxy_failure(last_error_)) notify_state();
        }
        ready_ = false;
        conn->close();
        if (conn_ == conn) conn_.reset();
        // The pauses grow while connections bring nothing valid (a server
        // that closes during the key exchange, one that sends garbage).
        if (proved_) failures = 0;
        proved_ = false;
        if (stopped_) co_return;
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return;
        auto delay = RECONNECT_DELAYS[std::min(failures, std::size(RECONNECT_DELAYS) - 1)];
        ++failures;
        asio::steady_timer pause(executor_, delay);
        auto [ec] = co_await pause.async_wait(as_tuple_awaitable);
        if (ec && stopped_) co_return;
    }
}

}  // namespace mtproto::net
