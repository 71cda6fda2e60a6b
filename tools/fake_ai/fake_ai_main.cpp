// fake-ai: the loopback AI service as a program, for benchmarks and trying the
// command line without a real provider. Prints "PORT" on one line when ready.
#include "fake_ai_server.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}
}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Loopback OpenAI-compatible test service"};
    int port = 0;
    int delay_ms = 0;
    std::string ready_file;
    app.add_option("--port", port, "Port on 127.0.0.1 (0 picks a free one)");
    app.add_option("--delay-ms", delay_ms, "Delay of every chat completion");
    app.add_option("--ready-file", ready_file, "File that receives the port once listening");
    CLI11_PARSE(app, argc, argv);

    fake_ai::FakeAiServer server;
    server.start(port);
    server.set_delay(std::chrono::milliseconds(delay_ms));
    std::printf("%d\n", server.port());
    std::fflush(stdout);
    if (!ready_file.empty()) std::ofstream(ready_file) << server.port() << "\n";
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    server.stop();
    return 0;
}
