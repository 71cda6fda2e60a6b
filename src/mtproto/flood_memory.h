// What one account has learnt about Telegram's limits, kept beside its
// session so that the next process knows it too: the last flood wait of every
// method (and until when no call of it may go out), how much that method is
// slowed down after short waits, the username resolutions made today, and the
// free daily quota of the hashtag post search as Telegram last reported it.
//
// Telegram limits an account for hours after a string of short waits that a
// client absorbed silently; username resolution is the call it rations
// hardest. So a short wait slows its method down (the pause grows at once and
// shrinks back only slowly), three of them within a quarter of an hour raise
// an early warning, and a long one holds the method off across restarts.
//
// FloodGuard is the client's side of it; all times are unix seconds on the
// pacer's clock, so virtual time in tests moves them too.
//
// Thread-safety: a guard belongs to its client's loop; plain value records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mtproto {

class SessionStore;
namespace tl {
class Value;
struct MessagesReply;
}  // namespace tl

// A wait up to this long is a short one: it slows its method down.
inline constexpr std::chrono::seconds SHORT_FLOOD_WAIT{60};
// Short waits of one method within this window ...
inline constexpr std::chrono::minutes EARLY_WARNING_WINDOW{15};
// ... this many of them, raise the early warning.
inline constexpr int EARLY_WARNING_WAITS = 3;
// The pause after the first short wait, doubled by every further one, capped.
inline constexpr double FIRST_SLOWDOWN_SECONDS = 2.0;
inline constexpr double MAX_SLOWDOWN_SECONDS = 30.0;
// Every call that goes through keeps this share of the pause: about fifty
// calls bring the longest pause back below a second.
inline constexpr double SLOWDOWN_RECOVERY = 0.93;
// Resolutions a day that keep an account well clear of Telegram's limit on
// them (the limit itself is not published; accounts are reported limited
// from about two hundred).
inline constexpr int RESOLUTION_DAILY_BUDGET = 150;

struct MethodFlood {
    std::int64_t until = 0;                 // no call of the method before this time
    std::int32_t last_wait = 0;             // seconds of the last FLOOD_WAIT
    std::int64_t last_at = 0;               // when it came
    double pause = 0;                       // seconds slept before every call of the method
    std::vector<std::int64_t> short_waits;  // times of the short waits in the window
    std::int64_t warned_at = 0;             // last early warning
};

// searchPostsFlood as the last hashtag search reply carried it.
struct PostSearchQuota {
    std::int32_t total_daily = 0;
    std::int32_t remains = 0;
    std::int64_t wait_till = 0;  // when the quota refills; 0 when not reported
    bool query_is_free = false;
    std::int64_t seen_at = 0;
    // No free search is left now.
    bool exhausted(std::int64_t now) const;
};

struct AccountLimits {
    std::map<std::string, MethodFlood> methods;  // by TL method name
    std::string resolutions_day;                 // local "YYYY-MM-DD" the count belongs to
    int resolutions = 0;
    std::optional<PostSearchQuota> post_search;
    std::int64_t first_seen = 0;  // when this session first recorded anything

    int resolutions_on(std::string_view day) const { return day == resolutions_day ? resolutions : 0; }
};

// searchPostsFlood of a post search reply (messages.messagesSlice's
// search_flood), when it carries one.
std::optional<PostSearchQuota> post_search_quota_of(const tl::Value& reply);
std::optional<PostSearchQuota> post_search_quota_of(const tl::MessagesReply& reply);

// The stored form (JSON text) and back; an unreadable text reads as nothing
// learnt yet.
std::string limits_to_text(const AccountLimits& limits);
AccountLimits limits_from_text(std::string_view text);

// What a flood wait meant, for the owner of the client to log and report.
struct FloodNotice {
    std::string method;
    std::chrono::seconds wait{0};
    double pause = 0;            // the method's pause from now on
    int short_waits = 0;         // short waits of the method in the window
    bool early_warning = false;  // the third short wait: warn before a long limit
};

class FloodGuard {
  public:
    // Loads what `store` kept; `store` may be null (nothing kept).
    explicit FloodGuard(std::shared_ptr<SessionStore> store);

    // The wait still to run before `method` may be sent, when one is
    // remembered.
    std::optional<std::chrono::seconds> held_off(const std::string& method, std::int64_t now) const;
    // Seconds to sleep before sending `method`.
    double pause_before(const std::string& method) const;
    // A call of `method` is going out.
    void on_send(const std::string& method, std::int64_t now);
    // `method` met FLOOD_WAIT_`wait`; stored at once.
    FloodNotice on_flood(const std::string& method, std::chrono::seconds wait, std::int64_t now);
    // `method` was answered; a hashtag search's quota is read from `quota`.
    void on_answer(const std::string& method, const std::optional<PostSearchQuota>& quota, std::int64_t now);

    const AccountLimits& limits() const { return limits_; }
    // Writes what changed since the last write.
    void flush();

  private:
    void save();

    std::shared_ptr<SessionStore> store_;
    AccountLimits limits_;
    bool dirty_ = false;
    int unsaved_resolutions_ = 0;
};

// "YYYY-MM-DD" of unix time `t`, local.
std::string local_day(std::int64_t t);

}  // namespace mtproto
