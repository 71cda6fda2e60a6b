#include "mtproto/flood_memory.h"

#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "mtproto/client_store.h"
#include "mtproto/tl/hot_replies.h"
#include "mtproto/tl/value.h"

#include <algorithm>

namespace mtproto {

namespace {

constexpr const char* RESOLVE_METHOD = "contacts.resolveUsername";
// Resolutions are frequent enough to be written in batches; a lost handful
// after a crash only makes the day's count look lower for a day.
constexpr int RESOLUTIONS_PER_WRITE = 10;

std::int64_t seconds(std::chrono::seconds s) {
    return static_cast<std::int64_t>(s.count());
}

}  // namespace

bool PostSearchQuota::exhausted(std::int64_t now) const {
    if (remains > 0 || query_is_free) return false;
    // Without a refill time the quota is the day's.
    if (wait_till == 0) return local_day(seen_at) == local_day(now);
    return wait_till > now;
}

// searchPostsFlood#3e0b5b6a flags:# query_is_free:flags.0?true total_daily:int
// remains:int wait_till:flags.1?int stars_amount:long, inside the
// messages.messagesSlice of a post search (search_flood:flags.3).
std::optional<PostSearchQuota> post_search_quota_of(const tl::Value& reply) {
    if (!reply.is_object()) return std::nullopt;
    const tl::Object& o = reply.as_object();
    if (o.is_null() || !o.has("search_flood") || !o["search_flood"].is_object()) return std::nullopt;
    const tl::Object& f = o["search_flood"].as_object();
    if (f.is_null() || f.name() != "searchPostsFlood") return std::nullopt;
    PostSearchQuota q;
    q.total_daily = f["total_daily"].as_int();
    q.remains = f["remains"].as_int();
    if (f.has("wait_till")) q.wait_till = f["wait_till"].as_int();
    q.query_is_free = f.has("query_is_free") && f["query_is_free"].as_bool();
    return q;
}

std::optional<PostSearchQuota> post_search_quota_of(const tl::MessagesReply& reply) {
    if (!reply.search_flood) return std::nullopt;
    PostSearchQuota q;
    q.total_daily = reply.search_flood->total_daily;
    q.remains = reply.search_flood->remains;
    if (reply.search_flood->wait_till) q.wait_till = *reply.search_flood->wait_till;
    q.query_is_free = reply.search_flood->query_is_free;
    return q;
}

std::string local_day(std::int64_t t) {
    return base::format_local(std::chrono::system_clock::time_point(std::chrono::seconds(t))).substr(0, 10);
}

std::string limits_to_text(const AccountLimits& l) {
    base::Json methods = base::Json::object();
    for (const auto& [name, m] : l.methods) {
        methods[name] = {{"until", m.until}, {"last_wait", m.last_wait},     {"last_at", m.last_at},
                         {"pause", m.pause}, {"short_waits", m.short_waits}, {"warned_at", m.warned_at}};
    }
    base::Json j = {{"methods", std::move(methods)},
                    {"resolutions_day", l.resolutions_day},
                    {"resolutions", l.resolutions},
                    {"first_seen", l.first_seen}};
    if (l.post_search) {
        const PostSearchQuota& q = *l.post_search;
        j["post_search"] = {{"total_daily", q.total_daily},
                            {"remains", q.remains},
                            {"wait_till", q.wait_till},
                            {"query_is_free", q.query_is_free},
                            {"seen_at", q.seen_at}};
    }
    return j.dump();
}

AccountLimits limits_from_text(std::string_view text) {
    AccountLimits out;
    if (text.empty()) return out;
    try {
        const base::Json j = base::Json::parse(text);
        if (!j.is_object()) return out;
        if (auto it = j.find("methods"); it != j.end() && it->is_object()) {
            for (const auto& [name, m] : it->items()) {
                MethodFlood f;
                f.until = m.value("until", std::int64_t{0});
                f.last_wait = m.value("last_wait", std::int32_t{0});
                f.last_at = m.value("last_at", std::int64_t{0});
                f.pause = std::clamp(m.value("pause", 0.0), 0.0, MAX_SLOWDOWN_SECONDS);
                if (auto s = m.find("short_waits"); s != m.end() && s->is_array())
                    for (const auto& t : *s)
                        if (t.is_number_integer()) f.short_waits.push_back(t.get<std::int64_t>());
                f.warned_at = m.value("warned_at", std::int64_t{0});
                out.methods[name] = std::move(f);
            }
        }
        out.resolutions_day = j.value("resolutions_day", std::string());
        out.resolutions = j.value("resolutions", 0);
        out.first_seen = j.value("first_seen", std::int64_t{0});
        if (auto it = j.find("post_search"); it != j.end() && it->is_object()) {
            PostSearchQuota q;
            q.total_daily = it->value("total_daily", std::int32_t{0});
            q.remains = it->value("remains", std::int32_t{0});
            q.wait_till = it->value("wait_till", std::int64_t{0});
            q.query_is_free = it->value("query_is_free", false);
            q.seen_at = it->value("seen_at", std::int64_t{0});
            out.post_search = q;
        }
    } catch (const std::exception& e) {
        ZK_LOG_WARN("mtproto.flood: the stored limits are unreadable, starting afresh: {}", e.what());
        return AccountLimits();
    }
    return out;
}

FloodGuard::FloodGuard(std::shared_ptr<SessionStore> store) : store_(std::move(store)) {
    if (!store_) return;
    try {
        limits_ = store_->load_limits();
    } catch (const std::exception& e) {
        ZK_LOG_WARN("mtproto.flood: cannot read the stored limits: {}", e.what());
    }
}

std::optional<std::chrono::seconds> FloodGuard::held_off(const std::string& method, std::int64_t now) const {
    auto it = limits_.methods.find(method);
    if (it == limits_.methods.end() || it->second.until <= now) return std::nullopt;
    return std::chrono::seconds(it->second.until - now);
}

double FloodGuard::pause_before(const std::string& method) const {
    auto it = limits_.methods.find(method);
    return it == limits_.methods.end() ? 0.0 : it->second.pause;
}

void FloodGuard::on_send(const std::string& method, std::int64_t now) {
    if (limits_.first_seen == 0) {
        limits_.first_seen = now;
        dirty_ = true;
    }
    if (method != RESOLVE_METHOD) return;
    const std::string day = local_day(now);
    if (limits_.resolutions_day != day) {
        limits_.resolutions_day = day;
        limits_.resolutions = 0;
    }
    ++limits_.resolutions;
    dirty_ = true;
    if (++unsaved_resolutions_ >= RESOLUTIONS_PER_WRITE) save();
}

FloodNotice FloodGuard::on_flood(const std::string& method, std::chrono::seconds wait, std::int64_t now) {
    MethodFlood& m = limits_.methods[method];
    m.until = std::max(m.until, now + seconds(wait));
    m.last_wait = static_cast<std::int32_t>(wait.count());
    m.last_at = now;
    const std::int64_t window_start =
        now - seconds(std::chrono::duration_cast<std::chrono::seconds>(EARLY_WARNING_WINDOW));
    std::erase_if(m.short_waits, [&](std::int64_t t) { return t < window_start; });
    FloodNotice notice;
    notice.method = method;
    notice.wait = wait;
    if (wait <= SHORT_FLOOD_WAIT) {
        m.short_waits.push_back(now);
        m.pause = m.pause <= 0 ? FIRST_SLOWDOWN_SECONDS : std::min(MAX_SLOWDOWN_SECONDS, m.pause * 2);
        // One warning per window: the live view needs the news, not a chorus.
        if (static_cast<int>(m.short_waits.size()) >= EARLY_WARNING_WAITS && m.warned_at < window_start) {
            m.warned_at = now;
            notice.early_warning = true;
        }
    }
    notice.pause = m.pause;
    notice.short_waits = static_cast<int>(m.short_waits.size());
    dirty_ = true;
    save();
    return notice;
}

void FloodGuard::on_answer(const std::string& method, const std::optional<PostSearchQuota>& quota,
                           std::int64_t now) {
    if (auto it = limits_.methods.find(method); it != limits_.methods.end() && it->second.pause > 0) {
        double& pause = it->second.pause;
        pause *= SLOWDOWN_RECOVERY;
        if (pause < 0.05) pause = 0;
        dirty_ = true;
    }
    if (quota) {
        PostSearchQuota q = *quota;
        q.seen_at = now;
        limits_.post_search = q;
        dirty_ = true;
        // The next stage decides on it, possibly in another process.
        save();
    }
}

void FloodGuard::flush() {
    if (dirty_) save();
}

void FloodGuard::save() {
    unsaved_resolutions_ = 0;
    if (!store_) return;
    try {
        store_->save_limits(limits_);
        dirty_ = false;
    } catch (const std::exception& e) {
        // Kept in memory; the next write tries again.
        ZK_LOG_WARN("mtproto.flood: cannot store the account's limits: {}", e.what());
    }
}

}  // namespace mtproto
