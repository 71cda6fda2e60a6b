#include "api.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "mtproto/errors.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/schema.h"
#include "mtproto/tl/wire.h"

namespace sandbox {

using mtproto::RpcError;
using mtproto::tl::make;
using mtproto::tl::Object;
using mtproto::tl::Value;
using Vec = mtproto::tl::Value::Vector;

namespace {

constexpr int API_LAYER = 223;
// Larger limits are cut down to this and not refused: a request for 500 gets at most 100.
constexpr int MAX_PAGE = 100;
constexpr int CONFIG_LIFETIME_S = 3600;

std::int32_t now_s() {
    return static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// For World values kept in 64 bits that go into 32-bit TL int fields, such as dates.
std::int32_t i32(std::int64_t v) {
    return static_cast<std::int32_t>(v);
}

Value peer_channel(std::int64_t id) {
    return make("peerChannel", {{"channel_id", id}});
}
Value peer_user(std::int64_t id) {
    return make("peerUser", {{"user_id", id}});
}

// Methods a key may call before it is signed in; a key that owes its
// two-step password may also fetch the password parameters.
bool allowed_unsigned(const std::string& method, const KeyState& key) {
    // rfind with position 0 is a prefix test. The whole auth. group passes here, so a handler in
    // it that needs a signed-in user has to call require_user itself.
    return method.rfind("help.", 0) == 0 || method.rfind("auth.", 0) == 0 ||
           method == "langpack.getLangPack" || method == "langpack.getStrings" ||
           (method == "account.getPassword" && key.password_user);
}

// Accepts 4 to 32 ASCII letters, digits and underscores in any order. A non-ASCII letter fails on
// its first byte, whatever the locale.
bool valid_username(const std::string& u) {
    if (u.size() < 4 || u.size() > 32) return false;
    for (char c : u) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    }
    return true;
}

// Reads an optional field, with 0 when it is absent. The handlers take 0 as "not set" for offsets
// and id bounds, but as an empty page for limit.
int get_int(const Object& o, const char* f) {
    return o.has(f) ? o[f].as_int() : 0;
}

// Older constructor ids by name, for answers in the layout one step behind.
constexpr std::pair<const char*, std::uint32_t> OLDER_LAYOUT[] = {{"messages.messagesSlice", 0x762b263d},
                                                                  {"message", 0x9815cec8},
                                                                  {"channel", 0xfe685355},
                                                                  {"user", 0x020b1422}};

// Declared ahead because the object and value versions call each other to walk nested answers.
Value relayout(const Value& v);

// Rebuilds an object field by field under the older constructor of the same name. Fields the older
// layout lacks are dropped, and an object without an older form keeps its constructor while its
// children are still converted.
Object relayout(const Object& o) {
    const mtproto::tl::Constructor* target = nullptr;
    for (const auto& [name, id] : OLDER_LAYOUT) {
        if (o.name() == name) target = mtproto::tl::default_schema().find(id);
    }
    // Also falls back to the current constructor when the schema does not know the older id.
    const mtproto::tl::Constructor& ctor = target ? *target : o.constructor();
    Object out(ctor);
    for (const auto& p : ctor.params) {
        // The flags word is not copied, since its bits belong to one layout; the fields that are
        // present are set one by one instead.
        if (p.type.kind == mtproto::tl::TypeKind::Flags) continue;
        if (o.has(p.name)) out.set(p.name, relayout(o[p.name]));
    }
    return out;
}

Value relayout(const Value& v) {
    if (v.is_object()) return relayout(v.as_object());
    if (v.is_vector()) {
        Vec out;
        for (const auto& e : v.as_vector()) out.push_back(relayout(e));
        return out;
    }
    // Numbers, strings and other plain values look the same in both layouts.
    return v;
}

}  // namespace

// An object names its own constructor and can be encoded alone. A vector, such as the answer of
// users.getUsers, needs the result type declared for the query's method.
std::string encode_result(const Value& result, const Object& query) {
    if (result.is_object()) return mtproto::tl::encode(result.as_object());
    mtproto::tl::Writer w;
    mtproto::tl::encode_value(w, result, mtproto::tl::result_type(query));
    return w.take();
}

Api::Api(World world, FaultBoard& faults, std::vector<mtproto::DcAddress> dcs)
    : world_(std::move(world)), faults_(faults), dcs_(std::move(dcs)) {
    install_defaults();
    install_sign_in();
    install_updates();
}

void Api::add_handler(const std::string& method, Handler handler) {
    // A second registration under the same name replaces the first, so a default handler can be
    // overridden.
    handlers_[method] = std::move(handler);
}

std::optional<Value> Api::call(CallContext& ctx, const Object& query) {
    const Object* q = &query;
    bool wrapped_init = false;
    // invokeWithLayer#da9b0d0d layer:int query:!X, initConnection#c1cd5ea9 ... query:!X
    while (true) {
        const std::string& n = q->name();
        if (n == "invokeWithLayer") {
            ctx.key.layer = (*q)["layer"].as_int();
            if (ctx.key.layer < 1) throw RpcError(400, "CONNECTION_LAYER_INVALID");
        } else if (n == "initConnection") {
            if ((*q)["api_id"].as_int() <= 0) throw RpcError(400, "CONNECTION_API_ID_INVALID");
            if ((*q)["device_model"].as_string().empty())
                throw RpcError(400, "CONNECTION_DEVICE_MODEL_EMPTY");
            if ((*q)["system_version"].as_string().empty()) throw RpcError(400, "CONNECTION_SYSTEM_EMPTY");
            if ((*q)["app_version"].as_string().empty()) throw RpcError(400, "CONNECTION_APP_VERSION_EMPTY");
            if (!(*q)["lang_pack"].as_string().empty()) throw RpcError(400, "CONNECTION_LANG_PACK_INVALID");
            wrapped_init = true;
        } else if (n != "invokeWithoutUpdates" && n != "invokeAfterMsg") {
            break;
        }
        q = &(*q)["query"].as_object();
    }
    const std::string method = q->name();

    CallRecord rec;
    rec.dc = ctx.dc;
    rec.method = method;
    rec.user_id = ctx.key.user_id;
    auto fault = faults_.on_call(ctx.dc, method);
    // A silenced call never reached the server, nor its initConnection.
    if (wrapped_init && !(fault && fault->action == Fault::Action::silence)) ctx.key.connection_inited = true;
    if (fault) {
        switch (fault->action) {
            case Fault::Action::transport_error:
                rec.outcome = "transport_error";
                faults_.record(rec);
                throw TransportFault{fault->error_code};
            case Fault::Action::silence:
                rec.outcome = "silence";
                faults_.record(rec);
                throw GoSilent{};
            case Fault::Action::corrupt:
                ctx.corrupt_answer = true;
                break;
            case Fault::Action::error:
                rec.outcome = fault->error_name;
                faults_.record(rec);
                throw RpcError(fault->error_code, fault->error_name);
            case Fault::Action::no_answer:
                rec.outcome = "no_answer";
                faults_.record(rec);
                return std::nullopt;
            case Fault::Action::drop:
                rec.outcome = "drop";
                faults_.record(rec);
                throw DropConnection{};
        }
    }
    try {
        if (!ctx.key.connection_inited) throw RpcError(400, "CONNECTION_NOT_INITED");
        auto h = handlers_.find(method);
        if (h == handlers_.end()) throw RpcError(400, "METHOD_INVALID");
        if (!allowed_unsigned(method, ctx.key) && !ctx.key.user_id)
            throw RpcError(401, "AUTH_KEY_UNREGISTERED");
        Value v = h->second(ctx, *q);
        rec.outcome = ctx.corrupt_answer ? "corrupt" : ctx.outcome;
        rec.user_id = ctx.key.user_id;
        faults_.record(rec);
        return v;
    } catch (const RpcError& e) {
        rec.outcome = e.name();
        faults_.record(rec);
        throw;
    }
}

// Also refuses a key whose user id the world does not know. The reference points into the world's
// own data.
const User& Api::require_user(const CallContext& ctx) const {
    const User* u = ctx.key.user_id ? world_.user(*ctx.key.user_id) : nullptr;
    if (!u) throw RpcError(401, "AUTH_KEY_UNREGISTERED");
    return *u;
}

const Channel& Api::require_channel(const Object& input) const {
    // inputChannel / inputPeerChannel carry channel_id + access_hash.
    const std::string& n = input.name();
    if (n != "inputChannel" && n != "inputPeerChannel") throw RpcError(400, "CHANNEL_INVALID");
    const Channel* c = world_.channel(input["channel_id"].as_long());
    // The hash is compared before privacy is looked at, so a wrong hash on a private channel gives
    // CHANNEL_INVALID; CHANNEL_PRIVATE needs the right one.
    if (!c || c->invalid || input["access_hash"].as_long() != c->access_hash)
        throw RpcError(400, "CHANNEL_INVALID");
    if (c->is_private) throw RpcError(406, "CHANNEL_PRIVATE");
    return *c;
}

// Builds the user as the calling key sees it, so the same person can look different to two
// accounts.
Object Api::user_object(const User& u, const CallContext& ctx, bool min) const {
    bool self = ctx.key.user_id && *ctx.key.user_id == u.id;
    Object o = make("user", {{"id", u.id}, {"first_name", u.first_name}});
    // A min user's hash is bound to the message it came with: a different value
    // than the account's own view of the user.
    o.set("access_hash", min ? static_cast<std::int64_t>(u.access_hash ^ 0x5a5a5a5a) : u.access_hash);
    // Empty names are left out and not sent as empty strings, so the client sees the field as
    // absent.
    if (!u.last_name.empty()) o.set("last_name", u.last_name);
    if (!u.username.empty()) o.set("username", u.username);
    if (self) {
        // The phone number goes just to the account it belongs to.
        o.set("self", true);
        o.set("phone", u.phone);
    }
    if (u.bot) {
        // Both fields hang on the same flag bit in the schema, so they have to be set together.
        o.set("bot", true);
        o.set("bot_info_version", 1);
    }
    if (min) o.set("min", true);
    o.set("photo", make("userProfilePhotoEmpty"));
    o.set("status", make("userStatusEmpty"));
    return o;
}

bool Api::discussion_of(const Channel& group) const {
    if (group.broadcast) return false;
    for (const auto& c : world_.channels) {
        if (c.linked_chat && *c.linked_chat == group.id) return true;
    }
    return false;
}

Api::Authors::Authors(const Api& a, const CallContext& c, const Channel& chat) : api(a), ctx(c) {
    chats.push_back(api.channel_object(chat));
    seen.push_back(chat.id);
}

void Api::Authors::add(std::optional<std::int64_t> user, std::optional<std::int64_t> channel, bool min) {
    const std::int64_t id = user ? *user : channel.value_or(0);
    if (id == 0 || std::find(seen.begin(), seen.end(), id) != seen.end()) return;
    if (user) {
        if (const User* u = api.world_.user(*user)) users.push_back(api.user_object(*u, ctx, min));
    } else if (const Channel* c = api.world_.channel(*channel)) {
        chats.push_back(api.channel_object(*c));
    }
    seen.push_back(id);
}

Object Api::channel_object(const Channel& c) const {
    Object o = make("channel", {{"id", c.id},
                                {"access_hash", c.access_hash},
                                {"title", c.title},
                                {"photo", make("chatPhotoEmpty")},
                                {"date", i32(c.posts.empty() ? 1600000000 : c.posts.front().date)}});
    if (c.broadcast) {
        o.set("broadcast", true);
    } else {
        o.set("megagroup", true);
    }
    if (!c.username.empty()) o.set("username", c.username);
    if (c.linked_chat || discussion_of(c)) o.set("has_link", true);
    if (c.forum) o.set("forum", true);
    o.set("left", true);
    if (c.members > 0) o.set("participants_count", c.members);
    return o;
}

Object Api::post_object(const Channel& c, const Post& p) const {
    Object m =
        make("message",
             {{"id", p.id}, {"peer_id", peer_channel(c.id)}, {"date", i32(p.date)}, {"message", p.text}});
    if (c.broadcast) {
        m.set("post", true);
        // views and forwards share flag 10.
        m.set("views", std::max(1, c.members / 2));
        m.set("forwards", 0);
    }
    if (p.from_user) m.set("from_id", peer_user(*p.from_user));
    if (p.from_channel) m.set("from_id", peer_channel(*p.from_channel));
    if (c.pinned && *c.pinned == p.id) m.set("pinned", true);
    if (p.media) {
        m.set("media", make("messageMediaPhoto",
                            {{"photo", make("photoEmpty", {{"id", std::int64_t{p.id} * 1000 + 7}})}}));
    }
    if (c.linked_chat) {
        Object replies = make("messageReplies", {{"comments", true},
                                                 {"replies", p.replies},
                                                 {"replies_pts", p.replies + 1},
                                                 {"channel_id", *c.linked_chat}});
        if (!p.comments.empty()) replies.set("max_id", p.comments.back().id);
        m.set("replies", replies);
    } else if (!c.broadcast) {
        m.set("replies", make("messageReplies", {{"replies", p.replies}, {"replies_pts", p.replies + 1}}));
    }
    return m;
}

Object Api::comment_object(const Channel& group, const Channel& channel, const Post& post,
                           const Comment& m) const {
    (void)channel;
    Object o =
        make("message",
             {{"id", m.id}, {"peer_id", peer_channel(group.id)}, {"date", i32(m.date)}, {"message", m.text}});
    // A comment must have from_user or from_channel set; with neither, the second branch would
    // dereference an empty optional.
    o.set("from_id", m.from_user ? peer_user(*m.from_user) : peer_channel(*m.from_channel));
    if (m.media) {
        // Ends in 9 where posts end in 7, so post 12 and comment 12 get different photo ids.
        o.set("media", make("messageMediaPhoto",
                            {{"photo", make("photoEmpty", {{"id", std::int64_t{m.id} * 1000 + 9}})}}));
    }
    // The thread hangs under the discussion group's copy of the post; the
    // sandbox gives that copy the post's own id.
    o.set("reply_to",
          make("messageReplyHeader", {{"reply_to_msg_id", post.id}, {"reply_to_top_id", post.id}}));
    return o;
}

// count is the size of the whole result and may exceed the number of messages on this page. The
// vectors are taken by value so that callers can move theirs in.
Object Api::channel_messages(std::vector<Value> messages, int count, std::vector<Value> chats,
                             std::vector<Value> users) const {
    return make("messages.channelMessages", {{"pts", 1},
                                             {"count", count},
                                             {"messages", Vec(std::move(messages))},
                                             {"topics", Vec{}},
                                             {"chats", Vec(std::move(chats))},
                                             {"users", Vec(std::move(users))}});
}

void Api::install_defaults() {
    add_handler("help.getConfig", [this](CallContext& ctx, const Object&) -> Value {
        Vec options;
        for (const auto& dc : dcs_) {
            options.push_back(
                make("dcOption", {{"id", dc.dc_id}, {"ip_address", dc.host}, {"port", int{dc.port}}}));
        }
        std::int32_t now = now_s();
        return make("config", {{"date", now},
                               {"expires", now + CONFIG_LIFETIME_S},
                               {"test_mode", false},
                               {"this_dc", ctx.dc},
                               {"dc_options", std::move(options)},
                               {"dc_txt_domain_name", "sandbox.invalid"},
                               {"chat_size_max", 200},
                               {"megagroup_size_max", 200000},
                               {"forwarded_count_max", 100},
                               {"online_update_period_ms", 210000},
                               {"offline_blur_timeout_ms", 5000},
                               {"offline_idle_timeout_ms", 30000},
                               {"online_cloud_timeout_ms", 300000},
                               {"notify_cloud_delay_ms", 30000},
                               {"notify_default_delay_ms", 1500},
                               {"push_chat_period_ms", 60000},
                               {"push_chat_limit", 2},
                               {"edit_time_limit", 172800},
                               {"revoke_time_limit", 2147483647},
                               {"revoke_pm_time_limit", 2147483647},
                               {"rating_e_decay", 2419200},
                               {"stickers_recent_limit", 200},
                               {"channels_read_media_period", 604800},
                               {"tmp_sessions", 1},
                               {"call_receive_timeout_ms", 20000},
                               {"call_ring_timeout_ms", 90000},
                               {"call_connect_timeout_ms", 30000},
                               {"call_packet_timeout_ms", 10000},
                               {"me_url_prefix", "https://t.me/"},
                               {"caption_length_max", 1024},
                               {"message_length_max", 4096},
                               {"webfile_dc_id", 1}});
    });
    add_handler("help.getNearestDc", [](CallContext& ctx, const Object&) -> Value {
        return make("nearestDc", {{"country", "RU"}, {"this_dc", ctx.dc}, {"nearest_dc", ctx.dc}});
    });

    add_handler("auth.exportAuthorization", [this](CallContext& ctx, const Object& q) -> Value {
        const User& u = require_user(ctx);
        int dc = q["dc_id"].as_int();
        if (dc < 1 || dc > static_cast<int>(dcs_.size()) || dc == ctx.dc)
            throw RpcError(400, "DC_ID_INVALID");
        std::int64_t id =
            static_cast<std::int64_t>(std::random_device{}()) << 20 | static_cast<std::int64_t>(++counter_);
        std::string bytes(32, '\0');
        std::mt19937_64 rng(static_cast<std::uint64_t>(id));
        for (auto& c : bytes) c = static_cast<char>(rng());
        exports_[id] = Export{u.id, dc, bytes};
        return make("auth.exportedAuthorization", {{"id", id}, {"bytes", bytes}});
    });
    add_handler("auth.importAuthorization", [this](CallContext& ctx, const Object& q) -> Value {
        auto it = exports_.find(q["id"].as_long());
        if (it == exports_.end() || it->second.bytes != q["bytes"].as_bytes() || it->second.dc != ctx.dc) {
            throw RpcError(400, "AUTH_BYTES_INVALID");
        }
        ctx.key.user_id = it->second.user_id;
        exports_.erase(it);
        return make("auth.authorization", {{"user", user_object(require_user(ctx), ctx, false)}});
    });

    add_handler("users.getUsers", [this](CallContext& ctx, const Object& q) -> Value {
        Vec out;
        for (const Value& v : q["id"].as_vector()) {
            const Object& in = v.as_object();
            const User* u = nullptr;
            if (in.name() == "inputUserSelf") {
                u = &require_user(ctx);
            } else if (in.name() == "inputUser") {
                u = world_.user(in["user_id"].as_long());
                if (u && u->access_hash != in["access_hash"].as_long()) u = nullptr;
            }
            if (u) out.push_back(user_object(*u, ctx, false));
        }
        return out;
    });

    add_handler("contacts.resolveUsername", [this](CallContext& ctx, const Object& q) -> Value {
        std::string name = q["username"].as_string();
        if (!name.empty() && name.front() == '@') name.erase(0, 1);
        if (!valid_username(name)) throw RpcError(400, "USERNAME_INVALID");
        if (const Channel* c = world_.channel_by_username(name); c && !c->invalid) {
            return make(
                "contacts.resolvedPeer",
                {{"peer", peer_channel(c->id)}, {"chats", Vec{channel_object(*c)}}, {"users", Vec{}}});
        }
        if (const User* u = world_.user_by_username(name)) {
            return make(
                "contacts.resolvedPeer",
                {{"peer", peer_user(u->id)}, {"chats", Vec{}}, {"users", Vec{user_object(*u, ctx, false)}}});
        }
        throw RpcError(400, "USERNAME_NOT_OCCUPIED");
    });

    add_handler("contacts.search", [this](CallContext&, const Object& q) -> Value {
        const std::string& text = q["q"].as_string();
        if (text.empty()) throw RpcError(400, "SEARCH_QUERY_EMPTY");
        if (text.size() < 2) throw RpcError(400, "QUERY_TOO_SHORT");
        int limit = std::clamp(q["limit"].as_int(), 0, MAX_PAGE);
        Vec results, chats;
        for (const Channel* c : world_.search_channels(text, limit)) {
            results.push_back(peer_channel(c->id));
            chats.push_back(channel_object(*c));
        }
        return make("contacts.found", {{"my_results", Vec{}},
                                       {"results", std::move(results)},
                                       {"chats", std::move(chats)},
                                       {"users", Vec{}}});
    });

    add_handler("channels.getFullChannel", [this](CallContext&, const Object& q) -> Value {
        const Channel& c = require_channel(q["channel"].as_object());
        Object full = make("channelFull", {{"id", c.id},
                                           {"about", c.about},
                                           {"read_inbox_max_id", 0},
                                           {"read_outbox_max_id", 0},
                                           {"unread_count", 0},
                                           {"chat_photo", make("photoEmpty", {{"id", std::int64_t{0}}})},
                                           {"notify_settings", make("peerNotifySettings")},
                                           {"bot_info", Vec{}},
                                           {"pts", 1}});
        full.set("participants_count", c.members);
        if (c.pinned) full.set("pinned_msg_id", *c.pinned);
        Vec chats{channel_object(c)};
        if (c.linked_chat) {
            full.set("linked_chat_id", *c.linked_chat);
            if (const Channel* g = world_.channel(*c.linked_chat)) chats.push_back(channel_object(*g));
        }
        return make("messages.chatFull",
                    {{"full_chat", full}, {"chats", std::move(chats)}, {"users", Vec{}}});
    });

    add_handler("channels.getMessages", [this](CallContext&, const Object& q) -> Value {
        const Channel& c = require_channel(q["channel"].as_object());
        Vec messages;
        for (const Value& v : q["id"].as_vector()) {
            const Object& in = v.as_object();
            int id = 0;
            if (in.name() == "inputMessageID") {
                id = in["id"].as_int();
            } else if (in.name() == "inputMessagePinned") {
                id = c.pinned.value_or(0);
            }
            const Post* p = c.post(id);
            messages.push_back(p ? Value(post_object(c, *p)) : Value(make("messageEmpty", {{"id", id}})));
        }
        int count = static_cast<int>(messages.size());
        return channel_messages(std::move(messages), count, {channel_object(c)}, {});
    });

    add_handler("messages.getHistory", [this](CallContext& ctx, const Object& q) -> Value {
        const Channel& c = require_channel(q["peer"].as_object());
        int offset_id = get_int(q, "offset_id");
        int add_offset = get_int(q, "add_offset");
        int limit = std::clamp(get_int(q, "limit"), 0, MAX_PAGE);
        int max_id = get_int(q, "max_id");
        int min_id = get_int(q, "min_id");
        std::vector<const Post*> newest_first;
        for (auto it = c.posts.rbegin(); it != c.posts.rend(); ++it) {
            if (max_id > 0 && it->id >= max_id) continue;
            if (min_id > 0 && it->id <= min_id) continue;
            newest_first.push_back(&*it);
        }
        std::size_t start = 0;
        if (offset_id > 0) {
            while (start < newest_first.size() && newest_first[start]->id >= offset_id) ++start;
        }
        long begin = static_cast<long>(start) + add_offset;
        Vec messages;
        Authors authors(*this, ctx, c);
        for (long i = std::max(0L, begin); i < static_cast<long>(newest_first.size()) && i < begin + limit;
             ++i) {
            const Post& p = *newest_first[static_cast<std::size_t>(i)];
            messages.push_back(post_object(c, p));
            authors.add(p.from_user, p.from_channel, false);
        }
        return channel_messages(std::move(messages), static_cast<int>(newest_first.size()),
                                std::move(authors.chats), std::move(authors.users));
    });

    // A forum topic's messages: the replies to the message that opened it.
    auto topic_replies = [this](CallContext& ctx, const Channel& c, const Topic& t,
                                const Object& q) -> Value {
        int offset_id = get_int(q, "offset_id");
        int limit = std::clamp(get_int(q, "limit"), 0, MAX_PAGE);
        Vec messages;
        Authors authors(*this, ctx, c);
        for (auto it = t.messages.rbegin(); it != t.messages.rend(); ++it) {
            if (offset_id > 0 && it->id >= offset_id) continue;
            if (static_cast<int>(messages.size()) >= limit) break;
            Object o = make("message", {{"id", it->id},
                                        {"peer_id", peer_channel(c.id)},
                                        {"date", i32(it->date)},
                                        {"message", it->text}});
            o.set("from_id", it->from_user ? peer_user(*it->from_user) : peer_channel(*it->from_channel));
            o.set("reply_to",
                  make("messageReplyHeader",
                       {{"forum_topic", true}, {"reply_to_msg_id", t.id}, {"reply_to_top_id", t.id}}));
            messages.push_back(std::move(o));
            authors.add(it->from_user, it->from_channel, it->min_author);
        }
        return channel_messages(std::move(messages), static_cast<int>(t.messages.size()),
                                std::move(authors.chats), std::move(authors.users));
    };

    auto forum_topics = [this](CallContext&, const Channel& c, const Object& q) -> Value {
        if (!c.forum) throw RpcError(400, "CHANNEL_FORUM_MISSING");
        // Newest topic first, as Telegram orders them by their last message.
        std::vector<const Topic*> order;
        for (const auto& t : c.topics) order.push_back(&t);
        auto last = [](const Topic* t) { return t->messages.empty() ? t->date : t->messages.back().date; };
        std::stable_sort(order.begin(), order.end(),
                         [&](const Topic* a, const Topic* b) { return last(a) > last(b); });
        int offset_topic = get_int(q, "offset_topic");
        int limit = std::clamp(get_int(q, "limit"), 0, MAX_PAGE);
        std::size_t start = 0;
        if (offset_topic > 0) {
            while (start < order.size() && order[start]->id != offset_topic) ++start;
            if (start < order.size()) ++start;
        }
        Vec topics;
        for (std::size_t i = start; i < order.size() && static_cast<int>(topics.size()) < limit; ++i) {
            const Topic& t = *order[i];
            int top = t.messages.empty() ? t.id : t.messages.back().id;
            topics.push_back(make("forumTopic", {{"id", t.id},
                                                 {"date", i32(t.date)},
                                                 {"peer", peer_channel(c.id)},
                                                 {"title", t.title},
                                                 {"icon_color", 0x6FB9F0},
                                                 {"top_message", top},
                                                 {"read_inbox_max_id", 0},
                                                 {"read_outbox_max_id", 0},
                                                 {"unread_count", 0},
                                                 {"unread_mentions_count", 0},
                                                 {"unread_reactions_count", 0},
                                                 {"from_id", peer_channel(c.id)},
                                                 {"notify_settings", make("peerNotifySettings")}}));
        }
        return make("messages.forumTopics", {{"count", static_cast<int>(order.size())},
                                             {"topics", std::move(topics)},
                                             {"messages", Vec{}},
                                             {"chats", Vec{channel_object(c)}},
                                             {"users", Vec{}},
                                             {"pts", 1}});
    };
    add_handler("messages.getForumTopics", [this, forum_topics](CallContext& ctx, const Object& q) -> Value {
        return forum_topics(ctx, require_channel(q["peer"].as_object()), q);
    });
    add_handler("channels.getForumTopics", [this, forum_topics](CallContext& ctx, const Object& q) -> Value {
        return forum_topics(ctx, require_channel(q["channel"].as_object()), q);
    });

    add_handler("channels.getParticipants", [this](CallContext& ctx, const Object& q) -> Value {
        const Channel& c = require_channel(q["channel"].as_object());
        if (c.broadcast || q["filter"].as_object().name() != "channelParticipantsAdmins")
            throw RpcError(400, "CHAT_ADMIN_REQUIRED");
        int offset = std::max(0, get_int(q, "offset"));
        int limit = std::clamp(get_int(q, "limit"), 0, MAX_PAGE);
        Vec participants, users;
        for (std::size_t i = static_cast<std::size_t>(offset);
             i < c.admins.size() && static_cast<int>(participants.size()) < limit; ++i) {
            const User* u = world_.user(c.admins[i]);
            if (!u) continue;
            Object rights = make("chatAdminRights", {{"delete_messages", true}});
            if (i == 0) {
                participants.push_back(
                    make("channelParticipantCreator", {{"user_id", u->id}, {"admin_rights", rights}}));
            } else {
                participants.push_back(make("channelParticipantAdmin", {{"user_id", u->id},
                                                                        {"promoted_by", c.admins[0]},
                                                                        {"date", i32(1600000000)},
                                                                        {"admin_rights", rights}}));
            }
            users.push_back(user_object(*u, ctx, false));
        }
        return make("channels.channelParticipants", {{"count", static_cast<int>(c.admins.size())},
                                                     {"participants", std::move(participants)},
                                                     {"chats", Vec{}},
                                                     {"users", std::move(users)}});
    });

    add_handler("messages.getReplies", [this, topic_replies](CallContext& ctx, const Object& q) -> Value {
        const Channel& c = require_channel(q["peer"].as_object());
        if (const Topic* t = c.forum ? c.topic(q["msg_id"].as_int()) : nullptr)
            return topic_replies(ctx, c, *t, q);
        const Post* post = c.post(q["msg_id"].as_int());
        if (!post || !c.linked_chat) throw RpcError(400, "MSG_ID_INVALID");
        const Channel* group = world_.channel(*c.linked_chat);
        if (!group) throw RpcError(400, "MSG_ID_INVALID");
        int offset_id = get_int(q, "offset_id");
        int limit = std::clamp(get_int(q, "limit"), 0, MAX_PAGE);
        Vec messages, users;
        Vec chats{channel_object(*group), channel_object(c)};
        std::vector<std::int64_t> seen_users, seen_channels{group->id, c.id};
        for (auto it = post->comments.rbegin(); it != post->comments.rend(); ++it) {
            if (offset_id > 0 && it->id >= offset_id) continue;
            if (static_cast<int>(messages.size()) >= limit) break;
            messages.push_back(comment_object(*group, c, *post, *it));
            if (it->from_user &&
                std::find(seen_users.begin(), seen_users.end(), *it->from_user) == seen_users.end()) {
                if (const User* u = world_.user(*it->from_user)) {
                    users.push_back(user_object(*u, ctx, it->min_author));
                    seen_users.push_back(u->id);
                }
            }
            if (it->from_channel && std::find(seen_channels.begin(), seen_channels.end(),
                                              *it->from_channel) == seen_channels.end()) {
                if (const Channel* author = world_.channel(*it->from_channel)) {
                    chats.push_back(channel_object(*author));
                    seen_channels.push_back(author->id);
                }
            }
        }
        return channel_messages(std::move(messages), static_cast<int>(post->comments.size()),
                                std::move(chats), std::move(users));
    });

    add_handler("channels.searchPosts", [this](CallContext& ctx, const Object& q) -> Value {
        if (!q.has("hashtag") || q.has("query")) throw RpcError(400, "SEARCH_QUERY_EMPTY");
        std::string tag = q["hashtag"].as_string();
        if (!tag.empty() && tag.front() == '#') tag.erase(0, 1);
        if (tag.empty()) throw RpcError(400, "SEARCH_QUERY_EMPTY");
        const std::optional<Object> flood = spend_post_search(ctx, q.has("allow_paid_stars"));
        int limit = std::clamp(get_int(q, "limit"), 0, std::min(MAX_PAGE, world_.post_search_page));
        auto refs = world_.search_hashtag(tag);
        // Resume after the (offset_peer, offset_id) post of the previous page.
        std::size_t start = 0;
        const Object& offset_peer = q["offset_peer"].as_object();
        int offset_id = get_int(q, "offset_id");
        if (offset_peer.name() == "inputPeerChannel" && offset_id > 0) {
            std::int64_t ch = offset_peer["channel_id"].as_long();
            for (std::size_t i = 0; i < refs.size(); ++i) {
                if (refs[i].channel_id == ch && refs[i].post_id == offset_id) {
                    start = i + 1;
                    break;
                }
            }
        }
        Vec messages, chats;
        std::vector<std::int64_t> seen;
        std::int32_t last_date = 0;
        std::size_t i = start;
        for (; i < refs.size() && static_cast<int>(messages.size()) < limit; ++i) {
            const Channel* c = world_.channel(refs[i].channel_id);
            const Post* p = c ? c->post(refs[i].post_id) : nullptr;
            if (!p) continue;
            messages.push_back(post_object(*c, *p));
            last_date = i32(p->date);
            if (std::find(seen.begin(), seen.end(), c->id) == seen.end()) {
                Object o = channel_object(*c);
                // A min channel comes without the hash the account could page on.
                if (c->min_in_search) o.set("access_hash", Value()).set("min", true);
                chats.push_back(std::move(o));
                seen.push_back(c->id);
            }
        }
        Object slice = make("messages.messagesSlice", {{"count", static_cast<int>(refs.size())},
                                                       {"messages", std::move(messages)},
                                                       {"topics", Vec{}},
                                                       {"chats", std::move(chats)},
                                                       {"users", Vec{}}});
        if (i < refs.size()) slice.set("next_rate", last_date);
        if (flood) slice.set("search_flood", *flood);
        if (world_.older_layout_search) return relayout(slice);
        return slice;
    });
}

std::optional<Object> Api::spend_post_search(CallContext& ctx, bool paid) {
    if (!world_.post_search_quota) return std::nullopt;
    const PostSearchQuota& q = *world_.post_search_quota;
    const std::int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    PostQuotaState& state =
        post_quota_.try_emplace(ctx.key.user_id.value_or(0), PostQuotaState{q.remains, 0}).first->second;
    if (state.remains == 0 && state.refill_at == 0) state.refill_at = t + q.refill_seconds;
    if (state.remains == 0 && t >= state.refill_at) state = PostQuotaState{q.total_daily, 0};
    if (state.remains == 0) {
        // Beyond the free ones a search costs Stars; asked for without
        // allowing that, it is refused until the quota refills (our model:
        // Telegram does not document the refusal).
        if (!paid)
            throw RpcError(420,
                           "FLOOD_WAIT_" + std::to_string(std::max<std::int64_t>(1, state.refill_at - t)));
        ctx.outcome = "paid";
    } else if (--state.remains == 0) {
        state.refill_at = t + q.refill_seconds;
    }
    Object f =
        make("searchPostsFlood",
             {{"total_daily", q.total_daily}, {"remains", state.remains}, {"stars_amount", q.stars_amount}});
    if (state.remains == 0) f.set("wait_till", i32(state.refill_at));
    return f;
}

}  // namespace sandbox
