#include "sandbox.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <random>
#include <thread>

#include "api.h"
#include "base/log.h"
#include "base/pacer.h"
#include "control.h"
#include "dc_session.h"
#include "mtproto/auth/handshake.h"
#include "mtproto/auth/wire_crypto.h"
#include "mtproto/errors.h"
#include "mtproto/net/proxy_protocol.h"
#include "mtproto/tl/codec.h"
#include "mtproto/transport/transport.h"

namespace sandbox {

using asio::ip::tcp;
namespace tr = mtproto::transport;
namespace wire = mtproto::wire;

namespace {

// Makes an awaited operation return its error code as a value instead of throwing, so a closed
// socket ends a coroutine by a plain co_return.
constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t READ_CHUNK = 64 * 1024;

tr::RandomFill system_random() {
    // Copies of the returned function share this engine, so they continue one stream of bytes
    // instead of repeating it. The engine has no lock, so all of them must be called on the same
    // thread.
    auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
    return [rng](std::span<std::uint8_t> out) {
        for (auto& b : out) b = static_cast<std::uint8_t>((*rng)());
    };
}

}  // namespace

struct Sandbox::Impl {
    // `faults` is declared before `api` and `control`, so it is already constructed when both
    // receive it.
    Impl(World w, int dcs)
        : dc_count(dcs),
          api(std::move(w), faults, {}),
          key(wire::RsaPrivateKey::generate(2048)),
          control(faults),
          random(system_random()) {}

    int dc_count;
    FaultBoard faults;
    Api api;
    wire::RsaPrivateKey key;
    ControlServer control;
    tr::RandomFill random;
    int control_port = 0;

    // Declared before the io_context, so that they outlive it: destroying
    // the context destroys the connections' pending coroutines, which take
    // themselves off `connections` as they go.
    struct Live;
    std::list<std::shared_ptr<Live>> connections;
    KeyTable keys;

    asio::io_context io;
    // Declared after `io`, so the acceptors are destroyed before the context they belong to.
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<mtproto::DcAddress> addresses;
    // Must be joined before Impl is destroyed, since destroying a joinable std::thread terminates
    // the process; ~Sandbox sees to it through stop().
    std::thread thread;
    std::vector<std::uint8_t> mtproxy_secret;  // empty: no MTProxy listener
    std::string mtproxy_domain;
    std::unique_ptr<tcp::acceptor> mtproxy_acceptor;
    int mtproxy_port = 0;

    // One client connection. Every write goes through queue(), so answers
    // and pushed updates never interleave on the socket and the transport's
    // obfuscation stream sees bytes in the order they are sent.
    struct Live : std::enable_shared_from_this<Live> {
        Live(tcp::socket s, int dc_id, const tr::RandomFill& rnd, tr::ServerOptions options = {})
            : socket(std::move(s)),
              transport(std::move(options), rnd),
              dc(dc_id),
              watchdog(socket.get_executor()) {}
        tcp::socket socket;
        tr::ServerTransport transport;
        int dc;
        std::unique_ptr<mtproto::net::fake_tls::Server> tls;  // an MTProxy connection behind fake TLS
        std::string key_id;                                   // the auth key of its last encrypted packet
        std::int64_t session_id = 0;                          // and the session of that packet
        std::deque<std::vector<std::uint8_t>> outbox;
        bool writing = false;
        bool closing = false;
        bool silent = false;  // a `silence` fault: read and ignore everything
        // ping_delay_disconnect: the connection closes at this time unless
        // another one comes first.
        asio::steady_timer watchdog;
        bool watching = false;
        bool ended = false;

        void disconnect_after(std::chrono::seconds delay) {
            watchdog.expires_after(delay);  // a wait already running ends and waits again
            if (watching) return;
            watching = true;
            asio::co_spawn(socket.get_executor(), watch(shared_from_this()), asio::detached);
        }
        static asio::awaitable<void> watch(std::shared_ptr<Live> self) {
            for (;;) {
                (void)co_await self->watchdog.async_wait(as_tuple_awaitable);
                if (self->ended) co_return;
                if (std::chrono::steady_clock::now() < self->watchdog.expiry()) continue;
                ZK_LOG_INFO("sandbox: DC {} closes a connection: its ping_delay_disconnect ran out",
                            self->dc);
                self->close();
                co_return;
            }
        }

        // With `raw` the bytes skip the TLS wrapping, which the greeting needs because it is
        // already in its final form. If a drain() is running the bytes are only appended, and that
        // drain picks them up. Empty input adds nothing, but with close_after and an idle outbox
        // it closes the socket at once.
        void queue(std::vector<std::uint8_t> bytes, bool close_after, bool raw = false) {
            if (tls && !raw && !bytes.empty()) {
                std::vector<std::uint8_t> records;
                tls->wrap(bytes, records);
                bytes.swap(records);
            }
            if (!bytes.empty()) outbox.push_back(std::move(bytes));
            if (close_after) closing = true;
            if (writing) return;
            if (outbox.empty()) {
                if (closing) close();
                return;
            }
            writing = true;
            asio::co_spawn(socket.get_executor(), drain(shared_from_this()), asio::detached);
        }
        // Taking the shared_ptr by value puts it into the coroutine frame, so the connection
        // outlives serve() while a write is pending.
        static asio::awaitable<void> drain(std::shared_ptr<Live> self) {
            while (!self->outbox.empty()) {
                // The buffer must stay alive until the write completes, so it moves into this
                // frame; queue() may append to the outbox in the meantime.
                auto bytes = std::move(self->outbox.front());
                self->outbox.pop_front();
                auto [ec, n] =
                    co_await asio::async_write(self->socket, asio::buffer(bytes), as_tuple_awaitable);
                if (ec) break;
            }
            self->writing = false;
            if (self->closing) self->close();
        }
        // May run more than once, from queue(), drain() and the end of serve(); on a socket
        // already closed the calls only set the ignored error.
        void close() {
            std::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    };

    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, int dc);
    // `dc` 0: an MTProxy connection, whose header names the DC.
    asio::awaitable<void> serve(tcp::socket socket, int dc);
    // To the live connections of DC `dc`, or only those of one key.
    std::size_t push(int dc, const std::string& body, const std::string* key_id = nullptr);
    // To the live connections whose key is signed in as `user_id`, on any DC.
    std::size_t push_to_user(std::int64_t user_id, const std::string& body);
    std::size_t push_to(Live& live, ServerKey& server_key, const std::string& body);
};

asio::awaitable<void> Sandbox::Impl::accept_loop(tcp::acceptor& acceptor, int dc) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
        // An accept error ends this listener's loop for good; connections already accepted go on.
        if (ec) co_return;
        socket.set_option(tcp::no_delay(true));
        // An exception that leaves serve() ends just that connection and is logged here. A null
        // pointer means serve() returned normally.
        asio::co_spawn(io, serve(std::move(socket), dc), [dc](std::exception_ptr e) {
            if (!e) return;
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                ZK_LOG_DEBUG("sandbox: DC {} connection ended: {}", dc, x.what());
            }
        });
    }
}

asio::awaitable<void> Sandbox::Impl::serve(tcp::socket socket, int dc) {
    tr::ServerOptions options;
    if (dc == 0) {
        options.require_obfuscation = true;
        options.secret = mtproxy_secret;
    }
    auto live = std::make_shared<Live>(std::move(socket), dc, random, options);
    if (dc == 0 && !mtproxy_domain.empty()) {
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(base::pacer().now().time_since_epoch());
        live->tls = std::make_unique<mtproto::net::fake_tls::Server>(mtproxy_secret, mtproxy_domain, random,
                                                                     static_cast<std::uint32_t>(now.count()));
    }
    connections.push_back(live);
    struct Unregister {
        Impl& im;
        std::shared_ptr<Live> live;
        ~Unregister() {
            im.connections.remove(live);
            live->ended = true;
            live->watchdog.cancel();
            live->close();
        }
    } unregister{*this, live};
    std::unique_ptr<mtproto::auth::ServerHandshake> handshake;
    std::array<std::uint8_t, READ_CHUNK> buf{};
    std::vector<tr::Inbound> inbound;
    for (;;) {
        auto [ec, n] = co_await live->socket.async_read_some(asio::buffer(buf), as_tuple_awaitable);
        if (ec || live->closing) co_return;
        if (live->silent) continue;
        inbound.clear();
        std::span<const std::uint8_t> bytes(buf.data(), n);
        std::vector<std::uint8_t> app;
        if (live->tls) {
            std::vector<std::uint8_t> greeting;
            live->tls->receive(bytes, app, greeting);
            live->queue(std::move(greeting), false, true);
            bytes = app;
        }
        live->transport.receive(bytes, inbound);
        if (dc == 0 && live->transport.kind()) {
            // The proxy's job: pass the connection on to the DC it names.
            dc = live->transport.dc_id();
            if (dc < 1 || dc > dc_count) co_return;
            live->dc = dc;
        }
        std::vector<std::uint8_t> out;
        bool close_after = false;
        for (auto& item : inbound) {
            if (item.type != tr::Inbound::Type::Packet || item.payload.size() < 8) continue;
            bool plain =
                std::all_of(item.payload.begin(), item.payload.begin() + 8, [](auto b) { return b == 0; });
            if (plain) {
                if (!handshake) {
                    mtproto::auth::ServerHandshakeOptions opts;
                    opts.key = &key;
                    opts.dc_id = dc;
                    opts.key_id_taken = [this, dc](const wire::Bytes& id) {
                        return keys.find(dc, id) != nullptr;
                    };
                    handshake = std::make_unique<mtproto::auth::ServerHandshake>(opts, random);
                }
                auto reply = handshake->on_packet(item.payload, mtproto::session::Clock::now());
                if (reply.transport_error != 0) {
                    live->transport.send_error(reply.transport_error, out);
                } else if (reply.packet) {
                    live->transport.send(*reply.packet, out);
                }
                if (handshake->done()) {
                    keys.add(dc, handshake->result(), random);
                    handshake.reset();
                }
                continue;
            }
            live->key_id.assign(reinterpret_cast<const char*>(item.payload.data()), 8);
            auto result = handle_encrypted(dc, keys, api, item.payload);
            if (result.session_id != 0) live->session_id = result.session_id;
            if (result.disconnect_delay) live->disconnect_after(*result.disconnect_delay);
            if (result.salt_bounces != 0) faults.count_salt_bounces(result.salt_bounces);
            if (result.silent) {
                live->silent = true;
                break;
            }
            if (result.transport_error != 0) {
                live->transport.send_error(result.transport_error, out);
                close_after = true;
                break;
            }
            for (const auto& packet : result.packets) live->transport.send(packet, out);
            if (result.drop) {
                close_after = true;
                break;
            }
        }
        live->queue(std::move(out), close_after);
        if (close_after) co_return;
    }
}

std::size_t Sandbox::Impl::push_to(Live& live, ServerKey& server_key, const std::string& body) {
    // Each session of the key gets its own copy, on its own connection.
    if (live.session_id == 0) return 0;  // no valid packet on it yet
    server_key.session->push(live.session_id, body);
    std::vector<std::uint8_t> out;
    for (const auto& packet : server_key.session->flush(mtproto::session::Clock::now(), live.session_id))
        live.transport.send(packet, out);
    live.queue(std::move(out), false);
    return 1;
}

std::size_t Sandbox::Impl::push(int dc, const std::string& body, const std::string* key_id) {
    std::size_t sent = 0;
    for (const auto& live : connections) {
        if (live->dc != dc || live->key_id.empty() || live->closing || live->silent) continue;
        if (key_id && live->key_id != *key_id) continue;
        if (ServerKey* k = keys.find(dc, live->key_id)) sent += push_to(*live, *k, body);
    }
    return sent;
}

std::size_t Sandbox::Impl::push_to_user(std::int64_t user_id, const std::string& body) {
    std::size_t sent = 0;
    for (const auto& live : connections) {
        if (live->key_id.empty() || live->closing || live->silent) continue;
        ServerKey* k = keys.find(live->dc, live->key_id);
        if (k && k->state.user_id == user_id) sent += push_to(*live, *k, body);
    }
    return sent;
}

Sandbox::Sandbox(World world, int dc_count) : impl_(std::make_unique<Impl>(std::move(world), dc_count)) {}

Sandbox::~Sandbox() {
    stop();
}

void Sandbox::start() {
    auto& im = *impl_;
    auto loopback = asio::ip::make_address("127.0.0.1");
    for (int dc = 1; dc <= im.dc_count; ++dc) {
        auto acc = std::make_unique<tcp::acceptor>(im.io, tcp::endpoint(loopback, 0));
        im.addresses.push_back({dc, "127.0.0.1", acc->local_endpoint().port()});
        im.acceptors.push_back(std::move(acc));
    }
    im.api.set_dcs(im.addresses);
    for (int dc = 1; dc <= im.dc_count; ++dc) {
        asio::co_spawn(im.io, im.accept_loop(*im.acceptors[static_cast<std::size_t>(dc - 1)], dc),
                       asio::detached);
    }
    if (!im.mtproxy_secret.empty()) {
        im.mtproxy_acceptor = std::make_unique<tcp::acceptor>(im.io, tcp::endpoint(loopback, 0));
        im.mtproxy_port = im.mtproxy_acceptor->local_endpoint().port();
        asio::co_spawn(im.io, im.accept_loop(*im.mtproxy_acceptor, 0), asio::detached);
    }
    im.control.on_push([this](int dc, const mtproto::tl::Object& update) { return push_update(dc, update); });
    im.control.on_scan(
        [this](const std::string& token, std::int64_t user) { return scan_login_token(token, user); });
    im.control.on_messages([this](std::int64_t user, std::int64_t from, const std::vector<std::string>& texts,
                                  bool too_long) { return deliver_messages(user, from, texts, too_long); });
    im.control_port = im.control.start();
    im.thread = std::thread([&im] {
        try {
            im.io.run();
        } catch (const std::exception& e) {
            ZK_LOG_ERROR("sandbox: loop stopped: {}", e.what());
        }
    });
}

// The control server stops first because its callbacks wait for work posted to the loop, which
// therefore has to be running still. io.stop() only makes run() return; suspended connections are
// destroyed later, with the io_context. joinable() is false before start() and after the first
// join, so the destructor may follow an explicit stop().
void Sandbox::stop() {
    if (!impl_) return;
    auto& im = *impl_;
    im.control.stop();
    im.io.stop();
    if (im.thread.joinable()) im.thread.join();
}

void Sandbox::enable_mtproxy(std::vector<std::uint8_t> secret, std::string tls_domain) {
    if (secret.size() != 16) throw std::invalid_argument("MTProxy secret must be 16 bytes");
    // Written without a lock, since the loop's thread does not exist before start(). Set any
    // later, the secret opens no listener.
    impl_->mtproxy_secret = std::move(secret);
    impl_->mtproxy_domain = std::move(tls_domain);
}

int Sandbox::mtproxy_port() const {
    return impl_->mtproxy_port;
}

std::vector<mtproto::DcAddress> Sandbox::dc_addresses() const {
    return impl_->addresses;
}
std::string Sandbox::public_key_pem() const {
    return impl_->key.public_pem();
}
int Sandbox::control_port() const {
    return impl_->control_port;
}
FaultBoard& Sandbox::faults() {
    return impl_->faults;
}

// Encoding happens on the caller's thread, so an exception from it reaches the caller directly. On
// the sandbox's own thread get() would block the very loop that has to run the posted work.
std::size_t Sandbox::push_update(int dc, const mtproto::tl::Object& update) {
    std::string body = mtproto::tl::encode(update);
    std::promise<std::size_t> done;
    auto result = done.get_future();
    asio::post(impl_->io, [this, dc, &body, &done] { done.set_value(impl_->push(dc, body)); });
    return result.get();
}

std::size_t Sandbox::deliver_messages(std::int64_t user_id, std::int64_t from_id,
                                      const std::vector<std::string>& texts, bool too_long) {
    std::promise<std::size_t> done;
    auto result = done.get_future();
    asio::post(impl_->io, [&] {
        try {
            mtproto::tl::Object push = impl_->api.deliver_messages(user_id, from_id, texts, too_long);
            done.set_value(impl_->push_to_user(user_id, mtproto::tl::encode(push)));
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    return result.get();
}

std::size_t Sandbox::scan_login_token(const std::string& token, std::int64_t user_id) {
    std::promise<std::size_t> done;
    auto result = done.get_future();
    asio::post(impl_->io, [this, &token, user_id, &done] {
        // An exception leaving a posted handler would come out of io.run() and end the loop for
        // all DCs. It is stored in the promise instead, and get() throws it again on the caller's
        // thread.
        try {
            TokenOwner owner = impl_->api.accept_login_token(token, user_id);
            auto now = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::system_clock::now().time_since_epoch());
            mtproto::tl::Object update =
                mtproto::tl::make("updateShort", {{"update", mtproto::tl::make("updateLoginToken")},
                                                  {"date", static_cast<std::int32_t>(now.count())}});
            // Only connections that last used the exporting key are told. If none is open the
            // result is 0, yet the token has been accepted.
            done.set_value(impl_->push(owner.dc, mtproto::tl::encode(update), &owner.auth_key_id));
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    return result.get();
}

std::string Sandbox::ready_text(const std::string& public_key_path) const {
    return ready_file_text(impl_->addresses, public_key_path, impl_->control_port, impl_->mtproxy_port);
}

}  // namespace sandbox
