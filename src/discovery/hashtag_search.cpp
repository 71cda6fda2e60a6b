#include "discovery/hashtag_search.h"

#include "discovery/discovery_pacing.h"

#include "base/log.h"
#include "base/pacer.h"
#include "base/text.h"
#include "base/time.h"
#include "discovery/discovery_events.h"
#include "discovery/discovery_limits.h"
#include "discovery/discovery_pacing.h"
#include "discovery/telegram_chat.h"
#include "mtproto/async.h"
#include "mtproto/client.h"
#include "mtproto/client_peers.h"
#include "mtproto/errors.h"
#include "mtproto/reads.h"
#include "mtproto/session_file/session_file.h"
#include "telegram/flood_texts.h"
#include "telegram/telegram_proxy.h"

#include <asio/this_coro.hpp>

#include <charconv>
#include <filesystem>
#include <set>
#include <unordered_set>

namespace discovery {

namespace {

using base::Json;
using mtproto::tl::ChatRecord;
using mtproto::tl::make;
using mtproto::tl::MessageRecord;
using mtproto::tl::MessagesReply;
using mtproto::tl::Object;

constexpr base::Seconds FLOOD_MARGIN{5.0};

const ChatRecord* channel_in(const MessagesReply& reply, std::int64_t id) {
    for (const ChatRecord& c : reply.chats) {
        if (c.kind == ChatRecord::Kind::channel && c.id == id) return &c;
    }
    return nullptr;
}

std::optional<std::int64_t> channel_of(const MessageRecord& message) {
    if (message.kind != MessageRecord::Kind::message) return std::nullopt;
    if (message.peer_id.kind != mtproto::tl::PeerRef::Kind::channel) return std::nullopt;
    return message.peer_id.id;
}

// Maps a tag back to the keywords it was derived from. An entry with an empty list counts as
// missing, so the candidate is then credited to the user's own keywords.
std::vector<std::string> hashtag_sources(const HashtagStage& s, const std::string& tag) {
    if (const auto* found = find_sources(s.expansion.hashtag_sources, tag); found && !found->empty())
        return *found;
    return s.user_keywords;
}

// `n` counts from 1 and must not exceed the number of hashtags. Positions continue after the
// channel queries: with keyword_offset 4, the first hashtag is unit 5 of total_keywords. The
// displayed text is the first source keyword, or the bare tag when there are no sources.
SearchUnit hashtag_unit(const HashtagStage& s, std::size_t n, const std::vector<std::string>& sources) {
    const std::string& tag = s.hashtags[n - 1];
    std::string display = sources.empty() ? tag : sources.front();
    return SearchUnit{"#" + tag,
                      display,
                      s.keyword_offset + n,
                      s.total_keywords,
                      _user_keyword_index(s.user_keywords, display),
                      s.user_keyword_total};
}

std::optional<std::string> layer_name(bool layer) {
    if (!layer) return std::nullopt;
    return HASHTAG_LAYER_NAME;
}

void emit_started(const HashtagStage& s, const SearchUnit& unit, std::size_t n, bool layer) {
    app::emit("Проверяем хэштег " + std::to_string(n) + "/" + std::to_string(s.hashtags.size()),
              app::UnitStarted{unit.keys(), layer_name(layer)});
}

void emit_finished(const HashtagStage& s, const SearchUnit& unit, std::size_t n, int found, std::size_t raw,
                   int requested, bool layer) {
    app::UnitFinished r;
    r.unit = unit.keys();
    r.found = found;
    r.rawResults = static_cast<std::int64_t>(raw);
    r.foundTotal = static_cast<std::int64_t>(s.candidates.size());
    r.requestedLimit = requested;
    r.totalLimit = s.total_limit;
    r.candidatePoolLimit = s.pool_limit;
    r.layer = layer_name(layer);
    app::emit("По хэштегу " + std::to_string(n) + "/" + std::to_string(s.hashtags.size()) +
                  " оставили каналов для отбора: " + std::to_string(found),
              std::move(r));
}

// A flood wait of one hashtag: the log line and the usual `wait` event.
mtproto::FloodWaitReport wait_report(std::string tag, SearchUnit unit, bool layer) {
    return [tag = std::move(tag), unit = std::move(unit), layer](std::chrono::seconds w) {
        ZK_LOG_WARN("FloodWait при поиске хэштега '#{}': ждём {} секунд", tag, w.count());
        app::emit("Telegram просит подождать " + std::to_string(w.count()) + " секунд",
                  app::UnitWait{unit.keys(), w.count(), layer_name(layer)});
    };
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(base::now().time_since_epoch()).count();
}

// The free post searches of the account are used up: the stored quota, or
// the one a reply just carried.
std::optional<mtproto::PostSearchQuota> used_up(std::optional<mtproto::PostSearchQuota> quota) {
    if (quota && quota->seen_at == 0) quota->seen_at = unix_now();
    if (quota && quota->exhausted(unix_now())) return quota;
    return std::nullopt;
}

std::optional<mtproto::PostSearchQuota> stored_quota(mtproto::SessionStore& store) {
    try {
        return store.load_limits().post_search;
    } catch (const std::exception& e) {
        ZK_LOG_WARN("Не удалось прочитать квоту поиска постов: {}", e.what());
        return std::nullopt;
    }
}

// Beyond the free searches Telegram asks for Stars; the stage never pays and
// is skipped until the quota refills.
void emit_quota_used_up(const mtproto::PostSearchQuota& q) {
    std::string until = "до завтра";
    if (q.wait_till > 0) {
        const std::string at = base::format_local_seconds(
            std::chrono::system_clock::time_point(std::chrono::seconds(q.wait_till)));
        until = "до " + at.substr(0, 16);
    }
    const std::string text = "Бесплатные поиски постов по хэштегам на сегодня закончились (" +
                             std::to_string(q.total_daily) + " в день): хэштеги пропускаем " + until;
    ZK_LOG_WARN("{}", text);
    app::emit(text, app::PostSearchQuota{q.total_daily, q.remains, q.wait_till});
}

// The size is converted to a signed type before the comparison, so a zero or negative pool_limit
// reads as full rather than as a huge unsigned number.
bool pool_full(const HashtagStage& s) {
    return static_cast<long long>(s.candidates.size()) >= s.pool_limit;
}

// max(1, min(cap, search limit, room left in the pool)).
int request_size(const HashtagStage& s, int cap) {
    // Room is zero or negative once the pool is at or over its limit, which is why the result is
    // held at 1 or more. With cap 100, search_limit 30, pool_limit 50 and 35 candidates, room is
    // 15 and so is the request.
    const int room = s.pool_limit - static_cast<int>(s.candidates.size());
    return std::max(1, std::min(cap, std::min(s.search_limit, room)));
}

// An exception with an empty message is reported by its type name, so logs and events do not end
// in a blank reason.
std::string failure_text(const std::exception& e) {
    std::string text = e.what();
    return text.empty() ? typeid(e).name() : text;
}

// The current exception's text; rethrows the task's stop.
std::string failure_or_rethrow() {
    std::exception_ptr e = std::current_exception();
    if (base::is_cancellation(e)) base::rethrow_failure(e);
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return failure_text(ex);
    } catch (...) {
        return "неизвестная ошибка";
    }
}

std::optional<int> whole_number(const std::string& text) {
    const std::string t = base::trim(text);
    int v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The parse must consume the whole trimmed text: "123" passes, while "123abc", "+5" and a
    // number too large for int give nullopt. "-5" passes here, so the caller checks the sign.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

struct LayerCredentials {
    int api_id = 0;
    std::string api_hash;
};

// Only the two .env files count for this connection: the application root's,
// then the data directory's over it.
std::optional<LayerCredentials> layer_credentials(const app::EnvLocations& where) {
    const app::EnvValues values = app::merge_env({app::EnvSource::env_file(where.project_root / ".env"),
                                                  app::EnvSource::env_file(where.data_dir / ".env")});
    // A blank primary value counts as missing. The id and the hash are looked up separately, so
    // one may come from the ACCOUNT_1 name and the other from the TELEGRAM name.
    auto get = [&](const char* primary, const char* fallback) {
        auto it = values.find(primary);
        std::string v = it == values.end() ? "" : base::trim(it->second);
        if (v.empty()) {
            it = values.find(fallback);
            v = it == values.end() ? "" : base::trim(it->second);
        }
        return v;
    };
    const std::string id = get("ACCOUNT_1_API_ID", "TELEGRAM_API_ID");
    const std::string hash = get("ACCOUNT_1_API_HASH", "TELEGRAM_API_HASH");
    if (id.empty() || hash.empty()) return std::nullopt;
    auto number = whole_number(id);
    // A malformed or non-positive id is treated like a missing one, which sends the stage to the
    // reader session instead of raising an error.
    if (!number || *number <= 0) return std::nullopt;
    return LayerCredentials{*number, hash};
}

// One hashtag on the second connection, page after page.
asio::awaitable<void> page_hashtag(mtproto::Client& layer, HashtagStage& s, std::size_t n,
                                   const DiscoveryEnvironment& env, mtproto::SessionStore* share,
                                   std::optional<mtproto::PostSearchQuota>& quota_out) {
    const std::string& tag = s.hashtags[n - 1];
    const std::vector<std::string> sources = hashtag_sources(s, tag);
    const SearchUnit unit = hashtag_unit(s, n, sources);
    const std::string key = unit.keyword;
    const int requested = request_size(s, SECOND_CLIENT_PAGE_SIZE);
    emit_started(s, unit, n, true);

    std::set<std::pair<std::int64_t, int>> seen_posts;
    std::unordered_set<std::int64_t> found_channels;
    int found = 0;
    int read = 0;
    Object offset_peer = make("inputPeerEmpty");
    int offset_id = 0;
    while (read < requested && !pool_full(s)) {
        const int page = std::min(SECOND_CLIENT_PAGE_SIZE, requested - read);
        MessagesReply reply;
        std::optional<std::string> failure;
        std::exception_ptr error;
        try {
            reply = co_await base::within(
                env.hashtag_limit,
                mtproto::search_posts_by_hashtag(layer, tag, 0, offset_peer, offset_id, page),
                "hashtag search");
        } catch (...) {
            error = std::current_exception();
        }
        // This connection waits out Telegram's flood waits like every other
        // loop (a wait above the ceiling ends the stage); the hashtag is not
        // asked again.
        if (error && co_await mtproto::obey_flood_wait(error, FLOOD_MARGIN, wait_report(tag, unit, true)))
            break;
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (...) {
                failure = failure_or_rethrow();
            }
            ZK_LOG_WARN("Слой хэштегов: не удалось прочитать #{}: {}", tag, *failure);
            break;
        }
        // A reply that used the last free search still counts; no further
        // page or hashtag is asked for.
        if (auto q = used_up(mtproto::post_search_quota_of(reply))) quota_out = q;
        if (reply.messages.empty()) break;
        if (share) share->save_peers(mtproto::collect_peers(reply));
        int fresh = 0;
        for (const PostItem& item : _second_client_post_items(reply)) {
            if (item.channel.id == 0 || !seen_posts.insert({item.channel.id, item.message_id}).second)
                continue;
            ++fresh;
            if (_upsert_channel_candidate(s.candidates, s.buckets, key, sources, item.channel, item.text,
                                          item.replies) &&
                found_channels.insert(item.channel.id).second) {
                ++found;
            }
            if (pool_full(s)) break;
        }
        read += fresh;
        const MessageRecord& last = reply.messages.back();
        Object next_peer = _second_client_offset_peer(reply, last);
        const int next_id = last.id.value_or(0);
        if (quota_out || fresh == 0 || next_peer.name() == "inputPeerEmpty" || next_id <= 0 ||
            next_id == offset_id)
            break;
        offset_peer = std::move(next_peer);
        offset_id = next_id;
        if (read < requested && !pool_full(s))
            co_await base::pause(
                base::Seconds(base::pacer().uniform(LAYER_PAGE_PAUSE.min_s, LAYER_PAGE_PAUSE.max_s)));
    }
    emit_finished(s, unit, n, found, static_cast<std::size_t>(read), requested, true);
}

}  // namespace

long long _message_reply_count(const MessageRecord& message) {
    if (!message.has_replies) return 0;
    return std::max<long long>(0, message.replies);
}

std::vector<PostItem> _second_client_post_items(const MessagesReply& reply) {
    std::vector<PostItem> out;
    for (const MessageRecord& m : reply.messages) {
        auto id = channel_of(m);
        if (!id) continue;
        const ChatRecord* ch = channel_in(reply, *id);
        if (!ch) continue;
        PostItem item;
        item.channel = mtproto::telegram_chat_from_record(*ch);
        item.text = base::collapse_whitespace(m.text.value_or(std::string_view()));
        item.message_id = m.id.value_or(0);
        item.replies = _message_reply_count(m);
        out.push_back(std::move(item));
    }
    return out;
}

std::vector<PostItem> _post_search_channel_items(const MessagesReply& reply) {
    std::vector<PostItem> out;
    std::set<std::pair<std::int64_t, int>> seen;
    for (PostItem& item : _second_client_post_items(reply)) {
        if (!seen.insert({item.channel.id, item.message_id}).second) continue;
        out.push_back(std::move(item));
    }
    return out;
}

Object _second_client_offset_peer(const MessagesReply& reply, const MessageRecord& message) {
    auto id = channel_of(message);
    if (!id) return make("inputPeerEmpty");
    const ChatRecord* ch = channel_in(reply, *id);
    if (!ch || !ch->access_hash) return make("inputPeerEmpty");
    return make("inputPeerChannel", {{"channel_id", *id}, {"access_hash", *ch->access_hash}});
}

asio::awaitable<bool> _search_hashtags_with_second_client(HashtagStage& s, const DiscoveryEnvironment& env,
                                                          mtproto::SessionStore* reader_peers) {
    const app::EnvLocations where = env.where.value_or(app::current_env_locations());
    const auto credentials = layer_credentials(where);
    if (!credentials) {
        ZK_LOG_INFO("Слой хэштегов недоступен: нет API ID и API hash в .env");
        co_return false;
    }
    const std::filesystem::path file = mtproto::session_file_path(where.data_dir, HASHTAG_LAYER_SESSION);
    std::shared_ptr<mtproto::SessionFile> layer_store;
    std::shared_ptr<mtproto::Client> layer;
    try {
        // Nothing here signs the session in, and an unsigned one is not
        // worth a connection: look at it offline first.
        std::error_code ec;
        if (!std::filesystem::exists(file, ec) || !mtproto::SessionFile(file).load_session().signed_in()) {
            ZK_LOG_INFO("Слой хэштегов: у сессии {} ещё нет авторизации", HASHTAG_LAYER_SESSION);
            co_return false;
        }
        mtproto::ClientOptions options;
        options.api_id = credentials->api_id;
        options.api_hash = credentials->api_hash;
        options.call_limit = env.hashtag_limit;
        options.connect_limit = env.connect_limit;
        // Through the user's proxy or not at all.
        options.transport.proxy = telegram::telegram_proxy(where);
        auto endpoints = env.endpoints ? *env.endpoints : mtproto::net::Endpoints::from_environment();
        layer_store = std::make_shared<mtproto::SessionFile>(file);
        if (auto q = used_up(stored_quota(*layer_store))) {
            // The whole stage waits for the quota: the reader session is
            // not asked instead.
            emit_quota_used_up(*q);
            co_return true;
        }
        layer = std::make_shared<mtproto::Client>(co_await asio::this_coro::executor, options, layer_store,
                                                  std::move(endpoints));
    } catch (...) {
        ZK_LOG_WARN("Слой хэштегов недоступен: {}", failure_or_rethrow());
        co_return false;
    }

    bool used = false;
    std::optional<std::string> failure;
    try {
        co_await base::within(env.connect_limit, layer->connect(), "hashtag layer connect");
        telegram::report_floods(*layer);
        // Access hashes belong to the account, not to the session: when both
        // sessions are one account, what this connection sees saves the
        // reader a username resolution per channel later.
        mtproto::SessionStore* share = nullptr;
        if (reader_peers) {
            const auto own = layer_store->load_session().user_id;
            if (own && own == reader_peers->load_session().user_id) share = reader_peers;
        }
        app::emit("Ищем активные посты по хэштегам",
                  app::HashtagLayerStarted{static_cast<std::int64_t>(s.hashtags.size())});
        for (std::size_t n = 1; n <= s.hashtags.size(); ++n) {
            if (pool_full(s)) {
                _emit_candidate_limit_reached(s.candidates, s.pool_limit);
                break;
            }
            std::optional<mtproto::FloodWaitTooLong> too_long;
            std::optional<mtproto::PostSearchQuota> quota_out;
            try {
                co_await page_hashtag(*layer, s, n, env, share, quota_out);
            } catch (const mtproto::FloodWaitTooLong& e) {
                too_long.emplace(e);
            }
            used = true;
            if (quota_out) {
                emit_quota_used_up(*quota_out);
                break;
            }
            if (too_long) {
                // The account waits, whichever of its sessions asks: the
                // reader session does not try the hashtags either.
                const SearchUnit unit = hashtag_unit(s, n, hashtag_sources(s, s.hashtags[n - 1]));
                emit_wait_too_long(*too_long, &unit, "поиск по хэштегам пропускаем");
                break;
            }
            if (n < s.hashtags.size())
                co_await base::pause(base::Seconds(
                    base::pacer().uniform(LAYER_HASHTAG_PAUSE.min_s, LAYER_HASHTAG_PAUSE.max_s)));
        }
    } catch (...) {
        // A stop ends here too; the client is closed by its destructor then.
        failure = failure_or_rethrow();
    }
    if (failure) ZK_LOG_WARN("Слой хэштегов прерван: {}", *failure);
    try {
        co_await layer->stop();
    } catch (...) {
        (void)failure_or_rethrow();
    }
    co_return used;
}

asio::awaitable<void> _search_hashtags_with_reader(mtproto::ApiCaller& client, HashtagStage& s,
                                                   const DiscoveryEnvironment& env) {
    const double timeout_seconds =
        std::chrono::duration_cast<std::chrono::duration<double>>(env.hashtag_limit).count();
    int timeouts_in_row = 0;
    bool limit_emitted = false;
    if (auto q = used_up(stored_quota(client.peers()))) {
        emit_quota_used_up(*q);
        co_return;
    }
    for (std::size_t n = 1; n <= s.hashtags.size(); ++n) {
        if (pool_full(s)) {
            if (!limit_emitted) _emit_candidate_limit_reached(s.candidates, s.pool_limit);
            break;
        }
        const std::string& tag = s.hashtags[n - 1];
        const std::vector<std::string> sources = hashtag_sources(s, tag);
        const SearchUnit unit = hashtag_unit(s, n, sources);
        ZK_LOG_INFO("Поиск каналов по хэштегу: '#{}'", tag);
        emit_started(s, unit, n, false);
        const int requested = request_size(s, READER_HASHTAG_REQUEST_LIMIT);
        bool limit_reached = false;
        bool timed_out = false;
        std::optional<std::string> failure;
        std::optional<mtproto::FloodWaitTooLong> too_long;
        std::optional<mtproto::PostSearchQuota> quota_out;
        try {
            auto reply = co_await mtproto::unless_flood_wait(
                base::within(env.hashtag_limit,
                             mtproto::search_posts_by_hashtag(client, tag, 0, Object(), 0, requested),
                             "hashtag search"),
                FLOOD_MARGIN, wait_report(tag, unit, false));
            if (reply) {
                timeouts_in_row = 0;
                quota_out = used_up(mtproto::post_search_quota_of(*reply));
                const std::vector<PostItem> items = _post_search_channel_items(*reply);
                std::unordered_set<std::int64_t> distinct, found_channels;
                for (const auto& item : items) distinct.insert(item.channel.id);
                int found = 0;
                for (const PostItem& item : items) {
                    if (!s.candidates.contains(item.channel.id) && pool_full(s)) {
                        limit_reached = true;
                        break;
                    }
                    if (_upsert_channel_candidate(s.candidates, s.buckets, unit.keyword, sources,
                                                  item.channel, item.text, item.replies) &&
                        found_channels.insert(item.channel.id).second) {
                        ++found;
                    }
                }
                emit_finished(s, unit, n, found, distinct.size(), requested, false);
                if (limit_reached) {
                    _emit_candidate_limit_reached(s.candidates, s.pool_limit);
                    limit_emitted = true;
                }
            }
        } catch (const mtproto::TimeoutError&) {
            timed_out = true;
        } catch (const mtproto::FloodWaitTooLong& e) {
            too_long.emplace(e);
        } catch (...) {
            failure = failure_or_rethrow();
        }
        if (too_long) {
            emit_wait_too_long(*too_long, &unit, "поиск по хэштегам пропускаем");
            break;
        }
        if (timed_out) {
            ++timeouts_in_row;
            ZK_LOG_WARN("Таймаут при поиске по хэштегу '#{}': Telegram не ответил за {} секунд", tag,
                        static_cast<int>(timeout_seconds));
            app::emit("Telegram долго отвечает на поиск по хэштегу",
                      app::HashtagTimeout{unit.keys(), static_cast<int>(timeout_seconds), timeouts_in_row});
            if (timeouts_in_row >= MAX_CONSECUTIVE_HASHTAG_TIMEOUTS) {
                app::emit("Поиск по хэштегам временно пропущен, продолжаем по найденным каналам",
                          app::HashtagSearchSkipped{timeouts_in_row});
                break;
            }
        }
        if (failure) {
            ZK_LOG_ERROR("Ошибка при поиске по хэштегу '#{}': {}", tag, *failure);
            app::emit("Не удалось проверить хэштег: " + *failure, app::UnitError{unit.keys(), *failure});
        }
        if (limit_reached) break;
        if (quota_out) {
            emit_quota_used_up(*quota_out);
            break;
        }
        if (n < s.hashtags.size()) {
            const double delay =
                base::pacer().uniform(READER_HASHTAG_PAUSE.min_s, READER_HASHTAG_PAUSE.max_s);
            ZK_LOG_INFO("Пауза {}с | хэштег {}/{}", delay_text(delay), n, s.hashtags.size());
            app::emit("Пауза перед следующим хэштегом: " + delay_text(delay) + "с",
                      app::UnitPause{unit.keys(), one_decimal(delay)});
            co_await base::pause(base::Seconds(delay));
        }
    }
}

asio::awaitable<void> search_hashtags(mtproto::ApiCaller& client, HashtagStage& s,
                                      const DiscoveryEnvironment& env) {
    // With no hashtags, the stage ends before any session is opened or event sent.
    if (s.hashtags.empty()) co_return;
    bool layer_used = false;
    layer_used = co_await _search_hashtags_with_second_client(s, env, &client.peers());
    // Posts handled before the second connection broke off stay in the pool, so the reader adds to
    // it rather than starting from an empty one.
    if (!layer_used) co_await _search_hashtags_with_reader(client, s, env);
}

}  // namespace discovery
