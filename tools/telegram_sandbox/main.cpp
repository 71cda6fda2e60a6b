// telegram-sandbox --world FILE [--dcs N] [--ready-file FILE] [--mtproxy-secret SECRET]
//
// Serves until SIGINT/SIGTERM. The ready file is written (atomically, by
// rename) once every port listens; tests wait for it to appear.
#include <CLI/CLI.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "mtproto/net/proxy.h"
#include "sandbox.h"

namespace {

// A signal handler may do little more than store to such a flag, so the real shutdown is left to
// the loop in main(), which looks at it every 100 ms.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    // The temporary file sits beside the target, because a rename cannot cross file systems:
    // ready.json is first written as ready.json.tmp.
    auto tmp = path;
    tmp += ".tmp";
    {
        // The inner block closes the stream, and so flushes it, before the rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, path);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Loopback Telegram for tests and demos: MTProto on 127.0.0.1 serving a JSON world");
    std::string world_path;
    int dcs = 0;
    std::string ready_path;
    app.add_option("--world", world_path, "world file (JSON)")->required();
    app.add_option("--dcs", dcs, "number of data centres (default: the world's, else 2)");
    app.add_option("--ready-file", ready_path, "JSON file to write once listening");
    std::string mtproxy_secret;
    app.add_option(
        "--mtproxy-secret", mtproxy_secret,
        "also serve as an MTProxy with this secret (hex: 16 bytes, dd + 16 bytes, ee + 16 bytes + domain)");
    CLI11_PARSE(app, argc, argv);

    try {
        sandbox::World world = sandbox::World::load_file(world_path);
        if (dcs <= 0) dcs = world.dc_count;
        sandbox::Sandbox sb(std::move(world), dcs);
        if (!mtproxy_secret.empty()) {
            mtproto::net::ProxyConfig proxy;
            mtproto::net::parse_mtproxy_secret(mtproxy_secret, proxy);
            sb.enable_mtproxy(proxy.secret, proxy.mode == mtproto::net::MtProxyMode::FakeTls
                                                ? proxy.tls_domain
                                                : std::string());
        }
        sb.start();

        std::filesystem::path key_path = ready_path.empty()
                                             ? std::filesystem::temp_directory_path() /
                                                   ("telegram-sandbox-" + std::to_string(::getpid()) + ".pem")
                                             : std::filesystem::path(ready_path + ".pem");
        write_file(key_path, sb.public_key_pem());
        std::string ready = sb.ready_text(std::filesystem::absolute(key_path).string());
        if (!ready_path.empty()) write_file(ready_path, ready);
        std::cout << ready << std::endl;

        std::signal(SIGINT, on_signal);
        std::signal(SIGTERM, on_signal);
        while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        sb.stop();
        std::error_code ec;
        std::filesystem::remove(key_path, ec);
        if (!ready_path.empty()) std::filesystem::remove(ready_path, ec);
    } catch (const std::exception& e) {
        std::cerr << "telegram-sandbox: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
