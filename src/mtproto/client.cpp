#include "mtproto/client.h"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <ctime>

#include "base/log.h"
#include "base/time.h"
#include "mtproto/async.h"
#include "mtproto/client_peers.h"
#include "mtproto/errors.h"
#include "mtproto/net/dc_link.h"
#include "mtproto/tl/codec.h"

namespace mtproto {

using tl::make;
using tl::Object;
using tl::Value;

namespace {

constexpr int API_LAYER = 223;
// A call follows at most this many DC moves; Telegram sends one, a loop
// between DCs would be a server fault.
constexpr int MAX_MIGRATIONS = 3;
constexpr double VISIBLE_PAUSE_SECONDS = 5.0;

// NB: GCC 12 miscompiles braced initializer lists inside coroutine bodies, so
// requests are built by plain functions.
Object init_wrapper(const ClientOptions& o, Object query) {
    Object init = make("initConnection", {{"api_id", o.api_id},
                                          {"device_model", o.device_model},
                                          {"system_version", o.system_version},
                                          {"app_version", o.app_version},
                                          {"system_lang_code", o.system_lang_code},
                                          {"lang_pack", ""},
                                          {"lang_code", o.lang_code},
                                          {"query", std::move(query)}});
    return make("invokeWithLayer", {{"layer", API_LAYER}, {"query", std::move(init)}});
}

Object export_request(int dc) {
    return make("auth.exportAuthorization", {{"dc_id", dc}});
}
Object import_request(const Object& exported) {
    return make("auth.importAuthorization",
                {{"id", exported["id"].as_long()}, {"bytes", exported["bytes"].as_bytes()}});
}
Object config_request() {
    return make("help.getConfig");
}

// Keeps one plain address per DC, the first in list order: two ordinary entries for DC 2 give only
// the first one's host and port. A config without dc_options gives an empty list, which connect
// takes as nothing to store.
std::vector<DcAddress> main_dc_options(const Object& config) {
    std::vector<DcAddress> out;
    if (!config.has("dc_options")) return out;
    for (const auto& v : config["dc_options"].as_vector()) {
        const Object& o = v.as_object();
        auto flag = [&](const char* f) { return o.has(f) && o[f].as_bool(); };
        if (flag("ipv6") || flag("media_only") || flag("cdn") || flag("tcpo_only")) continue;
        int id = o["id"].as_int();
        bool known = false;
        for (const auto& a : out) known = known || a.dc_id == id;
        if (!known)
            out.push_back({id, o["ip_address"].as_string(), static_cast<std::uint16_t>(o["port"].as_int())});
    }
    return out;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(base::now().time_since_epoch()).count();
}

}  // namespace

Client::Client(asio::any_io_executor executor, ClientOptions options, std::shared_ptr<SessionStore> store,
               net::Endpoints endpoints)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      store_(std::move(store)),
      endpoints_(std::move(endpoints)),
      flood_(store_) {
    session_ = store_->load_session();
    if (session_.home_dc == 0) session_.home_dc = options_.default_dc;
    if (session_.api_id == 0) session_.api_id = options_.api_id;
    // Addresses announced by a DC earlier; an environment override wins.
    if (!endpoints_.overridden) {
        for (const auto& a : store_->load_dc_addresses()) endpoints_.dcs[a.dc_id] = a;
    }
}

Client::~Client() {
    for (auto& [dc, l] : links_) l->stop();
    flood_.flush();
}

net::DcLink& Client::link(int dc) {
    auto it = links_.find(dc);
    if (it != links_.end()) return *it->second;
    net::DcLinkConfig cfg;
    cfg.dc_id = dc;
    cfg.address = endpoints_.address(dc);
    cfg.rsa_keys = endpoints_.rsa_keys;
    cfg.transport = options_.transport;
    cfg.connect_limit = options_.connect_limit;
    cfg.ping_interval = options_.ping_interval;
    cfg.pong_limit = options_.pong_limit;
    cfg.wall_clock = options_.wall_clock;
    cfg.wrap_first = [this](Object q) { return init_wrapper(options_, std::move(q)); };
    cfg.on_new_key = [this, dc](const std::string& key) {
        session_.auth_keys[dc] = std::vector<std::uint8_t>(key.begin(), key.end());
        session_.server_state.erase(dc);
        save_session();
    };
    cfg.on_server_state = [this, dc](const DcServerState& state) {
        if (!session_.auth_keys.count(dc)) return;
        session_.server_state[dc] = state;
        save_session();
    };
    cfg.on_key_dropped = [this, dc] {
        session_.auth_keys.erase(dc);
        session_.server_state.erase(dc);
        // The account was signed in with that key; it is gone with it.
        if (dc == session_.home_dc) session_.user_id.reset();
        save_session();
    };
    cfg.on_update = [this, dc](const std::string& body) {
        if (!update_handler_) return;
        try {
            update_handler_(tl::decode(body));
        } catch (const std::exception& e) {
            ZK_LOG_WARN("mtproto.session: DC {} sent an update we cannot read: {}", dc, e.what());
        }
    };
    std::optional<std::string> key;
    if (auto k = session_.auth_keys.find(dc); k != session_.auth_keys.end() && !k->second.empty()) {
        key = std::string(k->second.begin(), k->second.end());
        if (auto st = session_.server_state.find(dc); st != session_.server_state.end())
            cfg.server_state = st->second;
    }
    auto l = std::make_shared<net::DcLink>(executor_, std::move(cfg), std::move(key));
    auto& ref = *l;
    links_[dc] = std::move(l);
    return ref;
}

void Client::save_session() {
    session_.date = std::chrono::duration_cast<std::chrono::seconds>(base::now().time_since_epoch()).count();
    try {
        store_->save_session(session_);
    } catch (const std::exception& e) {
        // The session still works in memory; the next save retries.
        ZK_LOG_ERROR("mtproto.session: cannot save the session: {}", e.what());
    }
}

void Client::remember_peers(const std::vector<PeerRecord>& peers) {
    if (peers.empty()) return;
    try {
        store_->save_peers(peers);
    } catch (const std::exception& e) {
        ZK_LOG_WARN("mtproto.session: cannot save peers: {}", e.what());
    }
}

void Client::remember_reply(const Value& reply) {
    remember_peers(collect_peers(reply));
    if (!reply.is_object()) return;
    // A QR sign-in ends in auth.loginTokenSuccess, which carries the same
    // authorization as a code sign-in.
    const Object* auth = &reply.as_object();
    if (auth->name() == "auth.loginTokenSuccess" && auth->has("authorization") &&
        (*auth)["authorization"].is_object())
        auth = &(*auth)["authorization"].as_object();
    if (auth->name() == "auth.authorization") {
        const Object& user = (*auth)["user"].as_object();
        if (user.name() == "user") {
            session_.user_id = user["id"].as_long();
            session_.is_bot = user.has("bot") && user["bot"].as_bool();
            save_session();
            ZK_LOG_INFO("mtproto.session: signed in on DC {}", session_.home_dc);
        }
    }
}

asio::awaitable<Value> Client::invoke_on(int dc, const Object& request,
                                         std::chrono::steady_clock::time_point deadline) {
    // Checked before link(dc), so a stopped client makes no new link. The request is held by
    // reference across the wait, so the caller has to keep it alive until the result is in.
    if (stopped_) throw CancelledError("client stopped");
    std::string body = co_await link(dc).call(request, deadline);
    co_return tl::decode_result(body, request);
}

asio::awaitable<void> Client::move_home(int new_dc, std::chrono::steady_clock::time_point deadline) {
    int old_dc = session_.home_dc;
    if (new_dc == old_dc) throw ProtocolError("DC " + std::to_string(old_dc) + " sent a move to itself");
    ZK_LOG_INFO("mtproto.session: moving from DC {} to DC {}", old_dc, new_dc);
    if (session_.user_id) {
        // The old DC has to issue the export because the account is signed in there; the new DC
        // then accepts its id and bytes. If either call throws, home_dc is still the old DC and
        // the next call starts from there.
        Value exported = co_await invoke_on(old_dc, export_request(new_dc), deadline);
        Value imported = co_await invoke_on(new_dc, import_request(exported.as_object()), deadline);
        // Set before remember_reply, which saves the session and logs the home DC; the other order
        // would write the imported user with the old DC.
        session_.home_dc = new_dc;
        remember_reply(imported);
    }
    session_.home_dc = new_dc;
    save_session();
}

std::map<std::string, std::int64_t> Client::calls_sent() const {
    std::lock_guard lock(calls_mutex_);
    return calls_sent_;
}

asio::awaitable<Value> Client::invoke(Object request, std::optional<std::chrono::milliseconds> limit) {
    const std::string body = co_await call(request, limit);
    Value v = tl::decode_result(body, request);
    remember_reply(v);
    flood_.on_answer(request.name(), post_search_quota_of(v), unix_now());
    co_return v;
}

asio::awaitable<tl::HotReply> Client::invoke_hot(Object request,
                                                 std::optional<std::chrono::milliseconds> limit) {
    if (!tl::has_hot_reply(request)) throw std::invalid_argument(request.name() + " has no typed reply");
    auto body = std::make_shared<const std::string>(co_await call(request, limit));
    tl::HotReply reply = tl::decode_hot_result(std::move(body), request);
    remember_peers(collect_peers(reply));
    const auto* messages = std::get_if<tl::MessagesReply>(&reply);
    flood_.on_answer(request.name(), messages ? post_search_quota_of(*messages) : std::nullopt, unix_now());
    co_return reply;
}

asio::awaitable<std::string> Client::call(const Object& request,
                                          std::optional<std::chrono::milliseconds> limit) {
    const std::string method = request.name();
    if (auto left = flood_.held_off(method, unix_now())) {
        ZK_LOG_INFO("mtproto.flood: {} not sent, Telegram's wait has {} s to run", method, left->count());
        throw RpcError(420, "FLOOD_WAIT_" + std::to_string(left->count()));
    }
    if (const double pause_s = flood_.pause_before(method); pause_s > 0) {
        // Short pauses are routine; a longer one is worth a line in the log.
        if (pause_s >= VISIBLE_PAUSE_SECONDS)
            ZK_LOG_INFO("mtproto.flood: {} slowed down after short waits: {:.1f} s before the call", method,
                        pause_s);
        co_await base::pause(base::Seconds(pause_s));
    }
    auto deadline = std::chrono::steady_clock::now() + limit.value_or(options_.call_limit);
    flood_.on_send(method, unix_now());
    {
        std::lock_guard lock(calls_mutex_);
        ++calls_sent_[method];
    }
    for (int moves = 0;; ++moves) {
        int move_to = 0;
        try {
            if (stopped_) throw CancelledError("client stopped");
            co_return co_await link(session_.home_dc).call(request, deadline);
        } catch (const RpcError& e) {
            if (e.base_name() == "FLOOD_WAIT" && e.wait_seconds().value_or(0) > 0) {
                FloodNotice notice =
                    flood_.on_flood(method, std::chrono::seconds(*e.wait_seconds()), unix_now());
                if (flood_handler_) flood_handler_(notice);
                throw;
            }
            if (e.name() == "AUTH_KEY_UNREGISTERED" && session_.user_id) {
                // The key works but Telegram no longer counts it as signed in
                // (the session was ended from another device, or it expired).
                ZK_LOG_WARN(
                    "mtproto.session: DC {} answered AUTH_KEY_UNREGISTERED; the account is signed out",
                    session_.home_dc);
                session_.user_id.reset();
                save_session();
            }
            if (!e.moves_home_dc() || !e.migrate_dc() || moves >= MAX_MIGRATIONS) throw;
            if (!endpoints_.dcs.count(*e.migrate_dc())) throw;
            move_to = *e.migrate_dc();  // moved below: no co_await inside a handler
        }
        co_await move_home(move_to, deadline);
    }
}

asio::awaitable<void> Client::connect() {
    Value config = co_await invoke(config_request());
    auto options = main_dc_options(config.as_object());
    if (!options.empty()) {
        try {
            // Stored even under an override, since the constructor decides whether stored
            // addresses are used. Links already made are left as they are.
            store_->save_dc_addresses(options);
        } catch (const std::exception& e) {
            ZK_LOG_WARN("mtproto.session: cannot save DC addresses: {}", e.what());
        }
        if (!endpoints_.overridden) {
            for (const auto& a : options) endpoints_.dcs[a.dc_id] = a;
        }
    }
}

asio::awaitable<void> Client::stop() {
    stopped_ = true;
    flood_.flush();
    for (auto& [dc, l] : links_) l->stop();
    try {
        store_->flush_peers();
    } catch (const std::exception& e) {
        ZK_LOG_WARN("mtproto.session: cannot save peers: {}", e.what());
    }
    // Let the tasks see the cancellation before the caller tears down.
    co_await asio::post(executor_, asio::use_awaitable);
}

}  // namespace mtproto
