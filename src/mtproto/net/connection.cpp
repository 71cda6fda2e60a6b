/*
 * Moves MTProto packets over one TCP socket, dialled directly or opened through a configured
 * proxy. Outgoing packets are framed by the transport object, wrapped in fake-TLS records when the
 * proxy set up a TLS client, and written by one sender at a time. Incoming bytes take the reverse
 * path, and complete packets collect in an inbox that receive() hands out one by one. connect()
 * has to come first, since it creates the framing state that both directions use. There are no
 * locks, so calls must stay on one loop.
 */
#include "mtproto/net/connection.h"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>

#include "base/log.h"
#include "mtproto/errors.h"
#include "mtproto/net/proxy_connect.h"
#include "mtproto/net/proxy_protocol.h"

namespace mtproto::net {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

constexpr std::size_t READ_CHUNK = 64 * 1024;
// Errors come back as values in a tuple instead of as exceptions, so the code after a wait can
// close the socket first and then choose what to throw.
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

// An aborted operation becomes CancelledError whatever aborted it: a cancelled coroutine or a
// close() during the wait. A caller that must tell the two apart needs a flag of its own, as
// DcLink::run() has in stopped_.
[[noreturn]] void throw_io(const std::error_code& ec, const char* what) {
    if (ec == asio::error::operation_aborted) throw CancelledError();
    throw std::system_error(ec, what);
}

}  // namespace

struct Connection::Impl {
    Impl(asio::any_io_executor ex, ConnectionOptions opts, transport::RandomFill rnd)
        : socket(ex), options(opts), random(std::move(rnd)) {}

    tcp::socket socket;
    ConnectionOptions options;
    transport::RandomFill random;
    std::unique_ptr<transport::ClientTransport> transport;
    std::unique_ptr<fake_tls::Client> tls;  // an MTProxy with a fake-TLS secret
    std::vector<std::uint8_t> early;        // transport bytes that came with the TLS handshake
    std::deque<std::vector<std::uint8_t>> inbox;
    std::array<std::uint8_t, READ_CHUNK> buffer{};
    // Lives in the frame of a suspended send(), so its pointer must leave the queue before that
    // frame ends.
    struct Waiter {
        asio::steady_timer timer;
        bool handed = false;
    };
    bool writing = false;
    std::deque<Waiter*> waiters;  // senders queued behind the current one

    // writing stays true while the turn goes to a waiter. Clearing it would let a new send() slip
    // in before that waiter resumes.
    void pass_turn() {
        if (waiters.empty()) {
            writing = false;
            return;
        }
        Waiter* next = waiters.front();
        waiters.pop_front();
        next->handed = true;
        next->timer.cancel();
    }
};

Connection::Connection(asio::any_io_executor executor, ConnectionOptions options,
                       transport::RandomFill random)
    : impl_(std::make_unique<Impl>(std::move(executor), options, std::move(random))) {}

Connection::~Connection() {
    close();
}

asio::awaitable<void> Connection::connect(std::string host, std::uint16_t port, std::int16_t dc_id,
                                          std::chrono::milliseconds limit) {
    auto& im = *impl_;
    transport::ClientOptions topts;
    topts.kind = im.options.kind;
    topts.obfuscated = im.options.obfuscated;
    topts.dc_id = dc_id;
    if (im.options.proxy) {
        const ProxyConfig& proxy = *im.options.proxy;
        if (proxy.kind == ProxyKind::MtProxy) {
            topts.obfuscated = true;
            topts.secret = proxy.secret;
            if (proxy.mode != MtProxyMode::Obfuscated) topts.kind = transport::Kind::PaddedIntermediate;
        }
        im.transport = std::make_unique<transport::ClientTransport>(topts, im.random);
        try {
            ProxyTunnel tunnel =
                co_await connect_through_proxy(im.socket, proxy, host, port, limit, im.random);
            im.tls = std::move(tunnel.tls);
            im.early = std::move(tunnel.early);
        } catch (...) {
            close();
            throw;
        }
        ZK_LOG_DEBUG("mtproto.transport: DC {} through {}", dc_id, proxy.describe());
        co_return;
    }
    im.transport = std::make_unique<transport::ClientTransport>(topts, im.random);
    std::error_code parse_ec;
    // Only a literal IP address is accepted, as no name lookup is done here.
    auto addr = asio::ip::make_address(host, parse_ec);
    if (parse_ec) throw std::system_error(parse_ec, "bad DC address " + host);
    tcp::endpoint ep(addr, port);

    asio::steady_timer deadline(im.socket.get_executor());
    deadline.expires_after(limit);
    // The first of the two to finish cancels the other. Index 0 is the connect and index 1 the
    // timer; a timer that reports operation_aborted did not run out but was cancelled from
    // outside.
    auto result =
        co_await (im.socket.async_connect(ep, as_tuple_awaitable) || deadline.async_wait(as_tuple_awaitable));
    if (result.index() == 1) {
        auto [ec] = std::get<1>(result);
        if (ec == asio::error::operation_aborted) throw CancelledError();
        close();
        throw TimeoutError("connecting to " + host + ":" + std::to_string(port) + " timed out");
    }
    auto [ec] = std::get<0>(result);
    if (ec) {
        close();
        throw_io(ec, "connect");
    }
    // Turns off Nagle's algorithm, which could hold back a small packet until earlier data is
    // acknowledged.
    im.socket.set_option(tcp::no_delay(true));
    ZK_LOG_DEBUG("mtproto.transport: connected to DC {} at {}:{}", dc_id, host, port);
}

asio::awaitable<void> Connection::send(std::vector<std::uint8_t> packet) {
    auto& im = *impl_;
    if (!im.transport || !im.socket.is_open()) throw std::system_error(asio::error::not_connected, "send");
    // One write at a time on the socket. Framing (and the obfuscation stream)
    // must follow the write order, so it happens only once this writer holds
    // the turn; the turn passes from writer to writer in arrival order.
    if (im.writing) {
        Impl::Waiter me{asio::steady_timer(im.socket.get_executor(), asio::steady_timer::time_point::max())};
        im.waiters.push_back(&me);
        co_await me.timer.async_wait(as_tuple_awaitable);
        // The flag decides, not the timer's error, because a passed turn and a cancellation both
        // abort the wait. Without the turn this waiter is still queued and has to remove itself.
        if (!me.handed) {
            std::erase(im.waiters, &me);
            if (!im.socket.is_open()) throw std::system_error(asio::error::not_connected, "send");
            throw CancelledError();
        }
    }
    im.writing = true;
    // From here every exit, exceptions included, passes the turn on; otherwise later senders would
    // wait behind a writer that is gone.
    struct Release {
        Impl& im;
        ~Release() { im.pass_turn(); }
    } release{im};
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        throw CancelledError();
    }
    if (!im.socket.is_open()) throw std::system_error(asio::error::not_connected, "send");
    std::vector<std::uint8_t> wire;
    im.transport->send(packet, wire);
    if (im.tls) {
        std::vector<std::uint8_t> records;
        im.tls->wrap(wire, records);
        wire.swap(records);
    }
    auto [ec, n] = co_await asio::async_write(im.socket, asio::buffer(wire), as_tuple_awaitable);
    if (ec) {
        close();
        throw_io(ec, "send");
    }
}

asio::awaitable<std::vector<std::uint8_t>> Connection::receive() {
    auto& im = *impl_;
    if (!im.transport) throw std::system_error(asio::error::not_connected, "receive");
    std::vector<transport::Inbound> items;
    std::vector<std::uint8_t> app;  // transport bytes out of fake-TLS records
    // One read may bring part of a packet or several. If three complete ones arrive together, this
    // call returns the first and the next two calls are served from the inbox without touching the
    // socket.
    while (im.inbox.empty()) {
        std::span<const std::uint8_t> bytes;
        const bool early = !im.early.empty();
        // Early bytes were already taken out of their TLS records, so they skip the unwrapping
        // below, and they must be consumed before anything newer from the socket.
        if (early) {
            app.swap(im.early);
            im.early.clear();
            bytes = app;
        } else {
            auto [ec, n] = co_await im.socket.async_read_some(asio::buffer(im.buffer), as_tuple_awaitable);
            if (ec) {
                close();
                throw_io(ec, "receive");
            }
            bytes = std::span<const std::uint8_t>(im.buffer.data(), n);
        }
        items.clear();
        try {
            if (im.tls && !early) {
                app.clear();
                im.tls->receive(bytes, app);
                bytes = app;
            }
            im.transport->receive(bytes, items);
        } catch (...) {
            close();
            throw;
        }
        for (auto& item : items) {
            switch (item.type) {
                case transport::Inbound::Type::Packet:
                    im.inbox.push_back(std::move(item.payload));
                    break;
                case transport::Inbound::Type::QuickAck:
                    break;
                case transport::Inbound::Type::Error:
                    close();
                    throw TransportError(item.error_code);
            }
        }
    }
    auto out = std::move(im.inbox.front());
    im.inbox.pop_front();
    co_return out;
}

void Connection::close() {
    if (!impl_) return;
    std::error_code ec;
    if (impl_->socket.is_open()) {
        impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
        impl_->socket.close(ec);
    }
    // Queued senders wait on timers, not on the socket, so closing the socket alone would not wake
    // them.
    for (auto* w : impl_->waiters) w->timer.cancel();
}

bool Connection::is_open() const {
    return impl_ && impl_->socket.is_open();
}

}  // namespace mtproto::net
