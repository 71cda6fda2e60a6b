#include "mtproto/net/dc_link.h"

#include <openssl/rand.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "base/log.h"
#include "mtproto/auth/handshake.h"
#include "mtproto/errors.h"
#include "mtproto/session/client_session.h"
#include "mtproto/tl/codec.h"

namespace mtproto::net {

using namespace asio::experimental::awaitable_operators;

namespace {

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
constexpr std::int32_t KEY_UNKNOWN = -404;

void secure_random(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw std::runtime_error("RAND_bytes failed");
}

}  // namespace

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
    std::optional<session::SessionEvent> event;
    std::exception_ptr failure;
};

struct DcLink::Waiter {
    explicit Waiter(const asio::any_io_executor& ex, Deadline deadline) : timer(ex, deadline) {}
    asio::steady_timer timer;
    bool notified = false;
};

DcLink::DcLink(asio::any_io_executor executor, DcLinkConfig config, std::optional<std::string> auth_key)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      auth_key_(std::move(auth_key)),
      timers_(std::make_unique<Timers>(executor_)) {}

DcLink::~DcLink() = default;

void DcLink::start() {
    if (started_ || stopped_) return;
    started_ = true;
    auto self = shared_from_this();
    auto boundary = [dc = config_.dc_id](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const CancelledError&) {
        } catch (const std::exception& x) {
            ZK_LOG_WARN("mtproto.session: DC {} task ended: {}", dc, x.what());
        }
    };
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
    stopped_ = true;
    ready_ = false;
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
    auto waiters = std::move(state_waiters_);
    state_waiters_.clear();
    for (Waiter* w : waiters) {
        w->notified = true;
        w->timer.cancel();
    }
}

void DcLink::fail_pending(std::exception_ptr error) {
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
        std::erase(state_waiters_, &w);
        if (w.notified) {
            // A proxy that refuses or fails is the user's to fix: waiting
            // out the time limit would only hide what it said.
            if (!ready_ && last_error_ && is_proxy_failure(last_error_)) std::rethrow_exception(last_error_);
            continue;
        }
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
    if (!session_) co_await wait_ready(deadline);
    start();
    if (stopped_) throw CancelledError("client stopped");
    tl::Object outgoing = std::move(request);
    if (!session_inited_ && config_.wrap_first) {
        outgoing = config_.wrap_first(std::move(outgoing));
        session_inited_ = true;
    }
    Pending p(executor_, deadline);
    session::ClientSession* session = session_.get();
    auto id = session->send(tl::encode(outgoing));
    pending_[id] = &p;
    wake_writer();
    auto [ec] = co_await p.timer.async_wait(as_tuple_awaitable);
    pending_.erase(id);
    if (p.failure) std::rethrow_exception(p.failure);
    if (p.event) {
        switch (p.event->kind) {
            case session::SessionEvent::Kind::Result:
                co_return std::move(p.event->body);
            case session::SessionEvent::Kind::RpcError:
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
            return;
    }
}

asio::awaitable<void> DcLink::exchange_key(Connection& conn) {
    auth::ClientHandshakeOptions opts;
    opts.dc_id = config_.dc_id;
    for (const auto& k : config_.rsa_keys) opts.keys.push_back(wire::RsaPublicKey{k.n, k.e});
    auth::ClientHandshake h(std::move(opts), secure_random);
    asio::steady_timer limit(executor_, config_.connect_limit);
    co_await conn.send(h.start(session::Clock::now()));
    while (!h.done()) {
        auto r = co_await (conn.receive() || limit.async_wait(as_tuple_awaitable));
        if (r.index() == 1)
            throw TimeoutError("auth key exchange with DC " + std::to_string(config_.dc_id) + " timed out");
        auto reply = h.on_packet(std::get<0>(r), session::Clock::now());
        if (reply) co_await conn.send(std::move(*reply));
    }
    const auto& key = h.result();
    auth_key_ = key.auth_key;
    first_salt_ = key.server_salt;
    time_offset_ = key.time_offset;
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
        session_->on_packet(packet, session::Clock::now(), events);
        for (auto& ev : events) dispatch(ev);
        if (session_ && session_->has_output()) wake_writer();
    }
}

asio::awaitable<void> DcLink::write_loop() {
    auto self = shared_from_this();
    while (!stopped_) {
        if (ready_ && session_ && conn_ && session_->has_output()) {
            auto conn = conn_;
            auto packets = session_->flush(session::Clock::now());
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
        t.expires_after(config_.ping_interval);
        co_await t.async_wait(as_tuple_awaitable);
        if (stopped_) co_return;
        if (ready_ && session_) {
            session_->ping(static_cast<std::int64_t>(++ping_seq_));
            wake_writer();
        }
    }
}

void DcLink::drop_key() {
    ZK_LOG_WARN("mtproto.session: DC {} does not know our auth key; creating a new one", config_.dc_id);
    auth_key_.reset();
    session_.reset();
    session_inited_ = false;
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
                session::SessionKey key;
                key.auth_key = *auth_key_;
                key.server_salt = first_salt_;
                key.time_offset = time_offset_;
                session_ = std::make_unique<session::ClientSession>(std::move(key), secure_random);
                session_inited_ = false;
            } else {
                session_->resend_unanswered();
            }
            conn_ = conn;
            ready_ = true;
            failures = 0;
            last_error_ = nullptr;
            ZK_LOG_DEBUG("mtproto.session: DC {} ready", config_.dc_id);
            notify_state();
            wake_writer();
            co_await read_loop(conn);
        } catch (const CancelledError&) {
            if (stopped_) co_return;
            last_error_ = std::current_exception();
        } catch (const TransportError& e) {
            last_error_ = std::current_exception();
            if (e.code() == KEY_UNKNOWN && auth_key_ && ready_) drop_key();
        } catch (const std::exception& e) {
            last_error_ = std::current_exception();
            ZK_LOG_DEBUG("mtproto.transport: DC {} connection lost: {}", config_.dc_id, e.what());
            if (is_proxy_failure(last_error_)) notify_state();
        }
        ready_ = false;
        conn->close();
        if (conn_ == conn) conn_.reset();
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
