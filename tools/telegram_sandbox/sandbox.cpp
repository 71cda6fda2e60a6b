#include "sandbox.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <array>
#include <map>
#include <random>
#include <thread>

#include "api.h"
#include "base/log.h"
#include "control.h"
#include "mtproto/auth/handshake.h"
#include "mtproto/auth/wire_crypto.h"
#include "mtproto/errors.h"
#include "mtproto/transport/transport.h"
#include "dc_session.h"

namespace sandbox {

using asio::ip::tcp;
namespace tr = mtproto::transport;
namespace wire = mtproto::wire;

namespace {

constexpr auto as_tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t READ_CHUNK = 64 * 1024;

tr::RandomFill system_random() {
    auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
    return [rng](std::span<std::uint8_t> out) {
        for (auto& b : out) b = static_cast<std::uint8_t>((*rng)());
    };
}

}  // namespace

struct Sandbox::Impl {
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

    asio::io_context io;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<mtproto::DcAddress> addresses;
    std::thread thread;
    KeyTable keys;

    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, int dc);
    asio::awaitable<void> serve(tcp::socket socket, int dc);
};

asio::awaitable<void> Sandbox::Impl::accept_loop(tcp::acceptor& acceptor, int dc) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
        if (ec) co_return;
        socket.set_option(tcp::no_delay(true));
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
    tr::ServerTransport transport({}, random);
    std::unique_ptr<mtproto::auth::ServerHandshake> handshake;
    std::array<std::uint8_t, READ_CHUNK> buf{};
    std::vector<tr::Inbound> inbound;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), as_tuple_awaitable);
        if (ec) co_return;
        inbound.clear();
        transport.receive(std::span<const std::uint8_t>(buf.data(), n), inbound);
        std::vector<std::uint8_t> out;
        bool close_after = false;
        for (auto& item : inbound) {
            if (item.type != tr::Inbound::Type::Packet || item.payload.size() < 8) continue;
            bool plain = std::all_of(item.payload.begin(), item.payload.begin() + 8, [](auto b) { return b == 0; });
            if (plain) {
                if (!handshake) {
                    mtproto::auth::ServerHandshakeOptions opts;
                    opts.key = &key;
                    opts.dc_id = dc;
                    opts.key_id_taken = [this, dc](const wire::Bytes& id) { return keys.find(dc, id) != nullptr; };
                    handshake = std::make_unique<mtproto::auth::ServerHandshake>(opts, random);
                }
                auto reply = handshake->on_packet(item.payload, mtproto::session::Clock::now());
                if (reply.transport_error != 0) {
                    transport.send_error(reply.transport_error, out);
                } else if (reply.packet) {
                    transport.send(*reply.packet, out);
                }
                if (handshake->done()) {
                    keys.add(dc, handshake->result(), random);
                    handshake.reset();
                }
                continue;
            }
            auto result = handle_encrypted(dc, keys, api, item.payload);
            if (result.transport_error != 0) {
                transport.send_error(result.transport_error, out);
                close_after = true;
                break;
            }
            for (const auto& packet : result.packets) transport.send(packet, out);
            if (result.drop) {
                close_after = true;
                break;
            }
        }
        if (!out.empty()) {
            auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out), as_tuple_awaitable);
            if (wec) co_return;
        }
        if (close_after) {
            std::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
            co_return;
        }
    }
}

Sandbox::Sandbox(World world, int dc_count) : impl_(std::make_unique<Impl>(std::move(world), dc_count)) {}

Sandbox::~Sandbox() { stop(); }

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
        asio::co_spawn(im.io, im.accept_loop(*im.acceptors[static_cast<std::size_t>(dc - 1)], dc), asio::detached);
    }
    im.control_port = im.control.start();
    im.thread = std::thread([&im] {
        try {
            im.io.run();
        } catch (const std::exception& e) {
            ZK_LOG_ERROR("sandbox: loop stopped: {}", e.what());
        }
    });
}

void Sandbox::stop() {
    if (!impl_) return;
    auto& im = *impl_;
    im.control.stop();
    im.io.stop();
    if (im.thread.joinable()) im.thread.join();
}

std::vector<mtproto::DcAddress> Sandbox::dc_addresses() const { return impl_->addresses; }
std::string Sandbox::public_key_pem() const { return impl_->key.public_pem(); }
int Sandbox::control_port() const { return impl_->control_port; }
FaultBoard& Sandbox::faults() { return impl_->faults; }

base::Json Sandbox::ready_json(const std::string& public_key_path) const {
    base::Json dcs = base::Json::array();
    for (const auto& a : impl_->addresses) dcs.push_back({{"id", a.dc_id}, {"host", a.host}, {"port", a.port}});
    base::Json j;
    j["dcs"] = std::move(dcs);
    j["rsa_public_key"] = public_key_path;
    j["control_port"] = impl_->control_port;
    return j;
}

}  // namespace sandbox
