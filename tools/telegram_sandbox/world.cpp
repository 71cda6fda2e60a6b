#include "world.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "base/json.h"
#include "base/text.h"

namespace sandbox {

namespace {

constexpr const char* DEFAULT_LOGIN_CODE = "12345";

// Two digits make one byte, in either case: "4a6F" gives "Jo". An empty string gives an empty
// result, and the errors name the field as the file spells it.
std::string from_hex(const std::string& hex, const char* key) {
    auto digit = [&](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw WorldError(std::string("world: \"") + key + "_hex\" must be hex digits");
    };
    if (hex.size() % 2) throw WorldError(std::string("world: \"") + key + "_hex\" has an odd length");
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
    return out;
}

// The hex form wins when both are given. A missing or null field yields the fallback, but an empty
// string is a value and is returned as it is.
std::string str(const base::Json& j, const char* key, std::string fallback = {}) {
    if (auto hex = j.find(std::string(key) + "_hex"); hex != j.end() && hex->is_string())
        return from_hex(hex->get<std::string>(), key);
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw WorldError(std::string("world: \"") + key + "\" must be a string");
    return it->get<std::string>();
}

// Null counts as missing. A fraction such as 1.5 or a quoted number is refused instead of being
// converted.
std::int64_t num(const base::Json& j, const char* key, std::int64_t fallback = 0) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return fallback;
    if (!it->is_number_integer()) throw WorldError(std::string("world: \"") + key + "\" must be an integer");
    return it->get<std::int64_t>();
}

// Presence is tested first because num() alone would quietly turn a missing key into 0.
std::int64_t required_num(const base::Json& j, const char* key, const char* what) {
    if (!j.contains(key)) throw WorldError(std::string("world: a ") + what + " needs \"" + key + "\"");
    return num(j, key);
}

// Only a JSON true counts. A 1 or the string "true" reads as false without an error.
bool flag(const base::Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// Deterministic and non-zero, so a world file may leave access hashes out.
std::int64_t derived_hash(std::int64_t id, std::int64_t salt) {
    // The mixing is done unsigned, where multiplication wraps; in signed arithmetic the overflow
    // would be undefined.
    std::uint64_t x =
        static_cast<std::uint64_t>(id) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(salt);
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    // Setting the lowest bit is what rules out zero. The result may be negative.
    return static_cast<std::int64_t>(x | 1);
}

// Only the text is lowered here, so the tag must arrive in lower case. For "news" in "#newsletter
// #news" the first hit is followed by "l" and rejected, and the search goes on to the second,
// which ends the text and matches.
bool has_hashtag(std::string_view text, std::string_view tag_lower) {
    std::string lower = ascii_lower(text);
    std::string needle = "#" + std::string(tag_lower);
    for (std::size_t pos = lower.find(needle); pos != std::string::npos; pos = lower.find(needle, pos + 1)) {
        std::size_t end = pos + needle.size();
        if (end == lower.size()) return true;
        // std::isalnum is undefined for negative values other than EOF, which a plain char gives
        // for bytes above 0x7F where char is signed.
        unsigned char c = static_cast<unsigned char>(lower[end]);
        // A tag ends at anything that cannot continue a word; multi-byte
        // letters (Cyrillic) continue it.
        if (!(std::isalnum(c) || c == '_' || c >= 0x80)) return true;
    }
    return false;
}

constexpr DeliveryKind DELIVERY_KINDS[] = {
    {"app", "auth.sentCodeTypeApp", nullptr},
    {"sms", "auth.sentCodeTypeSms", "auth.codeTypeSms"},
    {"call", "auth.sentCodeTypeCall", "auth.codeTypeCall"},
    {"flash_call", "auth.sentCodeTypeFlashCall", "auth.codeTypeFlashCall"},
    {"missed_call", "auth.sentCodeTypeMissedCall", "auth.codeTypeMissedCall"},
    {"fragment_sms", "auth.sentCodeTypeFragmentSms", "auth.codeTypeFragmentSms"},
    {"email_code", "auth.sentCodeTypeEmailCode", nullptr},
    {"firebase_sms", "auth.sentCodeTypeFirebaseSms", nullptr},
};

// The order of the list is the order of resends, so it is kept as written. A missing list means
// app only, but an explicit empty one is an error, since sent_code() needs an entry at step 0.
std::vector<std::string> read_delivery(const base::Json& ju, std::int64_t user_id) {
    auto it = ju.find("delivery");
    if (it == ju.end() || it->is_null()) return {"app"};
    std::string who = "world: user " + std::to_string(user_id);
    if (!it->is_array() || it->empty()) throw WorldError(who + ": \"delivery\" must be a non-empty list");
    std::vector<std::string> out;
    for (const auto& d : *it) {
        if (!d.is_string()) throw WorldError(who + ": delivery names are strings");
        const DeliveryKind* kind = delivery_kind(d.get<std::string>());
        if (!kind) throw WorldError(who + ": unknown delivery " + d.dump());
        // The first entry may be any known kind; later ones must have a name as next method.
        // ["app", "sms"] passes and ["sms", "app"] fails.
        if (!out.empty() && !kind->next_type) {
            throw WorldError(who + ": " + d.get<std::string>() + " cannot be a next delivery");
        }
        out.push_back(kind->name);
    }
    return out;
}

// Unset and 0 are different: a missing or null code_lifetime means the code does not expire, while
// 0 means it has expired as soon as it is sent.
std::optional<int> seconds(const base::Json& j, const char* key) {
    if (!j.contains(key) || j[key].is_null()) return std::nullopt;
    std::int64_t v = num(j, key);
    if (v < 0 || v > 86400) throw WorldError(std::string("world: \"") + key + "\" must be 0..86400 seconds");
    return static_cast<int>(v);
}

std::vector<Comment> read_comments(const base::Json& list, std::int64_t after) {
    std::vector<Comment> out;
    int next_comment = 1;
    for (const auto& jm : list) {
        Comment m;
        m.id = static_cast<int>(num(jm, "id", 0));
        m.date = num(jm, "date", after + next_comment * 60);
        m.text = str(jm, "text");
        if (jm.contains("from_user")) m.from_user = num(jm, "from_user");
        if (jm.contains("from_channel")) m.from_channel = num(jm, "from_channel");
        if (!m.from_user && !m.from_channel)
            throw WorldError("world: a comment needs from_user or from_channel");
        m.min_author = flag(jm, "min");
        m.media = flag(jm, "media");
        ++next_comment;
        out.push_back(std::move(m));
    }
    return out;
}

}  // namespace

// Matches the exact, case-sensitive name. The pointer goes into the static table and stays valid,
// so callers may keep it; an unknown name gives null.
const DeliveryKind* delivery_kind(std::string_view name) {
    for (const auto& k : DELIVERY_KINDS) {
        if (name == k.name) return &k;
    }
    return nullptr;
}

std::string phone_digits(std::string_view phone) {
    std::string out;
    for (char c : phone) {
        if (c >= '0' && c <= '9') out.push_back(c);
    }
    return out;
}

// Changes A to Z only and leaves other bytes alone, so UTF-8 text stays intact and the result does
// not depend on the locale. Search table keys and username comparisons both rely on it.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

const Topic* Channel::topic(int topic_id) const {
    for (const auto& t : topics) {
        if (t.id == topic_id) return &t;
    }
    return nullptr;
}

// The pointer refers into the posts vector and dies with any change that moves its elements.
const Post* Channel::post(int post_id) const {
    for (const auto& p : posts) {
        if (p.id == post_id) return &p;
    }
    return nullptr;
}

World World::load_file(const std::filesystem::path& path) {
    // Binary mode keeps the platform from translating line ends before the text reaches the
    // parser.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw WorldError("world: cannot read " + path.string());
    std::stringstream ss;
    ss << in.rdbuf();
    base::Json j = base::parse_json(ss.str());
    if (j.is_discarded()) throw WorldError("world: " + path.string() + " is not JSON");
    return from_json(j);
}

World World::from_json(const base::Json& j) {
    if (!j.is_object()) throw WorldError("world: the top level must be an object");
    World w;
    w.dc_count = static_cast<int>(num(j, "dcs", 2));
    if (w.dc_count < 1 || w.dc_count > 5) throw WorldError("world: \"dcs\" must be 1..5");
    w.older_layout_search = flag(j, "older_layout_search");
    w.post_search_page = static_cast<int>(num(j, "post_search_page", 100));
    if (w.post_search_page < 1) throw WorldError("world: \"post_search_page\" must be positive");
    if (auto it = j.find("post_search_quota"); it != j.end() && it->is_object()) {
        PostSearchQuota q;
        q.total_daily = static_cast<int>(num(*it, "total_daily", 0));
        q.remains = static_cast<int>(num(*it, "remains", q.total_daily));
        q.refill_seconds = static_cast<int>(num(*it, "refill_seconds", 86400));
        q.stars_amount = num(*it, "stars_amount", 10);
        if (q.total_daily < 0 || q.remains < 0 || q.remains > q.total_daily || q.refill_seconds < 1)
            throw WorldError(
                "world: \"post_search_quota\" needs 0 <= remains <= total_daily and refill_seconds > 0");
        w.post_search_quota = q;
    }
    w.login_token_seconds = static_cast<int>(num(j, "login_token_seconds", 30));
    if (w.login_token_seconds < 1 || w.login_token_seconds > 86400) {
        throw WorldError("world: \"login_token_seconds\" must be 1..86400");
    }
    std::set<std::int64_t> ids;
    std::set<std::string> usernames;
    auto claim_username = [&](const std::string& u) {
        if (u.empty()) return;
        if (!usernames.insert(ascii_lower(u)).second)
            throw WorldError("world: username @" + u + " is taken twice");
    };
    const base::Json users = j.value("users", base::Json::array());
    const base::Json channels = j.value("channels", base::Json::array());
    for (const auto& ju : users) {
        User u;
        u.id = required_num(ju, "id", "user");
        u.phone = phone_digits(str(ju, "phone"));
        if (u.phone.empty()) throw WorldError("world: user " + std::to_string(u.id) + " needs a phone");
        u.code = str(ju, "code", DEFAULT_LOGIN_CODE);
        if (ju.contains("password") && ju["password"].is_string())
            u.password = ju["password"].get<std::string>();
        u.home_dc = static_cast<int>(num(ju, "home_dc", 1));
        if (u.home_dc < 1 || u.home_dc > w.dc_count) throw WorldError("world: home_dc out of range");
        u.first_name = str(ju, "first_name", "User" + std::to_string(u.id));
        u.last_name = str(ju, "last_name");
        u.username = str(ju, "username");
        u.access_hash = num(ju, "access_hash", derived_hash(u.id, 17));
        u.bot = flag(ju, "bot");
        u.delivery = read_delivery(ju, u.id);
        u.code_timeout = seconds(ju, "code_timeout");
        u.code_lifetime = seconds(ju, "code_lifetime");
        if (!ids.insert(u.id).second)
            throw WorldError("world: id " + std::to_string(u.id) + " is used twice");
        claim_username(u.username);
        w.user_index_[u.id] = w.users.size();
        w.users.push_back(std::move(u));
    }
    for (const auto& jc : channels) {
        Channel c;
        c.id = required_num(jc, "id", "channel");
        c.title = str(jc, "title");
        if (c.title.empty()) throw WorldError("world: channel " + std::to_string(c.id) + " needs a title");
        std::string kind = str(jc, "kind", "channel");
        if (kind != "channel" && kind != "supergroup")
            throw WorldError("world: kind must be channel or supergroup");
        c.broadcast = kind == "channel";
        c.username = str(jc, "username");
        c.about = str(jc, "about");
        c.access_hash = num(jc, "access_hash", derived_hash(c.id, 29));
        c.members = static_cast<int>(num(jc, "members", 0));
        c.is_private = flag(jc, "private");
        c.invalid = flag(jc, "invalid");
        c.min_in_search = flag(jc, "min");
        if (jc.contains("pinned")) c.pinned = static_cast<int>(num(jc, "pinned"));
        if (jc.contains("linked_chat")) c.linked_chat = num(jc, "linked_chat");
        const base::Json posts = jc.value("posts", base::Json::array());
        for (const auto& jp : posts) {
            Post p;
            p.id = static_cast<int>(required_num(jp, "id", "post"));
            p.date = required_num(jp, "date", "post");
            p.text = str(jp, "text");
            p.media = flag(jp, "media");
            if (jp.contains("from_user")) p.from_user = num(jp, "from_user");
            if (jp.contains("from_channel")) p.from_channel = num(jp, "from_channel");
            p.comments = read_comments(jp.value("comments", base::Json::array()), p.date);
            p.replies = static_cast<int>(num(jp, "replies", static_cast<std::int64_t>(p.comments.size())));
            c.posts.push_back(std::move(p));
        }
        std::sort(c.posts.begin(), c.posts.end(), [](const Post& a, const Post& b) { return a.id < b.id; });
        for (const auto& a : jc.value("admins", base::Json::array())) {
            if (!a.is_number_integer()) throw WorldError("world: admins are user ids");
            c.admins.push_back(a.get<std::int64_t>());
        }
        c.forum = flag(jc, "forum");
        for (const auto& jt : jc.value("topics", base::Json::array())) {
            Topic t;
            t.id = static_cast<int>(required_num(jt, "id", "topic"));
            t.title = str(jt, "title");
            if (t.title.empty()) throw WorldError("world: a topic needs a title");
            t.date = num(jt, "date", c.posts.empty() ? 1600000000 : c.posts.front().date);
            t.messages = read_comments(jt.value("messages", base::Json::array()), t.date);
            c.topics.push_back(std::move(t));
        }
        if (!c.topics.empty() && (c.broadcast || !c.forum))
            throw WorldError("world: only a forum supergroup has topics");
        if (!ids.insert(c.id).second)
            throw WorldError("world: id " + std::to_string(c.id) + " is used twice");
        claim_username(c.username);
        w.channels.push_back(std::move(c));
    }
    // Comment ids live in the discussion group's id space; number those the
    // file leaves out after the group's own posts.
    for (auto& c : w.channels) {
        if (!c.linked_chat) continue;
        const Channel* group = w.channel(*c.linked_chat);
        if (!group) throw WorldError("world: linked_chat of " + std::to_string(c.id) + " is unknown");
        int next = group->posts.empty() ? 1 : group->posts.back().id + 1;
        for (auto& p : c.posts) {
            for (auto& m : p.comments) {
                if (m.id == 0) m.id = next++;
                next = std::max(next, m.id + 1);
            }
        }
    }
    // A topic's messages after everything else the group holds.
    for (auto& c : w.channels) {
        int next = c.posts.empty() ? 1 : c.posts.back().id + 1;
        for (const auto& t : c.topics) next = std::max(next, t.id + 1);
        for (auto& t : c.topics) {
            for (auto& m : t.messages) {
                if (m.id == 0) m.id = next++;
                next = std::max(next, m.id + 1);
            }
        }
    }
    auto resolve = [&](const base::Json& ref) -> std::int64_t {
        if (ref.is_number_integer()) return ref.get<std::int64_t>();
        if (ref.is_string()) {
            if (const Channel* c = w.channel_by_username(ref.get<std::string>())) return c->id;
        }
        throw WorldError("world: unknown channel " + ref.dump());
    };
    const base::Json channel_search = j.value("channel_search", base::Json::object());
    const base::Json hashtag_search = j.value("hashtag_search", base::Json::object());
    for (const auto& [query, refs] : channel_search.items()) {
        auto& list = w.channel_search_[ascii_lower(query)];
        for (const auto& r : refs) list.push_back(resolve(r));
    }
    for (const auto& [tag, refs] : hashtag_search.items()) {
        auto& list = w.hashtag_search_[ascii_lower(tag)];
        for (const auto& r : refs) {
            if (!r.is_array() || r.size() != 2)
                throw WorldError("world: hashtag_search items are [channel, post id]");
            list.push_back({resolve(r[0]), static_cast<int>(r[1].get<std::int64_t>())});
        }
    }
    return w;
}

// The index is only a shortcut: its position counts if that slot still holds the id. Otherwise the
// scan decides, which also finds users put into the public vector without going through
// from_json().
const User* World::user(std::int64_t id) const {
    auto it = user_index_.find(id);
    if (it != user_index_.end() && it->second < users.size() && users[it->second].id == id)
        return &users[it->second];
    for (const auto& u : users) {
        if (u.id == id) return &u;
    }
    return nullptr;
}

const User* World::user_by_phone(std::string_view phone) const {
    std::string digits = phone_digits(phone);
    // Phones are not checked for duplicates on load, so the first user in file order wins.
    for (const auto& u : users) {
        if (u.phone == digits) return &u;
    }
    return nullptr;
}

const Channel* World::channel(std::int64_t id) const {
    for (const auto& c : channels) {
        if (c.id == id) return &c;
    }
    return nullptr;
}

const User* World::user_by_username(std::string_view username) const {
    std::string want = ascii_lower(username);
    // Skipping empty names keeps an empty query from matching a user who has no username.
    for (const auto& u : users) {
        if (!u.username.empty() && ascii_lower(u.username) == want) return &u;
    }
    return nullptr;
}

const Channel* World::channel_by_username(std::string_view username) const {
    std::string want = ascii_lower(username);
    for (const auto& c : channels) {
        if (!c.username.empty() && ascii_lower(c.username) == want) return &c;
    }
    return nullptr;
}

// A table entry decides the result alone, in its listed order, and can return private or invalid
// channels that the scan below leaves out. A limit of zero or less gives an empty result.
std::vector<const Channel*> World::search_channels(std::string_view query, int limit) const {
    std::vector<const Channel*> out;
    if (limit <= 0) return out;
    auto it = channel_search_.find(ascii_lower(query));
    if (it != channel_search_.end()) {
        for (auto id : it->second) {
            // Ids without a channel are dropped here and do not count towards the limit.
            if (const Channel* c = channel(id); c && static_cast<int>(out.size()) < limit) out.push_back(c);
        }
        return out;
    }
    const std::string q = base::to_lower(query);
    for (const auto& c : channels) {
        if (c.invalid || c.is_private) continue;
        if (base::to_lower(c.title).find(q) != std::string::npos ||
            base::to_lower(c.username).find(q) != std::string::npos) {
            out.push_back(&c);
            if (static_cast<int>(out.size()) >= limit) break;
        }
    }
    return out;
}

// An explicit entry is returned in the file's order, without sorting. Otherwise public broadcast
// channels are scanned, so posts of supergroups are found only through an entry.
std::vector<PostRef> World::search_hashtag(std::string_view tag) const {
    std::string t = ascii_lower(tag);
    auto it = hashtag_search_.find(t);
    if (it != hashtag_search_.end()) return it->second;
    // A PostRef has no date, so each one is paired with its post's date until the sort is done.
    std::vector<std::pair<std::int64_t, PostRef>> found;
    for (const auto& c : channels) {
        if (!c.broadcast || c.is_private || c.invalid) continue;
        for (const auto& p : c.posts) {
            if (has_hashtag(p.text, t)) found.push_back({p.date, {c.id, p.id}});
        }
    }
    // The stable sort keeps posts with equal dates in scan order, by channel and then by ascending
    // id, so results are the same on each run.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<PostRef> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

}  // namespace sandbox
