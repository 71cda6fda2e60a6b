// A whole discover_chats against the loopback sandbox on virtual time: 24
// channel queries and 16 hashtags over a generated world of 2,000 channels,
// through the product's own client over real sockets. Prints the real time
// spent, the virtual time the pauses and waits add up to, their ratio, and
// the contacts.resolveUsername calls with and without the peer-cache lookup.
//   build/release/bin/discovery_sandbox_bench [world.json]
#include "discovery/chat_finder.h"

#include "app/events.h"
#include "base/json.h"
#include "base/pacer.h"
#include "mtproto/client.h"
#include "mtproto/reads.h"
#include "sandbox_running.h"
#include "store/db.h"

#include <asio/io_context.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Runs one discovery twice over the same generated world, first with the client itself as the
// caller and then through a wrapper that hides usernames, so the two printed rows differ only in
// that lookup. main parses the world once and run_once builds a fresh data directory, database,
// sandbox and signed-in client for each row. The pacer is process-wide state: run_once swaps in a
// virtual one before anything can pause and puts the old one back at the end. Call counts come
// from the sandbox's log and query counts from the app's event history, both read after the client
// has finished.
const std::vector<std::string> KEYWORDS{
    "психолог",  "коуч",          "юрист",      "логопед",    "нутрициолог", "психотерапевт",
    "наставник", "ментор",        "диетолог",   "адвокат",    "астролог",    "тренер",
    "педагог",   "репетитор",     "бухгалтер",  "маркетолог", "стилист",     "дизайнер",
    "риелтор",   "нейропсихолог", "дефектолог", "сексолог",   "гештальт",    "психиатр"};

// The peer cache as it was before the lookup used it for usernames: ids and
// hashes are found, usernames never.
class NoUsernameLookup final : public mtproto::SessionStore {
  public:
    explicit NoUsernameLookup(mtproto::SessionStore& inner) : inner_(inner) {}
    mtproto::StoredSession load_session() override { return inner_.load_session(); }
    void save_session(const mtproto::StoredSession& s) override { inner_.save_session(s); }
    void save_peers(const std::vector<mtproto::PeerRecord>& p) override { inner_.save_peers(p); }
    std::optional<mtproto::PeerRecord> find_peer(mtproto::PeerKind k, std::int64_t id) override {
        return inner_.find_peer(k, id);
    }
    std::optional<mtproto::PeerRecord> find_peer_by_username(std::string_view) override {
        return std::nullopt;
    }
    std::vector<mtproto::DcAddress> load_dc_addresses() override { return inner_.load_dc_addresses(); }
    void save_dc_addresses(const std::vector<mtproto::DcAddress>& a) override { inner_.save_dc_addresses(a); }
    mtproto::AccountLimits load_limits() override { return inner_.load_limits(); }
    void save_limits(const mtproto::AccountLimits& l) override { inner_.save_limits(l); }

  private:
    mtproto::SessionStore& inner_;
};

class WithoutUsernameCache final : public mtproto::ApiCaller {
  public:
    explicit WithoutUsernameCache(mtproto::ApiCaller& inner) : inner_(inner), store_(inner.peers()) {}
    asio::awaitable<mtproto::tl::Value> invoke(mtproto::tl::Object request,
                                               std::optional<std::chrono::milliseconds> limit) override {
        return inner_.invoke(std::move(request), limit);
    }
    asio::awaitable<mtproto::tl::HotReply> invoke_hot(
        mtproto::tl::Object request, std::optional<std::chrono::milliseconds> limit) override {
        return inner_.invoke_hot(std::move(request), limit);
    }
    mtproto::SessionStore& peers() override { return store_; }

  private:
    mtproto::ApiCaller& inner_;
    NoUsernameLookup store_;
};

// The measurements of one run, which become one printed row. real_s and virtual_s are both in
// seconds, so their ratio has no unit.
struct Figures {
    double real_s = 0;
    double virtual_s = 0;
    int stored = 0;
    int resolves = 0;
    int calls = 0;
    int queries = 0;
    int hashtags = 0;
};

Figures run_once(const base::Json& world, bool username_cache) {
    const fs::path dir = fs::temp_directory_path() / ("discovery_bench_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    store::init_db(dir / "data" / "korvana.db");
    auto old = base::current_pacer();
    auto pacer = std::make_shared<base::VirtualPacer>();
    base::set_pacer(pacer);

    sandbox_test::RunningSandbox sandbox(sandbox::World::from_json(world));
    discovery::DiscoveryEnvironment env;
    env.where = app::EnvLocations{dir, dir, dir / "data"};
    env.endpoints = sandbox.endpoints();
    const base::Json chats = {{"keywords_for_search", KEYWORDS}, {"manual", base::Json::array()}};
    Figures f;
    std::chrono::steady_clock::duration spent{};
    std::size_t waits_before = 0;
    sandbox_test::run_client(
        [&](asio::io_context& io) -> asio::awaitable<void> {
            mtproto::ClientOptions o;
            o.api_id = 12345;
            o.api_hash = "0123456789abcdef0123456789abcdef";
            mtproto::Client client(io.get_executor(), o, std::make_shared<mtproto::MemorySessionStore>(),
                                   sandbox.endpoints());
            co_await client.connect();
            mtproto::tl::Object sent = co_await mtproto::send_code(client, "+79161234567", 12345,
                                                                   "0123456789abcdef0123456789abcdef");
            (void)co_await mtproto::sign_in(client, "+79161234567", sent["phone_code_hash"].as_string(),
                                            "12345");
            sandbox.faults().clear_calls();
            waits_before = pacer->waits().size();
            WithoutUsernameCache plain(client);
            mtproto::ApiCaller& caller = username_cache ? static_cast<mtproto::ApiCaller&>(client) : plain;
            const auto t0 = std::chrono::steady_clock::now();
            f.stored = co_await discovery::discover_chats(caller, chats, 300, env);
            spent = std::chrono::steady_clock::now() - t0;
            co_await client.stop();
        },
        std::chrono::seconds(600));
    const auto waits = pacer->waits();
    for (std::size_t i = waits_before; i < waits.size(); ++i) f.virtual_s += waits[i].count();
    f.real_s = std::chrono::duration<double>(spent).count();
    for (const auto& c : sandbox.faults().calls()) {
        ++f.calls;
        f.resolves += c.method == "contacts.resolveUsername";
    }
    for (const auto& e : app::history()) {
        if (details_json(e).value("status", "") != "expanded") continue;
        f.queries = details_json(e).value("channelQueries", 0);
        f.hashtags = details_json(e).value("hashtags", 0);
    }
    base::set_pacer(old);
    fs::remove_all(dir);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : ZENTRIK_BENCH_WORLD;
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    const base::Json world = base::parse_json(text.str());
    std::printf("world: %s (%zu channels and groups)\n", path.c_str(), world["channels"].size());
    for (bool cache : {true, false}) {
        const Figures f = run_once(world, cache);
        // The ratio falls back to 0 when no virtual time was recorded, which avoids a division by
        // zero. As an example, 2 s real over 400 s virtual prints 0.0050.
        std::printf(
            "%-28s %d channel queries, %d hashtags: real %.3f s, virtual %.1f s, real/virtual %.4f, "
            "stored %d, calls %d, contacts.resolveUsername %d\n",
            cache ? "with the peer-cache lookup:" : "without it:", f.queries, f.hashtags, f.real_s,
            f.virtual_s, f.virtual_s > 0 ? f.real_s / f.virtual_s : 0.0, f.stored, f.calls, f.resolves);
    }
    return 0;
}
