// POSIX only: the loopback proxies are Debian programs started with posix_spawn.
#ifndef _WIN32
#include "sandbox_proxies.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sandbox_test {

namespace fs = std::filesystem;
using asio::ip::tcp;

int free_port() {
    asio::io_context io;
    // Port 0 lets the system choose; the acceptor closes on return, which frees the number for the
    // child.
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return a.local_endpoint().port();
}

void wait_listening(int port) {
    asio::io_context io;
    // 200 tries with 25 ms between them make up the 5 s, and each try uses a new socket.
    for (int i = 0; i < 200; ++i) {
        tcp::socket s(io);
        std::error_code ec;
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)), ec);
        if (!ec) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("nothing listens on port " + std::to_string(port));
}

ChildProcess::ChildProcess(std::vector<std::string> argv) {
    if (!fs::exists(argv.at(0))) throw std::runtime_error(argv[0] + " is missing: run scripts/setup");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // posix_spawn needs a null after the last argument. The pointers refer into argv, which
    // outlives the call.
    args.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0].c_str(), nullptr, nullptr, args.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + argv[0]);
    }
}

ChildProcess::~ChildProcess() {
    ::kill(pid_, SIGTERM);
    // Waiting after the signal reaps the child, so no zombie is left and the process is gone when
    // the destructor returns.
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

std::unique_ptr<ChildProcess> start_microsocks(int port, const std::string& user,
                                               const std::string& password) {
    std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
    // The child has an owner before the wait, so it is stopped even if the wait throws.
    auto child = std::make_unique<ChildProcess>(argv);
    wait_listening(port);
    return child;
}

std::unique_ptr<ChildProcess> start_tinyproxy(const fs::path& dir, int port, const std::string& basic_auth) {
    const fs::path conf = dir / ("tinyproxy_" + std::to_string(port) + ".conf");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // proxy reads it.
    std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                        << "MaxClients 20\nLogLevel Critical\nLogFile \"" << (dir / "tinyproxy.log").string()
                        << "\"\n"
                        << (basic_auth.empty() ? "" : "BasicAuth " + basic_auth + "\n");
    // With -d the proxy stays in the foreground, so the spawned pid is the proxy itself.
    auto child = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf.string()});
    wait_listening(port);
    return child;
}

}  // namespace sandbox_test
#endif
