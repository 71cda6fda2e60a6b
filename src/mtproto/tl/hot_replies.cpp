#include "mtproto/tl/hot_replies.h"

#include <array>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "base/thread_scratch.h"
#include "mtproto/errors.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/schema.h"
#include "mtproto/tl/wire.h"

namespace mtproto::tl {

namespace {

// What a record wants of a constructor; one table of field names per kind.
enum class Context : std::uint8_t {
    messages_reply,
    found_reply,
    chat_full_reply,
    full_chat,
    message,
    user,
    chat,
    peer,
    replies,
    username,
    search_flood,
    skip,
};
constexpr std::size_t CONTEXTS = static_cast<std::size_t>(Context::skip) + 1;

enum class Slot : std::uint8_t {
    skip,
    id,
    access_hash,
    bot,
    min,
    first_name,
    last_name,
    username,
    usernames,
    title,
    broadcast,
    megagroup,
    participants_count,
    peer_id,
    from_id,
    date,
    message,
    post,
    replies,
    comments,
    channel_id,
    active,
    user_id,
    chat_id,
    messages,
    chats,
    users,
    count,
    my_results,
    results,
    full_chat,
    about,
    pinned_msg_id,
    linked_chat_id,
    has_link,
    forum,
    search_flood,
    query_is_free,
    total_daily,
    remains,
    wait_till,
};

struct Named {
    std::string_view name;
    Slot slot;
};

const std::vector<Named>& names_of(Context c) {
    static const std::array<std::vector<Named>, CONTEXTS> tables = [] {
        std::array<std::vector<Named>, CONTEXTS> t;
        auto at = [&t](Context k) -> std::vector<Named>& { return t[static_cast<std::size_t>(k)]; };
        at(Context::messages_reply) = {{"messages", Slot::messages},
                                       {"chats", Slot::chats},
                                       {"users", Slot::users},
                                       {"count", Slot::count},
                                       {"search_flood", Slot::search_flood}};
        at(Context::found_reply) = {{"my_results", Slot::my_results},
                                    {"results", Slot::results},
                                    {"chats", Slot::chats},
                                    {"users", Slot::users}};
        at(Context::chat_full_reply) = {
            {"full_chat", Slot::full_chat}, {"chats", Slot::chats}, {"users", Slot::users}};
        at(Context::full_chat) = {{"id", Slot::id},
                                  {"about", Slot::about},
                                  {"participants_count", Slot::participants_count},
                                  {"pinned_msg_id", Slot::pinned_msg_id},
                                  {"linked_chat_id", Slot::linked_chat_id}};
        at(Context::message) = {{"id", Slot::id},           {"peer_id", Slot::peer_id},
                                {"from_id", Slot::from_id}, {"date", Slot::date},
                                {"message", Slot::message}, {"post", Slot::post},
                                {"replies", Slot::replies}};
        at(Context::user) = {{"id", Slot::id},
                             {"access_hash", Slot::access_hash},
                             {"bot", Slot::bot},
                             {"min", Slot::min},
                             {"first_name", Slot::first_name},
                             {"last_name", Slot::last_name},
                             {"username", Slot::username},
                             {"usernames", Slot::usernames}};
        at(Context::chat) = {{"id", Slot::id},
                             {"access_hash", Slot::access_hash},
                             {"title", Slot::title},
                             {"username", Slot::username},
                             {"usernames", Slot::usernames},
                             {"broadcast", Slot::broadcast},
                             {"megagroup", Slot::megagroup},
                             {"min", Slot::min},
                             {"has_link", Slot::has_link},
                             {"forum", Slot::forum},
                             {"participants_count", Slot::participants_count}};
        at(Context::peer) = {
            {"user_id", Slot::user_id}, {"chat_id", Slot::chat_id}, {"channel_id", Slot::channel_id}};
        at(Context::replies) = {
            {"replies", Slot::replies}, {"comments", Slot::comments}, {"channel_id", Slot::channel_id}};
        at(Context::username) = {{"active", Slot::active}, {"username", Slot::username}};
        at(Context::search_flood) = {{"query_is_free", Slot::query_is_free},
                                     {"total_daily", Slot::total_daily},
                                     {"remains", Slot::remains},
                                     {"wait_till", Slot::wait_till}};
        return t;
    }();
    return tables[static_cast<std::size_t>(c)];
}

// The slot of every parameter of a constructor in a context, found once per
// thread (constructors are never removed, so their addresses are stable).
const std::vector<Slot>& plan_of(const Constructor& c, Context ctx) {
    struct Plans {
        std::array<std::vector<Slot>, CONTEXTS> slots;
        std::array<bool, CONTEXTS> made{};
    };
    auto& plans = base::thread_scratch<std::unordered_map<const Constructor*, Plans>>([] {});
    Plans& entry = plans[&c];
    bool& done = entry.made[static_cast<std::size_t>(ctx)];
    std::vector<Slot>& plan = entry.slots[static_cast<std::size_t>(ctx)];
    if (!done) {
        plan.assign(c.params.size(), Slot::skip);
        for (std::size_t i = 0; i < c.params.size(); ++i)
            for (const auto& n : names_of(ctx))
                if (c.params[i].name == n.name) plan[i] = n.slot;
        done = true;
    }
    return plan;
}

bool is_integer(const Type& t) {
    return t.kind == TypeKind::Int || t.kind == TypeKind::Long;
}

class HotDecoder {
  public:
    HotDecoder(KeptBytes& kept, EmbeddedPeers& embedded)
        : schema_(default_schema()), kept_(kept), embedded_(embedded) {}

    // Calls `visit(constructor, reader)` for the boxed object at `in`, which
    // must read exactly its fields; gzip_packed is unpacked first.
    template <class Visit>
    void boxed(Reader& in, const Type& type, Visit&& visit) {
        Guard guard(depth_);
        const std::uint32_t id = in.u32();
        if (id == ID_GZIP_PACKED) {
            // Counted as the generic decoder counts it: the packed value one level deeper.
            Reader inner(unpack(in));
            boxed(inner, type, visit);
            inner.expect_end();
            return;
        }
        boxed_after_id(in, id, type, visit);
    }

    // Every field in parameter order: `take(slot, param, reader)` reads the
    // ones it wants and says so; the others are skipped.
    template <class Take>
    void fields(Reader& in, const Constructor& c, Context ctx, Take&& take) {
        Deeper object(tree_);
        const std::vector<Slot>& plan = plan_of(c, ctx);
        const std::size_t n = c.params.size();
        std::uint32_t small[64];
        std::vector<std::uint32_t> large;
        std::uint32_t* words = small;
        if (n > 64) {
            large.resize(n);
            words = large.data();
        }
        for (std::size_t i = 0; i < n; ++i) {
            const Param& p = c.params[i];
            bool set = true;
            if (p.flag_param >= 0) {
                set = ((words[p.flag_param] >> p.bit) & 1u) != 0;
                if (p.type.kind == TypeKind::True) {
                    if (set && plan[i] != Slot::skip) take(plan[i], p, in, true);
                    continue;
                }
                if (!set) continue;
            }
            if (p.type.kind == TypeKind::Flags) {
                words[i] = in.u32();
                continue;
            }
            if (plan[i] == Slot::skip || !take(plan[i], p, in, set)) skip(in, p.type);
        }
    }

    // A boxed vector of objects read in `ctx` into `out` by `read_one`.
    template <class Rec, class ReadOne>
    void vector_of(Reader& in, const Type& type, std::vector<Rec>& out, ReadOne&& read_one) {
        if (type.kind != TypeKind::Vector || !type.elem) {
            skip(in, type);
            return;
        }
        Guard guard(depth_);
        const std::uint32_t id = in.u32();
        if (id == ID_GZIP_PACKED) {
            Reader inner(unpack(in));
            vector_of(inner, type, out, read_one);
            inner.expect_end();
            return;
        }
        if (id != ID_VECTOR) throw DecodeError("expected a vector for " + to_string(type));
        vector_body(in, *type.elem, out, read_one);
    }

    void user(Reader& in, const Type& type, UserRecord& u) {
        boxed(in, type, [&](const Constructor& c, Reader& r) { user_fields(r, c, u); });
    }

    void user_fields(Reader& r, const Constructor& c, UserRecord& u) {
        u.is_user = c.name == "user";
        fields(r, c, Context::user, [&](Slot s, const Param& p, Reader& r2, bool set) {
            switch (s) {
                case Slot::id:
                    return integer(r2, p, u.id);
                case Slot::access_hash:
                    return optional_integer(r2, p, u.access_hash);
                case Slot::bot:
                    return flag(p, set, u.bot);
                case Slot::min:
                    return flag(p, set, u.min);
                case Slot::first_name:
                    return text(r2, p, u.first_name);
                case Slot::last_name:
                    return text(r2, p, u.last_name);
                case Slot::username:
                    return text(r2, p, u.username);
                case Slot::usernames:
                    return usernames(r2, p, u.active_username);
                default:
                    return false;
            }
        });
    }

    void chat(Reader& in, const Type& type, ChatRecord& ch) {
        boxed(in, type, [&](const Constructor& c, Reader& r) { chat_fields(r, c, ch); });
    }

    void chat_fields(Reader& r, const Constructor& c, ChatRecord& ch) {
        ch.kind = chat_kind(c.name);
        fields(r, c, Context::chat, [&](Slot s, const Param& p, Reader& r2, bool set) {
            switch (s) {
                case Slot::id:
                    return integer(r2, p, ch.id);
                case Slot::access_hash:
                    return optional_integer(r2, p, ch.access_hash);
                case Slot::title:
                    return text(r2, p, ch.title);
                case Slot::username:
                    return text(r2, p, ch.username);
                case Slot::usernames:
                    return usernames(r2, p, ch.active_username);
                case Slot::broadcast:
                    return flag(p, set, ch.broadcast);
                case Slot::megagroup:
                    return flag(p, set, ch.megagroup);
                case Slot::min:
                    return flag(p, set, ch.min);
                case Slot::has_link:
                    return flag(p, set, ch.has_link);
                case Slot::forum:
                    return flag(p, set, ch.forum);
                case Slot::participants_count:
                    return optional_integer(r2, p, ch.participants_count);
                default:
                    return false;
            }
        });
    }

    void search_flood(Reader& in, const Type& type, std::optional<SearchFloodRecord>& out) {
        boxed(in, type, [&](const Constructor& c, Reader& r) {
            SearchFloodRecord f;
            fields(r, c, Context::search_flood, [&](Slot s, const Param& p, Reader& r2, bool set) {
                switch (s) {
                    case Slot::query_is_free:
                        return flag(p, set, f.query_is_free);
                    case Slot::total_daily:
                    case Slot::remains:
                        if (p.type.kind != TypeKind::Int) return false;
                        (s == Slot::total_daily ? f.total_daily : f.remains) = r2.i32();
                        return true;
                    case Slot::wait_till:
                        if (p.type.kind != TypeKind::Int) return false;
                        f.wait_till = r2.i32();
                        return true;
                    default:
                        return false;
                }
            });
            if (c.name == "searchPostsFlood") out = f;
        });
    }

    void peer(Reader& in, const Type& type, PeerRef& out) {
        boxed(in, type, [&](const Constructor& c, Reader& r) {
            fields(r, c, Context::peer, [&](Slot s, const Param& p, Reader& r2, bool) {
                const PeerRef::Kind kind = s == Slot::user_id   ? PeerRef::Kind::user
                                           : s == Slot::chat_id ? PeerRef::Kind::chat
                                                                : PeerRef::Kind::channel;
                std::int64_t id = 0;
                if (!integer(r2, p, id)) return false;
                out = {kind, id};
                return true;
            });
        });
    }

    void message(Reader& in, const Type& type, MessageRecord& m) {
        boxed(in, type, [&](const Constructor& c, Reader& r) {
            m.kind = c.name == "message"          ? MessageRecord::Kind::message
                     : c.name == "messageService" ? MessageRecord::Kind::service
                     : c.name == "messageEmpty"   ? MessageRecord::Kind::empty
                                                  : MessageRecord::Kind::other;
            fields(r, c, Context::message, [&](Slot s, const Param& p, Reader& r2, bool set) {
                switch (s) {
                    case Slot::id: {
                        if (p.type.kind != TypeKind::Int) return false;
                        m.id = r2.i32();
                        return true;
                    }
                    case Slot::peer_id:
                        return object_param(r2, p, [&](Reader& r3) { peer(r3, p.type, m.peer_id); });
                    case Slot::from_id:
                        return object_param(r2, p, [&](Reader& r3) { peer(r3, p.type, m.from_id); });
                    case Slot::date:
                        return optional_integer(r2, p, m.date);
                    case Slot::message:
                        return text(r2, p, m.text);
                    case Slot::post:
                        return flag(p, set, m.post);
                    case Slot::replies:
                        return object_param(r2, p, [&](Reader& r3) { replies(r3, p.type, m); });
                    default:
                        return false;
                }
            });
        });
    }

    template <class Visit>
    void top(Reader& in, Visit&& visit) {
        static const Type any{TypeKind::Any, {}, {}};
        boxed(in, any, visit);
    }

  private:
    struct Guard {
        explicit Guard(int& d) : depth(d) {
            if (++depth > MAX_DEPTH) throw DecodeError("TL objects nested too deeply");
        }
        ~Guard() { --depth; }
        int& depth;
    };

    // The fields of an object, or the elements of a vector, are one level down
    // the tree the generic decoder would build: the embedded peers' depth.
    struct Deeper {
        explicit Deeper(int& d) : depth(d) { ++depth; }
        ~Deeper() { --depth; }
        int& depth;
    };

    std::string_view unpack(Reader& in) {
        auto body = std::make_shared<const std::string>(inflate_gzip_packed(in.bytes_view()));
        kept_.push_back(body);
        return *body;
    }

    template <class Visit>
    void boxed_after_id(Reader& in, std::uint32_t id, const Type& type, Visit& visit) {
        if (type.kind == TypeKind::Vector || type.kind == TypeKind::Bool || type.kind == TypeKind::Bare ||
            type.kind == TypeKind::BareVector)
            throw DecodeError("expected an object of type " + to_string(type));
        if (id == ID_VECTOR)
            throw DecodeError("vector where an object of type " + to_string(type) + " belongs");
        const Constructor* c = find(id);
        if (c == nullptr) throw DecodeError("unknown TL constructor");
        if (type.kind == TypeKind::Boxed && (c->is_method || c->type != type.name))
            throw DecodeError(c->name + " where " + type.name + " belongs");
        if (type.kind == TypeKind::Query && !c->is_method) throw DecodeError(c->name + " is not a method");
        visit(*c, in);
    }

    static std::size_t min_size(const Type& t) {
        switch (t.kind) {
            case TypeKind::Long:
            case TypeKind::Double:
                return 8;
            case TypeKind::I128:
                return 16;
            case TypeKind::I256:
                return 32;
            case TypeKind::True:
            case TypeKind::Bare:
                return 1;
            default:
                return 4;
        }
    }

    std::size_t count(Reader& in, const Type& elem) {
        const std::int32_t n = in.i32();
        if (n < 0) throw DecodeError("negative vector length");
        const auto size = static_cast<std::size_t>(n);
        if (size > in.remaining() / min_size(elem)) throw DecodeError("vector length exceeds the input");
        return size;
    }

    template <class Rec, class ReadOne>
    void vector_body(Reader& in, const Type& elem, std::vector<Rec>& out, ReadOne& read_one) {
        Guard guard(depth_);
        const std::size_t n = count(in, elem);
        out.reserve(out.size() + n);
        Deeper element(tree_);
        for (std::size_t i = 0; i < n; ++i) read_one(in, elem, out.emplace_back());
    }

    void skip(Reader& in, const Type& type) {
        switch (type.kind) {
            case TypeKind::Int:
            case TypeKind::Flags:
                in.u32();
                return;
            case TypeKind::Long:
            case TypeKind::Double:
                in.raw(8);
                return;
            case TypeKind::I128:
                in.raw(16);
                return;
            case TypeKind::I256:
                in.raw(32);
                return;
            case TypeKind::String:
                in.bytes_view();
                return;
            case TypeKind::True:
                return;
            case TypeKind::Bare:
                skip_bare(in, type);
                return;
            case TypeKind::BareVector: {
                Guard guard(depth_);
                const std::size_t n = count(in, *type.elem);
                Deeper element(tree_);
                for (std::size_t i = 0; i < n; ++i) skip(in, *type.elem);
                return;
            }
            case TypeKind::Bool:
            case TypeKind::Boxed:
            case TypeKind::Vector:
            case TypeKind::Query:
            case TypeKind::Any:
                skip_boxed(in, type);
                return;
        }
        throw DecodeError("bad TL type");
    }

    void skip_boxed(Reader& in, const Type& type) {
        Guard guard(depth_);
        const std::uint32_t id = in.u32();
        if (id == ID_GZIP_PACKED) {
            const std::string body = inflate_gzip_packed(in.bytes_view());
            Reader inner(body);
            skip(inner, type);
            inner.expect_end();
            return;
        }
        if (type.kind == TypeKind::Bool) {
            if (id == ID_BOOL_TRUE || id == ID_BOOL_FALSE) return;
            throw DecodeError("expected Bool");
        }
        if (type.kind == TypeKind::Vector) {
            if (id != ID_VECTOR) throw DecodeError("expected a vector");
            Guard inner(depth_);
            const std::size_t n = count(in, *type.elem);
            Deeper element(tree_);
            for (std::size_t i = 0; i < n; ++i) skip(in, *type.elem);
            return;
        }
        if (id == ID_VECTOR) throw DecodeError("vector where an object belongs");
        const Constructor* c = find(id);
        if (c == nullptr) throw DecodeError("unknown TL constructor");
        if (type.kind == TypeKind::Boxed && (c->is_method || c->type != type.name))
            throw DecodeError(c->name + " where " + type.name + " belongs");
        if (type.kind == TypeKind::Query && !c->is_method) throw DecodeError(c->name + " is not a method");
        skip_object(in, *c);
    }

    // What the peer walk over the tree would find is kept, the rest skipped.
    void skip_object(Reader& in, const Constructor& c) {
        // `c` is one level below the object or vector being read.
        if (tree_ < EMBEDDED_PEER_DEPTH && peer_type(c) != PeerType::none) return embedded_peer(in, c);
        skip_fields(in, c);
    }

    // Rare, and kept out of the skipping loop.
    [[gnu::noinline]] void embedded_peer(Reader& in, const Constructor& c) {
        if (peer_type(c) == PeerType::chat) return chat_fields(in, c, embedded_.chats.emplace_back());
        user_fields(in, c, embedded_.users.emplace_back());
    }

    enum class PeerType : std::uint8_t { none, chat, user };

    static PeerType peer_type_of(const Constructor& c) {
        if (c.is_method) return PeerType::none;
        if (c.type == "Chat") return PeerType::chat;
        if (c.type == "User") return PeerType::user;
        return PeerType::none;
    }

    // Skipping is most of the work, so the type's name is compared once per
    // constructor the cache holds.
    PeerType peer_type(const Constructor& c) {
        const Cached& slot = cache_[slot_of(c.id)];
        return slot.c == &c ? slot.peer : peer_type_of(c);
    }

    void skip_bare(Reader& in, const Type& type) {
        Guard guard(depth_);
        const Constructor* c = schema_.find(std::string_view(type.name));
        if (c == nullptr || c->is_method) {
            c = nullptr;
            for (const Constructor* k : schema_.all()) {
                if (!k->is_method && k->type == type.name) {
                    if (c != nullptr)
                        throw DecodeError("bare type " + type.name + " has several constructors");
                    c = k;
                }
            }
            if (c == nullptr) throw DecodeError("unknown bare type " + type.name);
        }
        skip_object(in, *c);
    }

    void skip_fields(Reader& in, const Constructor& c) {
        Deeper object(tree_);
        const std::size_t n = c.params.size();
        std::uint32_t small[64];
        std::vector<std::uint32_t> large;
        std::uint32_t* words = small;
        if (n > 64) {
            large.resize(n);
            words = large.data();
        }
        for (std::size_t i = 0; i < n; ++i) {
            const Param& p = c.params[i];
            if (p.flag_param >= 0) {
                if (p.type.kind == TypeKind::True) continue;
                if (((words[p.flag_param] >> p.bit) & 1u) == 0) continue;
            }
            if (p.type.kind == TypeKind::Flags) {
                words[i] = in.u32();
                continue;
            }
            skip(in, p.type);
        }
    }

    static bool flag(const Param& p, bool set, bool& out) {
        if (p.type.kind != TypeKind::True) return false;
        out = set;
        return true;
    }

    static bool integer(Reader& in, const Param& p, std::int64_t& out) {
        if (!is_integer(p.type)) return false;
        out = p.type.kind == TypeKind::Long ? in.i64() : in.i32();
        return true;
    }

    template <class Int>
    static bool optional_integer(Reader& in, const Param& p, std::optional<Int>& out) {
        std::int64_t v = 0;
        if (!integer(in, p, v)) return false;
        out = static_cast<Int>(v);
        return true;
    }

    static bool text(Reader& in, const Param& p, std::optional<std::string_view>& out) {
        if (p.type.kind != TypeKind::String) return false;
        out = in.bytes_view();
        return true;
    }

    template <class ReadObject>
    static bool object_param(Reader& in, const Param& p, ReadObject&& read) {
        if (p.type.kind != TypeKind::Boxed) return false;
        read(in);
        return true;
    }

    bool usernames(Reader& in, const Param& p, std::optional<std::string_view>& active) {
        if (p.type.kind != TypeKind::Vector || !p.type.elem || p.type.elem->kind != TypeKind::Boxed)
            return false;
        struct Entry {
            bool active = false;
            std::optional<std::string_view> username;
        };
        std::vector<Entry> entries;
        vector_of(in, p.type, entries, [&](Reader& r, const Type& t, Entry& e) {
            boxed(r, t, [&](const Constructor& c, Reader& r2) {
                fields(r2, c, Context::username, [&](Slot s, const Param& q, Reader& r3, bool set) {
                    if (s == Slot::active) return flag(q, set, e.active);
                    if (s == Slot::username) return text(r3, q, e.username);
                    return false;
                });
            });
        });
        for (const auto& e : entries)
            if (e.active && e.username) {
                active = e.username;
                break;
            }
        return true;
    }

    void replies(Reader& in, const Type& type, MessageRecord& m) {
        boxed(in, type, [&](const Constructor& c, Reader& r) {
            m.has_replies = c.name == "messageReplies";
            fields(r, c, Context::replies, [&](Slot s, const Param& p, Reader& r2, bool set) {
                if (s == Slot::replies) {
                    if (p.type.kind != TypeKind::Int) return false;
                    m.replies = r2.i32();
                    return true;
                }
                if (s == Slot::comments) return flag(p, set, m.comments);
                if (s == Slot::channel_id) return optional_integer(r2, p, m.replies_channel_id);
                return false;
            });
        });
    }

    static ChatRecord::Kind chat_kind(const std::string& name) {
        if (name == "channel") return ChatRecord::Kind::channel;
        if (name == "chat") return ChatRecord::Kind::chat;
        if (name == "channelForbidden") return ChatRecord::Kind::channel_forbidden;
        if (name == "chatForbidden") return ChatRecord::Kind::chat_forbidden;
        if (name == "chatEmpty") return ChatRecord::Kind::chat_empty;
        return ChatRecord::Kind::other;
    }

    static std::size_t slot_of(std::uint32_t id) { return (id * 2654435761u) >> 26; }

    const Constructor* find(std::uint32_t id) {
        Cached& slot = cache_[slot_of(id)];
        if (slot.c != nullptr && slot.id == id) return slot.c;
        const Constructor* c = schema_.find(id);
        if (c != nullptr) slot = {id, c, peer_type_of(*c)};
        return c;
    }

    struct Cached {
        std::uint32_t id = 0;
        const Constructor* c = nullptr;
        PeerType peer = PeerType::none;
    };

    const Schema& schema_;
    KeptBytes& kept_;
    EmbeddedPeers& embedded_;
    std::array<Cached, 64> cache_{};
    int depth_ = 0;
    int tree_ = -1;  // the depth in the generic tree of the object or vector whose parts are read
};

// The users and chats vectors every hot reply carries.
template <class Reply>
bool peers_slot(HotDecoder& d, Slot s, const Param& p, Reader& r, Reply& out) {
    if (s == Slot::chats) {
        d.vector_of(r, p.type, out.chats,
                    [&](Reader& r2, const Type& t, ChatRecord& c) { d.chat(r2, t, c); });
        return true;
    }
    if (s == Slot::users) {
        d.vector_of(r, p.type, out.users,
                    [&](Reader& r2, const Type& t, UserRecord& u) { d.user(r2, t, u); });
        return true;
    }
    return false;
}

}  // namespace

MessagesReply decode_messages(std::string_view body) {
    MessagesReply out;
    HotDecoder d(out.kept, out.embedded);
    Reader in(body);
    static const Type type = parse_type("messages.Messages");
    d.boxed(in, type, [&](const Constructor& c, Reader& r) {
        out.form = c.name;
        d.fields(r, c, Context::messages_reply, [&](Slot s, const Param& p, Reader& r2, bool) {
            if (s == Slot::messages) {
                d.vector_of(r2, p.type, out.messages,
                            [&](Reader& r3, const Type& t, MessageRecord& m) { d.message(r3, t, m); });
                return true;
            }
            if (s == Slot::count) {
                if (p.type.kind != TypeKind::Int) return false;
                out.count = r2.i32();
                return true;
            }
            if (s == Slot::search_flood) {
                if (p.type.kind != TypeKind::Boxed) return false;
                d.search_flood(r2, p.type, out.search_flood);
                return true;
            }
            return peers_slot(d, s, p, r2, out);
        });
    });
    in.expect_end();
    return out;
}

FoundReply decode_found(std::string_view body) {
    FoundReply out;
    HotDecoder d(out.kept, out.embedded);
    Reader in(body);
    static const Type type = parse_type("contacts.Found");
    d.boxed(in, type, [&](const Constructor& c, Reader& r) {
        d.fields(r, c, Context::found_reply, [&](Slot s, const Param& p, Reader& r2, bool) {
            if (s == Slot::my_results || s == Slot::results) {
                auto& list = s == Slot::results ? out.results : out.my_results;
                d.vector_of(r2, p.type, list,
                            [&](Reader& r3, const Type& t, PeerRef& pr) { d.peer(r3, t, pr); });
                return true;
            }
            return peers_slot(d, s, p, r2, out);
        });
    });
    in.expect_end();
    return out;
}

ChannelFullReply decode_channel_full(std::string_view body) {
    ChannelFullReply out;
    HotDecoder d(out.kept, out.embedded);
    Reader in(body);
    static const Type type = parse_type("messages.ChatFull");
    d.boxed(in, type, [&](const Constructor& c, Reader& r) {
        d.fields(r, c, Context::chat_full_reply, [&](Slot s, const Param& p, Reader& r2, bool) {
            if (s == Slot::full_chat) {
                if (p.type.kind != TypeKind::Boxed) return false;
                d.boxed(r2, p.type, [&](const Constructor& fc, Reader& r3) {
                    out.full_form = fc.name;
                    d.fields(r3, fc, Context::full_chat, [&](Slot s2, const Param& q, Reader& r4, bool) {
                        switch (s2) {
                            case Slot::id: {
                                std::int64_t v = 0;
                                if (!is_integer(q.type)) return false;
                                v = q.type.kind == TypeKind::Long ? r4.i64() : r4.i32();
                                out.id = v;
                                return true;
                            }
                            case Slot::about:
                                if (q.type.kind != TypeKind::String) return false;
                                out.about = r4.bytes_view();
                                return true;
                            case Slot::participants_count:
                            case Slot::linked_chat_id: {
                                if (!is_integer(q.type)) return false;
                                const std::int64_t v = q.type.kind == TypeKind::Long ? r4.i64() : r4.i32();
                                (s2 == Slot::linked_chat_id ? out.linked_chat_id : out.participants_count) =
                                    v;
                                return true;
                            }
                            case Slot::pinned_msg_id:
                                if (q.type.kind != TypeKind::Int) return false;
                                out.pinned_msg_id = r4.i32();
                                return true;
                            default:
                                return false;
                        }
                    });
                });
                return true;
            }
            return peers_slot(d, s, p, r2, out);
        });
    });
    in.expect_end();
    return out;
}

UsersReply decode_users(std::string_view body) {
    UsersReply out;
    HotDecoder d(out.kept, out.embedded);
    Reader in(body);
    static const Type type = parse_type("Vector<User>");
    d.vector_of(in, type, out.users, [&](Reader& r, const Type& t, UserRecord& u) { d.user(r, t, u); });
    in.expect_end();
    return out;
}

namespace {

template <class Reply>
Reply holding(std::shared_ptr<const std::string> body, Reply (*decode)(std::string_view)) {
    if (!body) throw std::invalid_argument("no reply to decode");
    Reply out = decode(*body);
    out.body = std::move(body);
    return out;
}

enum class HotForm : std::uint8_t { none, messages, found, channel_full, users };

HotForm hot_form(const Type& t) {
    if (t.kind == TypeKind::Boxed) {
        if (t.name == "messages.Messages") return HotForm::messages;
        if (t.name == "contacts.Found") return HotForm::found;
        if (t.name == "messages.ChatFull") return HotForm::channel_full;
    }
    if (t.kind == TypeKind::Vector && t.elem && t.elem->kind == TypeKind::Boxed && t.elem->name == "User")
        return HotForm::users;
    return HotForm::none;
}

}  // namespace

MessagesReply decode_messages(std::shared_ptr<const std::string> body) {
    return holding<MessagesReply>(std::move(body), &decode_messages);
}

FoundReply decode_found(std::shared_ptr<const std::string> body) {
    return holding<FoundReply>(std::move(body), &decode_found);
}

ChannelFullReply decode_channel_full(std::shared_ptr<const std::string> body) {
    return holding<ChannelFullReply>(std::move(body), &decode_channel_full);
}

bool has_hot_reply(const Object& query) {
    return hot_form(result_type(query)) != HotForm::none;
}

HotReply decode_hot_result(std::shared_ptr<const std::string> body, const Object& query) {
    switch (hot_form(result_type(query))) {
        case HotForm::messages:
            return decode_messages(std::move(body));
        case HotForm::found:
            return decode_found(std::move(body));
        case HotForm::channel_full:
            return decode_channel_full(std::move(body));
        case HotForm::users:
            return holding<UsersReply>(std::move(body), &decode_users);
        case HotForm::none:
            break;
    }
    throw std::invalid_argument(query.name() + " has no typed reply");
}

}  // namespace mtproto::tl
