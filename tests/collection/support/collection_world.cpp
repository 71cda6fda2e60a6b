#include "collection/support/collection_world.h"
#include "base/process.h"

#include <asio/co_spawn.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "mtproto/reads.h"
#include "store/db.h"
#include "store/records.h"
#include "store/sql.h"

namespace collection_test {

namespace fs = std::filesystem;

namespace {

// The same id and hash go into the client options and the login code request, so keep both uses on
// these constants.
constexpr const char* API_HASH = "0123456789abcdef0123456789abcdef";
constexpr int API_ID = 12345;

fs::path fresh_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto d = fs::temp_directory_path() / ("collection_" + std::to_string(base::current_process_id()) + "_" +
                                          info->test_suite_name() + "_" + info->name());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

mtproto::ClientOptions client_options() {
    mtproto::ClientOptions o;
    o.api_id = API_ID;
    o.api_hash = API_HASH;
    o.device_model = "collection-itest";
    o.default_dc = 1;
    o.call_limit = std::chrono::seconds(20);
    o.connect_limit = std::chrono::seconds(10);
    return o;
}

}  // namespace

base::Json make_world(const base::Json& recipe) {
    auto dir =
        fs::temp_directory_path() / ("collection_recipe_" + std::to_string(base::current_process_id()));
    fs::create_directories(dir);
    auto in = dir / "recipe.json";
    auto out = dir / "world.json";
    std::ofstream(in, std::ios::binary) << base::dump_json(recipe);
    std::string cmd = std::string("\"") + ZENTRIK_PYTHON + "\" \"" + ZENTRIK_SOURCE_DIR +
                      "/tools/telegram_sandbox/make_world.py\" \"" + in.string() + "\" > \"" + out.string() +
                      "\"";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("the world generator failed: " + cmd);
    std::ifstream f(out, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    base::Json world = base::parse_json(ss.str());
    if (world.is_discarded()) throw std::runtime_error("the world generator wrote no JSON");
    return world;
}

// Members are initialised in the order the class declares them, so dir_ must stay declared ahead
// of db_path_, which is built from it.
CollectionWorld::CollectionWorld(const base::Json& recipe)
    : dir_(fresh_dir()), db_path_(dir_ / "korvana.db"), world_(make_world(recipe)) {
    store::init_db(db_path_);
    // The pacer in use is remembered before it is replaced, so the destructor can put it back for
    // the next test.
    previous_pacer_ = base::current_pacer();
    pacer_ = std::make_shared<base::VirtualPacer>(0.5, std::chrono::system_clock::now());
    base::set_pacer(pacer_);
    queue_ = app::subscribe();
    sandbox_ = std::make_unique<sandbox_test::RunningSandbox>(sandbox::World::from_json(world_), 2);
}

CollectionWorld::~CollectionWorld() {
    // The sandbox goes first, while the pacer, the queue and the directory it ran with still
    // exist.
    sandbox_.reset();
    app::unsubscribe(queue_);
    base::set_pacer(previous_pacer_);
    // With an error code remove_all reports failure without throwing, which matters in a
    // destructor, where an escaping exception would end the process.
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void CollectionWorld::run(
    const std::function<asio::awaitable<void>(mtproto::Client&, asio::io_context&)>& body) {
    const base::Json& reader = world_["users"][0];
    const std::string phone = reader["phone"];
    const std::string code = reader["code"];
    sandbox_test::run_client(
        [&](asio::io_context& io) -> asio::awaitable<void> {
            auto store = std::make_shared<mtproto::MemorySessionStore>();
            mtproto::ClientOptions options = client_options();
            options.call_limit = call_limit;
            mtproto::Client client(io.get_executor(), options, store, sandbox_->endpoints());
            co_await client.connect();
            auto sent = co_await mtproto::send_code(client, phone, API_ID, API_HASH);
            (void)co_await mtproto::sign_in(client, phone, sent["phone_code_hash"].as_string(), code);
            std::exception_ptr failure;
            try {
                co_await body(client, io);
            } catch (...) {
                failure = std::current_exception();
            }
            co_await client.stop();
            if (failure) std::rethrow_exception(failure);
        },
        std::chrono::seconds(120));
}

std::int64_t CollectionWorld::world_channel_id(const std::string& username) const {
    for (const auto& c : world_["channels"]) {
        // A channel without a username reads as an empty string here, so it is skipped instead of
        // raising an error.
        if (c.value("username", "") == username) return c["id"].get<std::int64_t>();
    }
    throw std::runtime_error("no channel @" + username + " in the world");
}

store::Chat CollectionWorld::store_channel(const std::string& username) {
    for (const auto& c : world_["channels"]) {
        if (c.value("username", "") != username) continue;
        store::ChatFields f;
        f.title = c["title"].get<std::string>();
        f.username = username;
        f.chat_type = c.value("kind", "channel") == "supergroup" ? "supergroup" : "channel";
        f.discovery_keyword = "психолог";
        return store::get_or_create_chat(c["id"].get<std::int64_t>(), f);
    }
    throw std::runtime_error("no channel @" + username + " in the world");
}

// The id is taken as given and not looked up in the world; username stays unset.
store::Chat CollectionWorld::store_channel_without_username(std::int64_t telegram_id,
                                                            const std::string& title) {
    store::ChatFields f;
    f.title = title;
    f.chat_type = "channel";
    return store::get_or_create_chat(telegram_id, f);
}

// Moves whatever is queued into seen_ and returns a copy of the full list, so repeated calls lose
// nothing and also return earlier events.
std::vector<app::ProcessEvent> CollectionWorld::events() {
    while (auto e = queue_->try_get()) seen_.push_back(std::move(*e));
    return seen_;
}

std::vector<app::ProcessEvent> CollectionWorld::events_of(const std::string& kind) {
    std::vector<app::ProcessEvent> out;
    for (const auto& e : events()) {
        if (details_json(e).value("kind", "") == kind) out.push_back(e);
    }
    return out;
}

int CollectionWorld::calls(const std::string& method) const {
    int n = 0;
    for (const auto& c : sandbox_->faults().calls()) n += c.method == method;
    return n;
}

std::vector<double> CollectionWorld::waits() const {
    std::vector<double> out;
    // Plain numbers in the pacer's own unit, in the order recorded, so tests can compare them
    // directly with values such as 1.0 or 2.5.
    for (auto w : pacer_->waits()) out.push_back(w.count());
    return out;
}

// Only the ids are queried here; each lead is loaded through the store, so tests see the fields as
// the program reads them.
std::vector<store::Lead> all_leads() {
    std::vector<store::Lead> out;
    auto conn = store::Connection::open(*store::current_db_path());
    auto st = conn.query("SELECT id FROM leads ORDER BY id");
    while (st.step()) out.push_back(*store::get_lead(st.int64(0)));
    return out;
}

std::vector<store::ParseSession> all_parse_sessions() {
    std::vector<store::ParseSession> out;
    auto conn = store::Connection::open(*store::current_db_path());
    // The columns are read by position below, so their order here must match the indexes.
    auto st = conn.query(
        "SELECT id, chat_id, run_id, messages_parsed, leads_found, status FROM parse_sessions ORDER BY id");
    while (st.step()) {
        store::ParseSession s;
        s.id = st.int64(0);
        // The optional readers keep NULL apart from zero, so a session outside a run has no run id
        // instead of 0.
        s.chat_id = st.opt_int64(1);
        s.run_id = st.opt_int64(2);
        s.messages_parsed = st.opt_int64(3);
        s.leads_found = st.opt_int64(4);
        s.status = st.opt_text(5);
        out.push_back(s);
    }
    return out;
}

std::optional<store::Chat> chat_by_telegram_id(std::int64_t telegram_id) {
    auto conn = store::Connection::open(*store::current_db_path());
    std::int64_t id = conn.scalar_int("SELECT id FROM chats WHERE telegram_id = ?", telegram_id);
    // A result of 0 is taken as no such row, which works as long as no chat has the id 0.
    if (id == 0) return std::nullopt;
    return store::get_chat(id);
}

}  // namespace collection_test
