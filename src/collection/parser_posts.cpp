#include "collection/parser_posts.h"

#include "app/config_files.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "mtproto/reads.h"

#include <algorithm>

namespace collection {

using mtproto::tl::MessageRecord;
using mtproto::tl::Object;
using mtproto::tl::UserRecord;

namespace {

// Telegram answers at most this many messages per history or replies page.
constexpr int TELEGRAM_PAGE_LIMIT = 100;
constexpr int DEFAULT_POSTS_LIMIT = 30;
constexpr int MIN_SCAN_DEFAULT = 80;

std::string text_of(const MessageRecord& message) {
    // The caption of a media message travels in the same field as a text.
    if (!message.text) return {};
    return base::trim(base::valid_utf8(*message.text));
}

std::string string_field(const std::optional<std::string_view>& field) {
    return field ? base::valid_utf8(*field) : std::string();
}

// The plain username, or the first active collectible one when the account
// has only those.
std::string username_of(const UserRecord& user) {
    std::string name = string_field(user.username);
    if (!name.empty()) return name;
    return string_field(user.active_username);
}

bool is_message(const MessageRecord& m) {
    return m.kind == MessageRecord::Kind::message;
}

}  // namespace

ParseSettings parse_settings_from_config(const base::Json& config) {
    ParseSettings s;
    s.posts_limit_per_channel =
        app::config_int(config, "telegram.posts_limit_per_channel", DEFAULT_POSTS_LIMIT);
    s.posts_scan_limit_per_channel =
        app::config_int(config, "telegram.posts_scan_limit_per_channel",
                        std::max<long long>(s.posts_limit_per_channel, MIN_SCAN_DEFAULT));
    s.active_posts_per_channel =
        app::config_int(config, "telegram.active_posts_per_channel", s.posts_limit_per_channel);
    s.comments_per_post = app::config_int(config, "telegram.comments_per_post", 100);
    s.parse_days_back = app::config_int(config, "telegram.parse_days_back", 14);
    s.group_messages_limit = app::config_int(config, "telegram.group_messages_limit", 300);
    return s;
}

int posts_to_scan(const ParseSettings& s) {
    std::int64_t n =
        s.posts_scan_limit_per_channel > 0 ? s.posts_scan_limit_per_channel : s.posts_limit_per_channel;
    return static_cast<int>(std::clamp<std::int64_t>(n, 1, 100000));
}

int posts_to_read(const ParseSettings& s) {
    std::int64_t n = s.active_posts_per_channel > 0 ? s.active_posts_per_channel : s.posts_limit_per_channel;
    return static_cast<int>(std::clamp<std::int64_t>(n, 1, posts_to_scan(s)));
}

std::int64_t _post_reply_count(const MessageRecord& post) {
    if (!post.has_replies) return 0;
    return std::max<std::int64_t>(post.replies, 0);
}

bool _post_comments_open(const MessageRecord& post) {
    return post.has_replies && post.comments;
}

bool _is_meaningful_comment(std::string_view text) {
    return base::length(base::trim(text)) >= static_cast<std::size_t>(MIN_COMMENT_CHARS);
}

std::vector<PriorityPost> choose_priority_posts(const std::vector<const MessageRecord*>& history,
                                                const ParseSettings& settings,
                                                std::chrono::system_clock::time_point cutoff) {
    const std::int64_t cutoff_s =
        std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
    const std::size_t scan = static_cast<std::size_t>(posts_to_scan(settings));
    const std::size_t read = static_cast<std::size_t>(posts_to_read(settings));
    std::vector<PriorityPost> kept;
    std::size_t scanned = 0;
    for (const MessageRecord* v : history) {
        if (scanned++ >= scan) break;
        const MessageRecord& m = *v;
        if (!is_message(m)) continue;
        PriorityPost p;
        p.id = m.id.value_or(0);
        p.date = m.date;
        if (p.date && *p.date < cutoff_s) break;
        p.text = text_of(m);
        p.replies = _post_reply_count(m);
        p.comments_open = _post_comments_open(m);
        if (p.text.empty() && p.replies == 0) continue;
        kept.push_back(std::move(p));
    }
    const bool any_replies =
        std::any_of(kept.begin(), kept.end(), [](const PriorityPost& p) { return p.replies > 0; });
    if (any_replies) {
        kept.erase(
            std::remove_if(kept.begin(), kept.end(), [](const PriorityPost& p) { return p.replies == 0; }),
            kept.end());
        // A post without a date counts as the earliest.
        auto date_key = [](const PriorityPost& p) { return p.date.value_or(INT64_MIN); };
        std::stable_sort(kept.begin(), kept.end(), [&](const PriorityPost& a, const PriorityPost& b) {
            if (a.replies != b.replies) return a.replies > b.replies;
            return date_key(a) < date_key(b);
        });
    }
    if (kept.size() > read) kept.resize(read);
    return kept;
}

asio::awaitable<std::vector<PriorityPost>> _collect_priority_posts(
    mtproto::ApiCaller& client, Object peer, ParseSettings settings,
    std::chrono::system_clock::time_point cutoff) {
    const int scan = posts_to_scan(settings);
    const std::int64_t cutoff_s =
        std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
    // The pages stay alive while their messages are chosen from.
    std::vector<mtproto::tl::MessagesReply> pages;
    std::vector<const MessageRecord*> history;
    int offset_id = 0;
    // One page normally; more only for scan limits above Telegram's page size,
    // and never past the cutoff.
    while (static_cast<int>(history.size()) < scan) {
        int want = std::min(scan - static_cast<int>(history.size()), TELEGRAM_PAGE_LIMIT);
        pages.push_back(co_await mtproto::get_history(client, peer, offset_id, want));
        const auto& messages = pages.back().messages;
        bool past_cutoff = false;
        for (const auto& m : messages) {
            history.push_back(&m);
            if (m.id) offset_id = *m.id;
            if (is_message(m) && m.date && *m.date < cutoff_s) past_cutoff = true;
        }
        if (static_cast<int>(messages.size()) < want || past_cutoff || offset_id <= 1) break;
    }
    co_return choose_priority_posts(history, settings, cutoff);
}

std::string comment_context(const std::string& channel_title, const PriorityPost& post) {
    const bool is_short = base::length(post.text) < static_cast<std::size_t>(SHORT_POST_CHARS);
    std::string date;
    if (post.date) {
        date = base::format_local(std::chrono::system_clock::time_point(std::chrono::seconds(*post.date)))
                   .substr(0, 10);
    }
    base::Json ctx = base::Json::object();
    ctx["channel"] = channel_title;
    ctx["post_text"] = base::cut(post.text, CONTEXT_POST_CHARS);
    ctx["post_is_short"] = is_short;
    ctx["post_context_note"] = is_short ? SHORT_POST_NOTE : "";
    ctx["post_date"] = date;
    ctx["post_comments_count"] = post.replies;
    // With the comment's own id (comment_lead) they make the comment's link.
    ctx["post_id"] = post.id;
    return base::dump_json(ctx);
}

bool is_group(const store::Chat& chat) {
    return chat.chat_type.value_or("") == store::CHAT_SUPERGROUP;
}

std::string group_message_context(const std::string& group_title, const std::string& topic,
                                  const MessageRecord& message) {
    std::string date;
    if (message.date) {
        date = base::format_local(std::chrono::system_clock::time_point(std::chrono::seconds(*message.date)))
                   .substr(0, 10);
    }
    base::Json ctx = base::Json::object();
    ctx["channel"] = group_title;
    ctx["topic"] = topic;
    ctx["post_text"] = "";
    ctx["post_date"] = date;
    return base::dump_json(ctx);
}

std::string channel_context(const std::string& channel_title) {
    return base::dump_json(base::Json{{"channel", channel_title}});
}

namespace {

std::string with_comment_id(const std::string& context, std::int64_t comment_id) {
    // The post's record is written once for all its comments; each lead's
    // copy gets the comment's id as its last key.
    if (context.size() < 2 || context.back() != '}') return context;
    std::string out = context.substr(0, context.size() - 1);
    out += ", \"comment_id\": " + std::to_string(comment_id) + "}";
    return out;
}

}  // namespace

UserIndex index_users(const std::vector<UserRecord>& users) {
    UserIndex index;
    for (const auto& u : users)
        if (u.is_user) index.emplace(u.id, &u);
    return index;
}

std::optional<store::LeadFields> comment_lead(const MessageRecord& comment, const UserIndex& users,
                                              const store::Chat& channel, const std::string& context,
                                              std::optional<std::int64_t> run_id) {
    using Peer = mtproto::tl::PeerRef::Kind;
    if (!is_message(comment) || comment.from_id.kind == Peer::none) return std::nullopt;
    // Posted as a channel (its own or the discussion group, for anonymous
    // admins) rather than by a person.
    if (comment.from_id.kind != Peer::user) return std::nullopt;
    auto found = users.find(comment.from_id.id);
    if (found == users.end()) return std::nullopt;
    const UserRecord* user = found->second;
    if (user->bot) return std::nullopt;
    std::string username = username_of(*user);
    if (username.empty()) return std::nullopt;
    std::string text = text_of(comment);
    if (!_is_meaningful_comment(text)) return std::nullopt;

    std::string first = string_field(user->first_name);
    std::string last = string_field(user->last_name);
    store::LeadFields lead;
    lead.telegram_user_id = user->id;
    lead.username = std::move(username);
    lead.full_name = base::trim(last.empty() ? first : first + " " + last);
    lead.chat_id = channel.id;
    lead.source = store::SOURCE_CHANNEL_COMMENT;
    lead.message_text = std::move(text);
    lead.message_context = with_comment_id(context, comment.id.value_or(0));
    lead.run_id = run_id;
    return lead;
}

bool is_noise_comment(const MessageRecord& comment, const UserIndex& users) {
    if (!is_message(comment)) return false;
    if (!_is_meaningful_comment(text_of(comment))) return true;
    if (comment.from_id.kind != mtproto::tl::PeerRef::Kind::user) return false;
    auto found = users.find(comment.from_id.id);
    return found != users.end() && found->second->bot;
}

}  // namespace collection
