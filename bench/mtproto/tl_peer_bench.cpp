// Our TL decoding against mtcute's TL reader (npm @mtcute/tl-runtime with the
// reader map of the schema package the build pins), on the same bytes: one
// messages.channelMessages reply of 100 posts (channel_messages_reply.h).
// Each pair is one round of ours and the peer's process right after it; the
// ratio is taken pair by pair. Ours: the typed decoding the run uses for hot
// replies, and the generic tree for comparison.
//
//   bench_tl_peer [--pairs N] [--peers DIR]   (DIR: where bench/peers/setup put the peer)
#include "channel_messages_reply.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/hot_replies.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int ITERATIONS = 2000;
constexpr int ROUNDS = 7;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Microseconds per decode: the median of ROUNDS rounds of ITERATIONS decodes.
double time_decode(const std::function<std::size_t()>& decode) {
    std::vector<double> rounds;
    std::size_t sink = 0;
    for (int r = 0; r < ROUNDS; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < ITERATIONS; ++i) sink += decode();
        rounds.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
            ITERATIONS);
    }
    if (sink == 42) std::puts("");
    return median(rounds);
}

std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (pclose(p) != 0) out.clear();
    return out;
}

double json_number(const std::string& json, const std::string& key) {
    const auto at = json.find("\"" + key + "\":");
    if (at == std::string::npos) return -1;
    return std::atof(json.c_str() + at + key.size() + 3);
}

}  // namespace

int main(int argc, char** argv) {
    int pairs = 5;
    const char* home = std::getenv("HOME");
    std::string peers = std::getenv("ZK_PEERS_DIR") ? std::getenv("ZK_PEERS_DIR")
                        : home                      ? std::string(home) + "/.cache/zentrik-bench-peers"
                                                    : std::string(".");
    for (int i = 1; i + 1 < argc; ++i) {
        if (!std::strcmp(argv[i], "--pairs")) pairs = std::max(1, std::atoi(argv[i + 1]));
        if (!std::strcmp(argv[i], "--peers")) peers = argv[i + 1];
    }
    const std::string wire = bench::channel_messages_reply();
    const fs::path file = fs::temp_directory_path() / ("zk_tl_peer_" + std::to_string(::getpid()) + ".bin");
    std::ofstream(file, std::ios::binary) << wire;
    const std::string script = std::string(ZENTRIK_SOURCE_DIR) + "/bench/peers/tl_reader.cjs";
    const std::string cmd = "node '" + script + "' '" + peers + "' '" + file.string() + "' " +
                            std::to_string(ITERATIONS) + " " + std::to_string(ROUNDS);

    const auto typed = [&] {
        const auto r = mtproto::tl::decode_messages(wire);
        return r.messages.size() + r.users.size() + r.chats.size();
    };
    const auto generic = [&] { return mtproto::tl::decode(wire).fields().size(); };
    {
        const auto r = mtproto::tl::decode_messages(wire);
        std::printf("reply: %zu bytes, %zu messages, %zu chats, %zu users\n", wire.size(), r.messages.size(),
                    r.chats.size(), r.users.size());
    }
    std::vector<double> ours, tree, peer, ratio, tree_ratio;
    for (int p = 0; p < pairs; ++p) {
        const double t = time_decode(typed);
        const double g = time_decode(generic);
        const std::string out = run_capture(cmd);
        const double m = json_number(out, "us_per_decode");
        if (m <= 0 || json_number(out, "messages") != 100) {
            std::fprintf(stderr, "the peer did not run (bench/peers/setup installs it): %s\n", out.c_str());
            fs::remove(file);
            return 1;
        }
        ours.push_back(t);
        tree.push_back(g);
        peer.push_back(m);
        ratio.push_back(m / t);
        tree_ratio.push_back(m / g);
    }
    fs::remove(file);
    const auto range = [](const std::vector<double>& v) { return std::minmax_element(v.begin(), v.end()); };
    std::printf("decoding one messages.channelMessages reply, %d pairs (median, ratio range)\n", pairs);
    std::printf("  ours, typed records     %8.1f us\n", median(ours));
    std::printf("  ours, generic tree      %8.1f us\n", median(tree));
    std::printf("  mtcute TL reader        %8.1f us\n", median(peer));
    std::printf("  peer / ours (typed)     %8.1fx (%.1f-%.1f)  goal >= 3x: %s\n", median(ratio),
                *range(ratio).first, *range(ratio).second, median(ratio) >= 3 ? "met" : "NOT MET");
    std::printf("  peer / ours (tree)      %8.1fx (%.1f-%.1f)\n", median(tree_ratio),
                *range(tree_ratio).first, *range(tree_ratio).second);
    return 0;
}
