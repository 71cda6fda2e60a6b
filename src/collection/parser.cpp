#include "collection/parser.h"

#include "app/events.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "base/pacer.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/time.h"
#include "collection/channel_peer.h"
#include "collection/collection_events.h"
#include "mtproto/async.h"
#include "mtproto/errors.h"
#include "mtproto/reads.h"
#include "store/channel_selection.h"
#include "store/records.h"
#include "store/source_outcomes.h"
#include "store/sql.h"
#include "telegram/flood_texts.h"

#include <asio/this_coro.hpp>

#include <set>
#include <span>

namespace collection {

using mtproto::tl::Object;
using mtproto::tl::Value;

namespace {

// Outside a run a channel collected more recently than this is left alone.
constexpr auto RECENT_COLLECTION = std::chrono::hours(24);
// Upper bound for one request, so a limit of 250 comments is read as 100, 100 and 50.
constexpr int TELEGRAM_PAGE_LIMIT = 100;
const base::Seconds FLOOD_MARGIN{FLOOD_WAIT_MARGIN_SECONDS};

app::ChannelComments channel_details(app::CommentsOutcome status, const store::Chat& channel,
                                     const ParseTotals& counts) {
    return {status,
            channel_title(channel),
            channel_username(channel),
            counts.messages_parsed,
            counts.leads_found,
            std::nullopt,
            std::nullopt};
}

// NB: GCC 12 miscompiles braced initializer lists inside coroutine bodies,
// so the records written from coroutines are built here.

// A wait of more than a few seconds is shown with its length, so that the
// live view can count it down; shorter ones are only logged.
void emit_wait(const store::Chat& channel, const ParseTotals& counts, std::chrono::seconds n) {
    if (n <= telegram::VISIBLE_WAIT) return;
    auto d = channel_details(app::CommentsOutcome::Wait, channel, counts);
    d.waitSeconds = n.count();
    app::emit("Telegram просит подождать " + std::to_string(n.count()) + " секунд: «" +
                  channel_title(channel) + "» продолжим после паузы",
              std::move(d));
}

mtproto::FloodWaitReport history_wait_report(const store::Chat& channel, const ParseTotals& counts) {
    return [channel, &counts](std::chrono::seconds n) {
        ZK_LOG_WARN("FloodWait (история «{}»): ждём {}с", channel_title(channel), n.count());
        emit_wait(channel, counts, n);
    };
}

mtproto::FloodWaitReport post_wait_report(const store::Chat& channel, const ParseTotals& counts,
                                          int post_id) {
    return [channel, &counts, post_id](std::chrono::seconds n) {
        ZK_LOG_WARN("FloodWait (комментарии поста {}): ждём {}с", post_id, n.count());
        emit_wait(channel, counts, n);
    };
}

// A channel without a timestamp, or with one that does not parse, counts as due. The comparison is
// strict: 23 h 59 min ago is recent, exactly 24 h ago is due again.
bool recently_collected(const store::Chat& chat, std::chrono::system_clock::time_point now) {
    if (!chat.last_parsed_at) return false;
    auto at = base::parse_local(*chat.last_parsed_at);
    return at && now - *at < RECENT_COLLECTION;
}

// The comments under one post, newest first, up to `limit`: one page unless
// the limit is above Telegram's page size. Each page keeps its own users; its
// first `count` messages are the ones read.
struct CommentPage {
    mtproto::tl::MessagesReply reply;
    std::size_t count = 0;

    auto messages() const { return std::span(reply.messages).first(count); }
};

asio::awaitable<std::vector<CommentPage>> read_comments(mtproto::ApiCaller& client, Object peer, int post_id,
                                                        int limit) {
    std::vector<CommentPage> pages;
    int offset_id = 0;
    int got = 0;
    while (got < limit) {
        int want = std::min(limit - got, TELEGRAM_PAGE_LIMIT);
        CommentPage cp;
        cp.reply = co_await mtproto::get_replies(client, peer, post_id, offset_id, want);
        const int n = static_cast<int>(cp.reply.messages.size());
        for (const auto& m : cp.reply.messages) {
            if (m.id) offset_id = *m.id;
        }
        got += n;
        cp.count = cp.reply.messages.size();
        pages.push_back(std::move(cp));
        if (n < want || offset_id <= 1) break;
    }
    co_return pages;
}

bool stale_access(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const mtproto::RpcError& rpc) {
        return rpc.name() == "CHANNEL_INVALID" || rpc.name() == "PEER_ID_INVALID";
    } catch (...) {
    }
    return false;
}

enum class Ending { normal, cancelled, flood, too_long, unavailable, is_private, store_failure, other };

Ending classify(const std::exception_ptr& e, const asio::cancellation_state& cs) {
    if (!e) return Ending::normal;
    if (cs.cancelled() != asio::cancellation_type::none || base::is_cancellation(e)) return Ending::cancelled;
    if (mtproto::flood_wait_of(e)) return Ending::flood;
    try {
        std::rethrow_exception(e);
    } catch (const mtproto::FloodWaitTooLong&) {
        return Ending::too_long;
    } catch (const mtproto::RpcError& rpc) {
        if (rpc.name() == "PEER_ID_INVALID" || rpc.name() == "CHANNEL_INVALID") return Ending::unavailable;
        if (rpc.name() == "CHANNEL_PRIVATE") return Ending::is_private;
    } catch (const store::StoreError&) {
        return Ending::store_failure;
    } catch (...) {
    }
    return Ending::other;
}

// What one channel's reading saw, for the reason recorded with its outcome.
struct ChannelFacts {
    std::size_t posts_chosen = 0;
    bool comments_open = false;
    std::int64_t comments_seen = 0;
    std::int64_t noise = 0;
    std::int64_t people = 0;
    std::int64_t thread_failures = 0;  // posts whose comments Telegram refused
};

// The reason of a channel read to its end (or to a wait on its history).
store::SourceReason read_reason(const ChannelFacts& f, const ParseTotals& counts, bool history_wait) {
    using R = store::SourceReason;
    if (history_wait && counts.posts_read == 0) return R::FloodWait;
    if (f.posts_chosen == 0) return R::NoPosts;
    if (!f.comments_open) return R::CommentsOff;
    if (counts.posts_read == 0 && f.thread_failures > 0) return R::DiscussionClosed;
    if (f.comments_seen > 0 && f.people == 0 && f.noise == f.comments_seen) return R::OnlyNoise;
    return R::Read;
}

void record_outcome(std::optional<std::int64_t> run_id, const store::Chat& channel,
                    store::SourceReason reason, const ParseTotals& counts, const ChannelFacts& facts,
                    std::string detail = {}) {
    if (!run_id) return;
    store::SourceOutcomeRecord r = store::source_outcome_of(*run_id, channel, reason);
    r.detail = std::move(detail);
    r.posts = counts.posts_read;
    r.comments = facts.comments_seen;
    r.people = facts.people;
    r.leads = counts.leads_found;
    store::record_source_outcome(r);
}

bool is_timeout(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const base::TimeoutError&) {
        return true;
    } catch (...) {
    }
    return false;
}

// The posts of one channel and the comments under them. Per-post failures
// stay here; what ends the channel is thrown to parse_channel_comments.
asio::awaitable<void> read_channel(mtproto::ApiCaller& client, const store::Chat& channel,
                                   const ParseSettings& settings,
                                   std::chrono::system_clock::time_point cutoff,
                                   std::optional<std::int64_t> run_id, ParseTotals& counts,
                                   ChannelFacts& facts, bool& history_wait) {
    const std::string title = channel_title(channel);
    const bool from_cache = cached_channel(client, channel).has_value();
    Object peer = co_await channel_input_peer(client, channel);
    std::vector<PriorityPost> posts;
    std::exception_ptr history_failure;
    try {
        posts = co_await _collect_priority_posts(client, peer, settings, cutoff);
    } catch (...) {
        history_failure = std::current_exception();
    }
    if (history_failure && from_cache && stale_access(history_failure) && channel.username) {
        // The cached access hash is no longer taken: one resolution, which
        // also puts the fresh hash in the cache, instead of losing the
        // channel as gone.
        ZK_LOG_INFO("Доступ к «{}» из кэша устарел: находим канал заново по имени", title);
        history_failure = nullptr;
        try {
            peer = co_await resolved_input_peer(client, channel);
            posts = co_await _collect_priority_posts(client, peer, settings, cutoff);
        } catch (...) {
            history_failure = std::current_exception();
        }
    }
    if (history_failure) {
        if (co_await mtproto::obey_flood_wait(history_failure, FLOOD_MARGIN,
                                              history_wait_report(channel, counts))) {
            history_wait = true;
            co_return;
        }
        std::rethrow_exception(history_failure);
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    // People already stored (or found to be duplicates) for this channel: the
    // store would answer "duplicate" for them again, so only the comment is
    // counted. Most commenters of a channel comment under several posts.
    std::set<std::int64_t> handled;
    facts.posts_chosen = posts.size();
    for (const auto& post : posts) facts.comments_open = facts.comments_open || post.comments_open;
    for (const auto& post : posts) {
        std::exception_ptr failure;
        try {
            auto pages =
                co_await read_comments(client, peer, post.id, static_cast<int>(settings.comments_per_post));
            const std::string context = comment_context(title, post);
            for (const auto& page : pages) {
                const UserIndex users = index_users(page.reply.users);
                for (const auto& m : page.messages()) {
                    if (m.kind == mtproto::tl::MessageRecord::Kind::message) ++facts.comments_seen;
                    auto lead = comment_lead(m, users, channel, context, run_id);
                    if (!lead) {
                        if (is_noise_comment(m, users)) ++facts.noise;
                        continue;
                    }
                    ++counts.messages_parsed;
                    if (!handled.insert(lead->telegram_user_id).second) continue;
                    facts.people = static_cast<std::int64_t>(handled.size());
                    // One lead is one unit of work of the store: a failing
                    // database leaves nothing half-written and ends the channel.
                    if (store::create_lead(*lead)) {
                        ++counts.leads_found;
                        ZK_LOG_INFO("  Лид: @{} в «{}»", lead->username.value_or(""), title);
                    }
                }
            }
            ++counts.posts_read;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            Ending kind = classify(failure, cs);
            if (kind == Ending::cancelled) base::rethrow_failure(failure);
            if (kind == Ending::store_failure) std::rethrow_exception(failure);
            if (kind == Ending::flood) {
                co_await mtproto::obey_flood_wait(failure, FLOOD_MARGIN,
                                                  post_wait_report(channel, counts, post.id));
            } else {
                ++facts.thread_failures;
                ZK_LOG_DEBUG("Нет комментариев у поста {} в «{}»: {}", post.id, title, error_text(failure));
            }
        }
        co_await base::pause(base::Seconds(base::pacer().uniform(POST_PAUSE.min_s, POST_PAUSE.max_s)));
    }
}

// A group's own staff: their messages are the group's voice, never a lead.
asio::awaitable<std::set<std::int64_t>> group_admins(mtproto::ApiCaller& client, const store::Chat& group,
                                                     const Object& peer, const ParseTotals& counts) {
    std::set<std::int64_t> out;
    std::exception_ptr failure;
    try {
        Object page = co_await mtproto::get_admins(client, peer, 0, TELEGRAM_PAGE_LIMIT);
        for (const auto& p : page["participants"].as_vector()) {
            const Object& o = p.as_object();
            if (o.has("user_id")) out.insert(o["user_id"].as_long());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!co_await mtproto::obey_flood_wait(failure, FLOOD_MARGIN, history_wait_report(group, counts))) {
            if (base::is_cancellation(failure)) base::rethrow_failure(failure);
            // Without the list the group is still read; bots stay out anyway.
            ZK_LOG_DEBUG("Нет списка админов «{}»: {}", channel_title(group), error_text(failure));
        }
    }
    co_return out;
}

bool forum_flag(const mtproto::tl::MessagesReply& page, std::int64_t group_id) {
    for (const auto& c : page.chats) {
        if (c.kind == mtproto::tl::ChatRecord::Kind::channel && c.id == group_id) return c.forum;
    }
    return false;
}

// One list of a group's messages (its history, or one topic), newest first,
// back to the cutoff or the limit; `first` is a page already read.
struct GroupThread {
    int top_id = 0;  // 0: the history
    std::string topic;
};

GroupThread topic_thread(const Object& topic) {
    GroupThread t;
    t.top_id = topic["id"].as_int();
    t.topic = base::valid_utf8(topic["title"].as_string());
    return t;
}

asio::awaitable<std::vector<CommentPage>> read_thread(mtproto::ApiCaller& client, Object peer,
                                                      const GroupThread& thread, int limit,
                                                      std::int64_t cutoff_s,
                                                      std::optional<mtproto::tl::MessagesReply> first) {
    std::vector<CommentPage> pages;
    int offset_id = 0;
    int got = 0;
    while (got < limit) {
        int want = std::min(limit - got, TELEGRAM_PAGE_LIMIT);
        CommentPage cp;
        if (first) {
            cp.reply = std::move(*first);
            first.reset();
        } else if (thread.top_id == 0) {
            cp.reply = co_await mtproto::get_history(client, peer, offset_id, want);
        } else {
            cp.reply = co_await mtproto::get_replies(client, peer, thread.top_id, offset_id, want);
        }
        bool past_cutoff = false;
        const int n = static_cast<int>(cp.reply.messages.size());
        for (const auto& m : cp.reply.messages) {
            if (m.id) offset_id = *m.id;
            if (m.date && *m.date < cutoff_s) {
                past_cutoff = true;
                break;
            }
            ++cp.count;
        }
        got += n;
        pages.push_back(std::move(cp));
        if (n < want || past_cutoff || offset_id <= 1) break;
        co_await base::pause(base::Seconds(base::pacer().uniform(POST_PAUSE.min_s, POST_PAUSE.max_s)));
    }
    co_return pages;
}

// A forum's topics, most recently active first, at most `limit`.
asio::awaitable<std::vector<GroupThread>> forum_threads(mtproto::ApiCaller& client, Object peer, int limit) {
    std::vector<GroupThread> out;
    int offset_date = 0, offset_id = 0, offset_topic = 0;
    while (static_cast<int>(out.size()) < limit) {
        const int want = std::min(limit - static_cast<int>(out.size()), TELEGRAM_PAGE_LIMIT);
        Object page =
            co_await mtproto::get_forum_topics(client, peer, offset_date, offset_id, offset_topic, want);
        const auto& topics = page["topics"].as_vector();
        for (const auto& t : topics) {
            const Object& o = t.as_object();
            if (o.name() != "forumTopic") continue;
            offset_topic = o["id"].as_int();
            offset_id = o["top_message"].as_int();
            offset_date = o["date"].as_int();
            out.push_back(topic_thread(o));
        }
        if (static_cast<int>(topics.size()) < want) break;
    }
    co_return out;
}

// A public group's messages within the window, as leads like comments; a
// forum's topics one by one, each lead keeping its topic's title.
asio::awaitable<void> read_group(mtproto::ApiCaller& client, const store::Chat& group,
                                 const ParseSettings& settings, std::chrono::system_clock::time_point cutoff,
                                 std::optional<std::int64_t> run_id, ParseTotals& counts, ChannelFacts& facts,
                                 bool& history_wait) {
    const std::string title = channel_title(group);
    const std::int64_t cutoff_s =
        std::chrono::duration_cast<std::chrono::seconds>(cutoff.time_since_epoch()).count();
    Object peer = co_await channel_input_peer(client, group);
    const std::set<std::int64_t> admins = co_await group_admins(client, group, peer, counts);
    const int limit = static_cast<int>(std::clamp<std::int64_t>(settings.group_messages_limit, 1, 100000));
    std::optional<mtproto::tl::MessagesReply> first;
    std::exception_ptr history_failure;
    try {
        first = co_await mtproto::get_history(client, peer, 0, std::min(limit, TELEGRAM_PAGE_LIMIT));
    } catch (...) {
        history_failure = std::current_exception();
    }
    if (history_failure) {
        if (co_await mtproto::obey_flood_wait(history_failure, FLOOD_MARGIN,
                                              history_wait_report(group, counts))) {
            history_wait = true;
            co_return;
        }
        std::rethrow_exception(history_failure);
    }
    std::vector<GroupThread> threads;
    if (forum_flag(*first, peer["channel_id"].as_long())) {
        first.reset();
        threads = co_await forum_threads(client, peer, posts_to_read(settings));
    } else {
        threads.emplace_back();
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    std::set<std::int64_t> handled;
    facts.posts_chosen = threads.size();
    facts.comments_open = true;
    for (const auto& thread : threads) {
        std::exception_ptr failure;
        try {
            const int thread_limit =
                thread.top_id == 0
                    ? limit
                    : static_cast<int>(std::clamp<std::int64_t>(settings.comments_per_post, 1, 100000));
            auto pages = co_await read_thread(client, peer, thread, thread_limit, cutoff_s, std::move(first));
            first.reset();
            for (const auto& page : pages) {
                const UserIndex users = index_users(page.reply.users);
                for (const auto& message : page.messages()) {
                    if (message.kind != mtproto::tl::MessageRecord::Kind::message) continue;
                    ++facts.comments_seen;
                    const std::string context = group_message_context(title, thread.topic, message);
                    auto lead = comment_lead(message, users, group, context, run_id);
                    if (lead && admins.count(lead->telegram_user_id)) lead.reset();
                    if (!lead) {
                        if (is_noise_comment(message, users)) ++facts.noise;
                        continue;
                    }
                    lead->source = store::SOURCE_GROUP_MESSAGE;
                    ++counts.messages_parsed;
                    if (!handled.insert(lead->telegram_user_id).second) continue;
                    facts.people = static_cast<std::int64_t>(handled.size());
                    if (store::create_lead(*lead)) {
                        ++counts.leads_found;
                        ZK_LOG_INFO("  Лид: @{} в группе «{}»", lead->username.value_or(""), title);
                    }
                }
            }
            ++counts.posts_read;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            Ending kind = classify(failure, cs);
            if (kind == Ending::cancelled) base::rethrow_failure(failure);
            if (kind == Ending::store_failure) std::rethrow_exception(failure);
            if (kind == Ending::flood) {
                co_await mtproto::obey_flood_wait(failure, FLOOD_MARGIN,
                                                  post_wait_report(group, counts, thread.top_id));
            } else if (thread.top_id == 0) {
                std::rethrow_exception(failure);
            } else {
                ++facts.thread_failures;
                ZK_LOG_DEBUG("Не прочитали тему «{}» в «{}»: {}", thread.topic, title, error_text(failure));
            }
        }
        co_await base::pause(base::Seconds(base::pacer().uniform(POST_PAUSE.min_s, POST_PAUSE.max_s)));
    }
    // Nothing said within the days read is a group without posts, not one read.
    if (facts.comments_seen == 0 && facts.thread_failures == 0) facts.posts_chosen = 0;
}

asio::awaitable<void> channel_task(mtproto::ApiCaller* client, store::Chat channel, ParseSettings settings,
                                   base::SlotLimiter* limiter, std::optional<std::string> account_id,
                                   std::optional<std::int64_t> run_id, const std::atomic<bool>* finish_early,
                                   ParseTotals* out) {
    *out = co_await parse_channel_comments(*client, std::move(channel), settings, *limiter,
                                           std::move(account_id), run_id, finish_early);
}

}  // namespace

asio::awaitable<ParseTotals> parse_channel_comments(mtproto::ApiCaller& client, store::Chat channel,
                                                    ParseSettings settings, base::SlotLimiter& limiter,
                                                    std::optional<std::string> account_id,
                                                    std::optional<std::int64_t> run_id,
                                                    const std::atomic<bool>* finish_early) {
    auto cs = co_await asio::this_coro::cancellation_state;
    const std::string title = channel_title(channel);
    store::ParseSession session = store::create_parse_session(channel.id, account_id, run_id);
    ParseTotals counts;
    ChannelFacts facts;
    bool history_wait = false;
    using Reason = store::SourceReason;
    const auto cutoff = base::pacer().now() - std::chrono::hours(24) * settings.parse_days_back;

    std::optional<base::SlotLimiter::Slot> slot;
    std::exception_ptr failure;
    try {
        slot = co_await limiter.acquire();
        if (finish_early && finish_early->load()) {
            store::finish_parse_session(session.id, 0, 0, store::SESSION_STOPPED);
            record_outcome(run_id, channel, Reason::Stopped, counts, facts);
            co_return counts;
        }
        ZK_LOG_INFO("▶ Парсинг: «{}»", title);
        app::emit(
            (is_group(channel) ? "Читаем сообщения группы «" : "Проверяем комментарии в «") + title + "»",
            channel_details(app::CommentsOutcome::Started, channel, counts));
        if (is_group(channel)) {
            co_await read_group(client, channel, settings, cutoff, run_id, counts, facts, history_wait);
        } else {
            co_await read_channel(client, channel, settings, cutoff, run_id, counts, facts, history_wait);
        }
    } catch (...) {
        failure = std::current_exception();
    }

    Ending ending = classify(failure, cs);
    if (ending == Ending::flood) {
        // Addressing the channel met the wait: the channel ends as after a
        // wait on its history.
        try {
            co_await mtproto::obey_flood_wait(failure, FLOOD_MARGIN, history_wait_report(channel, counts));
            history_wait = true;
            failure = nullptr;
        } catch (...) {
            failure = std::current_exception();
        }
        ending = classify(failure, cs);
    }
    switch (ending) {
        case Ending::cancelled:
            // Still waiting for a slot: nothing was started, so nothing is
            // said, but the record is closed; without a run nothing else
            // would ever close it.
            if (!slot) {
                store::finish_parse_session(session.id, 0, 0, store::SESSION_STOPPED);
                record_outcome(run_id, channel, Reason::Stopped, counts, facts);
                base::rethrow_failure(failure);
            }
            ZK_LOG_WARN("Парсинг «{}» остановлен пользователем", title);
            app::emit("Остановили проверку «" + title + "»",
                      channel_details(app::CommentsOutcome::Stopped, channel, counts));
            store::finish_parse_session(session.id, counts.messages_parsed, counts.leads_found,
                                        store::SESSION_STOPPED, counts.posts_read);
            record_outcome(run_id, channel, Reason::Stopped, counts, facts);
            base::rethrow_failure(failure);
        case Ending::store_failure:
            // The failure escapes to the batch; the record is still closed
            // with what was counted when the database lets us.
            try {
                store::finish_parse_session(session.id, counts.messages_parsed, counts.leads_found,
                                            store::SESSION_DONE, counts.posts_read);
            } catch (const std::exception&) {
            }
            std::rethrow_exception(failure);
        case Ending::unavailable:
            store::mark_chat_inactive(channel.telegram_id);
            ZK_LOG_WARN("Канал недоступен: «{}» — помечаем неактивным", title);
            app::emit("Канал «" + title + "» недоступен",
                      channel_details(app::CommentsOutcome::Unavailable, channel, counts));
            break;
        case Ending::is_private:
            store::mark_chat_inactive(channel.telegram_id);
            ZK_LOG_WARN("Канал приватный: «{}» — помечаем неактивным", title);
            app::emit("Канал «" + title + "» приватный",
                      channel_details(app::CommentsOutcome::Private, channel, counts));
            break;
        case Ending::too_long:
            try {
                std::rethrow_exception(failure);
            } catch (const mtproto::FloodWaitTooLong& e) {
                const std::string text = telegram::too_long_wait_text(e, "«" + title + "» пропускаем");
                ZK_LOG_WARN("{}", text);
                auto d = channel_details(app::CommentsOutcome::WaitTooLong, channel, counts);
                d.waitSeconds = e.wait().count();
                d.ceilingSeconds = e.ceiling().count();
                app::emit(text, std::move(d));
            }
            break;
        case Ending::other:
            ZK_LOG_ERROR("Ошибка при парсинге «{}»: {}", title, error_text(failure));
            app::emit("Не удалось обработать «" + title + "»",
                      channel_details(app::CommentsOutcome::Error, channel, counts));
            break;
        case Ending::normal:
        case Ending::flood:
            break;
    }
    slot.reset();
    store::finish_parse_session(session.id, counts.messages_parsed, counts.leads_found, store::SESSION_DONE,
                                counts.posts_read);
    Reason reason = read_reason(facts, counts, history_wait);
    if (ending == Ending::unavailable || ending == Ending::is_private) reason = Reason::Unavailable;
    if (ending == Ending::too_long) reason = Reason::FloodWait;
    if (ending == Ending::other) reason = is_timeout(failure) ? Reason::TimedOut : Reason::Failed;
    record_outcome(run_id, channel, reason, counts, facts);
    app::emit("«" + title + "»: комментариев " + std::to_string(counts.messages_parsed) + ", лидов " +
                  std::to_string(counts.leads_found),
              channel_details(app::CommentsOutcome::Finished, channel, counts));
    store::mark_chat_parsed(channel.telegram_id, base::format_local(base::pacer().now()));
    ZK_LOG_INFO("✓ «{}»: комментариев={}, лидов={}", title, counts.messages_parsed, counts.leads_found);
    co_return counts;
}

asio::awaitable<ParseTotals> run_parse_session(mtproto::ApiCaller& client, base::JsonValue config,
                                               std::optional<std::string> account_id,
                                               std::optional<std::vector<store::Chat>> channels,
                                               std::optional<std::int64_t> run_id,
                                               const std::atomic<bool>* finish_early) {
    ZK_LOG_INFO("=== Запуск сессии парсинга комментариев каналов ===");
    std::vector<store::Chat> list;
    if (channels) {
        list = std::move(*channels);
    } else {
        list = active_channels();
    }
    if (list.empty()) {
        ZK_LOG_WARN("Нет активных каналов. Сначала запустите поиск каналов.");
        app::emit(app::Stage::Collect, "Активных каналов для сбора комментариев пока нет", std::nullopt,
                  app::LEVEL_WARNING);
        co_return ParseTotals();
    }
    if (!run_id) {
        const auto now = base::pacer().now();
        std::vector<store::Chat> due;
        for (auto& c : list) {
            if (!recently_collected(c, now)) due.push_back(std::move(c));
        }
        const auto skipped = static_cast<std::int64_t>(list.size() - due.size());
        list = std::move(due);
        if (skipped > 0) {
            ZK_LOG_INFO("Пропущено {} каналов (парсились менее 24ч назад)", skipped);
            app::emit(app::Stage::Collect,
                      "Пропущено " + std::to_string(skipped) + " недавно проверенных каналов", skipped);
        }
        if (list.empty()) {
            ZK_LOG_INFO("Все каналы уже спарсены сегодня — нечего делать");
            app::emit(app::Stage::Collect, "Все каналы уже проверены сегодня");
            co_return ParseTotals();
        }
    }
    const auto n = static_cast<std::int64_t>(list.size());
    app::emit("Начинаем проверку " + std::to_string(n) + " каналов", app::CommentsBatchStarted{n});

    const ParseSettings settings = parse_settings_from_config(config);
    ZK_LOG_INFO("Парсим {} каналов | параллельно: {} | постов на канал: {}", n, PARALLEL_CHANNELS,
                settings.posts_limit_per_channel);
    base::SlotLimiter limiter(co_await asio::this_coro::executor, PARALLEL_CHANNELS);
    std::vector<ParseTotals> results(list.size());
    std::vector<asio::awaitable<void>> tasks;
    tasks.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        tasks.push_back(channel_task(&client, list[i], settings, &limiter, account_id, run_id, finish_early,
                                     &results[i]));
    }
    auto failures = co_await base::run_together(std::move(tasks));

    ParseTotals totals;
    std::int64_t errors = 0;
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (failures[i]) {
            ++errors;
            ZK_LOG_ERROR("Ошибка задачи парсинга: {}", error_text(failures[i]));
            continue;
        }
        totals.messages_parsed += results[i].messages_parsed;
        totals.leads_found += results[i].leads_found;
    }
    app::emit("Комментарии обработаны: " + std::to_string(totals.messages_parsed) +
                  ", лидов найдено: " + std::to_string(totals.leads_found),
              app::CommentsBatchFinished{totals.messages_parsed, totals.leads_found, errors});
    ZK_LOG_INFO("=== Парсинг завершён: комментариев={}, лидов={}, ошибок={} ===", totals.messages_parsed,
                totals.leads_found, errors);
    co_return totals;
}

asio::awaitable<ParseTotals> run_parse_readonly(mtproto::ApiCaller& client, base::JsonValue config,
                                                std::optional<std::int64_t> run_id,
                                                std::optional<std::vector<store::Chat>> channels,
                                                std::optional<std::int64_t> max_channels,
                                                const std::atomic<bool>* finish_early) {
    std::vector<store::Chat> list =
        channels ? std::move(*channels) : store::select_active_channels(max_channels);
    if (list.empty()) {
        ZK_LOG_WARN("Нет активных каналов для парсинга");
        co_return ParseTotals();
    }
    ZK_LOG_INFO("Парсинг каналов: {}", list.size());
    co_return co_await run_parse_session(client, std::move(config), std::nullopt, std::move(list), run_id,
                                         finish_early);
}

}  // namespace collection
