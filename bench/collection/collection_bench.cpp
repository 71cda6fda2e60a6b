// One batch of comment collection against the in-process sandbox on virtual
// time: 50 channels of 30 posts with 100 comments each, the channels found by
// a channel search first (so the peer cache holds them), then the description
// pass over the same batch. Prints real time against the virtual time of the
// pauses and waits, CPU per stored lead, peak memory and the username
// resolutions.
//
//   collection_bench [channels posts comments]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <asio/io_context.hpp>

#include "base/json.h"
#include "base/pacer.h"
#include "collection/description_contacts.h"
#include "collection/parser.h"
#include "mtproto/client.h"
#include "mtproto/reads.h"
#include "sandbox_running.h"
#include "store/db.h"
#include "store/records.h"
#include "store/runs.h"

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr const char* API_HASH = "0123456789abcdef0123456789abcdef";
constexpr int API_ID = 12345;
// The generator files the channels under this text and the client later searches for it, so the
// search finds them only while both places use the same constant.
constexpr const char* QUERY = "психолог";

// Counts the CPU time of the calling thread alone, so a difference of two readings means something
// only when both are taken on the same thread.
double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sums all threads of the process, which brings in the sandbox that runs inside it.
double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Writes the recipe into dir, which must exist, runs the Python generator with its output
// redirected to world.json, and parses that file back. A non-zero exit of the generator throws
// before the file is read.
Json generate(const fs::path& dir, int channels, int posts, int comments) {
    Json recipe = {{"bulk", {{"channels", channels}, {"posts", posts}, {"comments", comments}}}};
    // Every channel is found by one search, as discovery would have found it.
    Json keys = Json::array();
    for (int c = 0; c < channels; ++c) {
        // Numbers are padded to three digits, so 7 gives bulk007, while 1000 simply grows to
        // bulk1000. Even the largest int needs 15 bytes with the terminator.
        char key[16];
        std::snprintf(key, sizeof key, "bulk%03d", c);
        keys.push_back(key);
    }
    // The temporary stream is closed at the end of this statement, so the recipe is flushed before
    // the generator opens it.
    std::ofstream(dir / "recipe.json") << base::dump_json(recipe);
    std::string cmd = std::string("\"") + ZENTRIK_PYTHON + "\" \"" + ZENTRIK_SOURCE_DIR +
                      "/tools/telegram_sandbox/make_world.py\" \"" + (dir / "recipe.json").string() +
                      "\" > \"" + (dir / "world.json").string() + "\"";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("world generator failed");
    std::ifstream in(dir / "world.json");
    std::stringstream ss;
    ss << in.rdbuf();
    Json world = base::parse_json(ss.str());
    // One query maps to the whole list of keys, so a single search can bring in the batch.
    world["channel_search"] = {{QUERY, keys}};
    return world;
}

}  // namespace

int main(int argc, char** argv) {
    const int channels = argc > 1 ? std::atoi(argv[1]) : 50;
    const int posts = argc > 2 ? std::atoi(argv[2]) : 30;
    const int comments = argc > 3 ? std::atoi(argv[3]) : 100;
    // The process id keeps the folders of two simultaneous runs apart.
    auto dir = fs::temp_directory_path() / ("collection_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);

    Json world = generate(dir, channels, posts, comments);
    // Has to come before the chats and the run are stored below.
    store::init_db(dir / "korvana.db");
    auto pacer = std::make_shared<base::VirtualPacer>(0.5);
    // The pointer is kept here as well, because the virtual time of the batch is read from the
    // same pacer that the library waits on.
    base::set_pacer(pacer);
    sandbox_test::RunningSandbox sb(sandbox::World::from_json(world), 2);

    std::vector<store::Chat> chats;
    for (const auto& c : world["channels"]) {
        // A channel without a username is left out, since the fields below read it
        // unconditionally.
        if (!c.contains("username")) continue;
        store::ChatFields f;
        f.title = c["title"].get<std::string>();
        f.username = c["username"].get<std::string>();
        f.chat_type = "channel";
        // The id is taken from the world, so a stored chat refers to the channel that the sandbox
        // serves.
        chats.push_back(store::get_or_create_chat(c["id"].get<std::int64_t>(), f));
    }
    const auto run_id = store::create_search_run().id;
    const std::string phone = world["users"][0]["phone"];
    const std::string code = world["users"][0]["code"];

    collection::ParseTotals totals;
    std::int64_t contacts = 0;
    // These live outside the coroutine, which fills them by reference; they are printed once
    // run_client has returned.
    double real_s = 0, thread_cpu_s = 0, process_cpu_s = 0, virtual_s = 0;
    std::size_t resolves_before = 0;
    sandbox_test::run_client(
        [&](asio::io_context& io) -> asio::awaitable<void> {
            mtproto::ClientOptions o;
            o.api_id = API_ID;
            o.api_hash = API_HASH;
            o.default_dc = 1;
            // A new store for each process, so the sign-in by code below is needed every time.
            auto store = std::make_shared<mtproto::MemorySessionStore>();
            mtproto::Client client(io.get_executor(), o, store, sb.endpoints());
            co_await client.connect();
            // The reply carries phone_code_hash, which sign_in must send back together with the
            // code.
            auto sent = co_await mtproto::send_code(client, phone, API_ID, API_HASH);
            (void)co_await mtproto::sign_in(client, phone, sent["phone_code_hash"].as_string(), code);
            (void)co_await mtproto::search_contacts(client, QUERY, 100);
            // Resolutions made up to here belong to the sign-in and the search; they are
            // subtracted from the final count.
            for (const auto& c : sb.faults().calls())
                resolves_before += c.method == "contacts.resolveUsername";

            // The clocks start only now, so connecting, signing in and searching stay out of the
            // figures.
            const auto v0 = pacer->now();
            const auto t0 = std::chrono::steady_clock::now();
            const double c0 = thread_cpu_seconds(), p0 = process_cpu_seconds();
            totals = co_await collection::run_parse_readonly(client, Json::object(), run_id, chats);
            real_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            thread_cpu_s = thread_cpu_seconds() - c0;
            process_cpu_s = process_cpu_seconds() - p0;
            virtual_s = std::chrono::duration<double>(pacer->now() - v0).count();
            // Runs after the readings were taken, so its time is not in the figures, but its
            // username resolutions are in the final count.
            contacts = co_await collection::run_parse_admins_readonly(client, run_id, chats);
            co_await client.stop();
        },
        std::chrono::seconds(600));

    std::size_t resolves = 0;
    for (const auto& c : sb.faults().calls()) resolves += c.method == "contacts.resolveUsername";
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // The waits of all channels add up in virtual_s, so dividing by the number handled at once
    // estimates the elapsed time: 200 s at 4 at a time would be 50 s.
    const double parallel_virtual_s = virtual_s / collection::PARALLEL_CHANNELS;
    std::printf("batch: %d channels x %d posts x %d comments\n", channels, posts, comments);
    std::printf("comments counted %lld, leads stored %lld, description contacts %lld\n",
                static_cast<long long>(totals.messages_parsed), static_cast<long long>(totals.leads_found),
                static_cast<long long>(contacts));
    std::printf("real %.3f s; virtual pauses and waits %.1f s in all, %.1f s with %d channels at a time\n",
                real_s, virtual_s, parallel_virtual_s, collection::PARALLEL_CHANNELS);
    std::printf("real / virtual: %.5f (all waits), %.5f (at %d at a time); goal <= 0.01\n",
                real_s / virtual_s, real_s / parallel_virtual_s, collection::PARALLEL_CHANNELS);
    // The divisor is at least 1, so a batch without leads does not divide by zero. For example,
    // 0.02 s over 5000 leads prints 4.0 us.
    std::printf(
        "CPU of the run's thread per stored lead: %.1f us; whole process (sandbox included): %.1f us\n",
        1e6 * thread_cpu_s / static_cast<double>(std::max<std::int64_t>(totals.leads_found, 1)),
        1e6 * process_cpu_s / static_cast<double>(std::max<std::int64_t>(totals.leads_found, 1)));
    // Linux reports ru_maxrss in kilobytes. RUSAGE_SELF leaves out the Python child, but the peak
    // covers the whole life of this process, parsing the world included.
    std::printf("peak resident memory (sandbox and its world included): %.1f MB\n",
                static_cast<double>(ru.ru_maxrss) / 1024.0);
    std::printf("contacts.resolveUsername calls for the batch: %zu (goal 0)\n", resolves - resolves_before);
    std::error_code ec;
    // With an error code, a failed clean-up does not throw after the results are printed.
    fs::remove_all(dir, ec);
    return 0;
}
