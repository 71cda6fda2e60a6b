#include "discovery/chat_finder.h"

#include "app/config_files.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "base/pacer.h"
#include "base/text.h"
#include "discovery/discovery_events.h"
#include "discovery/discovery_limits.h"
#include "discovery/discovery_pacing.h"
#include "discovery/hashtag_search.h"
#include "discovery/source_filter.h"
#include "discovery/telegram_chat.h"
#include "mtproto/async.h"
#include "mtproto/errors.h"
#include "mtproto/reads.h"
#include "store/records.h"
#include "store/source_outcomes.h"
#include "telegram/flood_texts.h"

#include <algorithm>
#include <exception>
#include <numeric>
#include <set>

namespace discovery {

namespace {

using base::Json;
using mtproto::tl::Object;
using mtproto::tl::Value;

// Passed with each flood-wait guard below, on top of the seconds Telegram names: a demand of 30
// seconds becomes a wait of 35.
constexpr base::Seconds FLOOD_MARGIN{5.0};

// Falls back to the dynamic type name when what() is empty, so a log line or event still says
// something about the cause.
std::string error_text(const std::exception& e) {
    std::string text = e.what();
    return text.empty() ? typeid(e).name() : text;
}

// The current exception as text, or nothing when it is the task's stop,
// which the caller must let through.
std::optional<std::string> failure_unless_cancelled() {
    std::exception_ptr e = std::current_exception();
    if (base::is_cancellation(e)) return std::nullopt;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return error_text(ex);
    } catch (...) {
        return std::string("неизвестная ошибка");
    }
}

std::vector<std::string> user_keywords_of(const Json& chats_config) {
    return app::config_strings(chats_config, "keywords_for_search");
}

// A wait outside the search units (enrichment, manual channels): shown when
// it is more than a few seconds, as a `wait` without unit keys.
void emit_step_wait(std::chrono::seconds w, const std::string& then) {
    if (w <= telegram::VISIBLE_WAIT) return;
    app::emit("Telegram просит подождать " + std::to_string(w.count()) + " секунд: " + then,
              app::UnitWait{app::SearchUnitKeys{}, w.count(), std::nullopt});
}

asio::awaitable<void> pause_random(double lo, double hi) {
    co_await base::pause(base::Seconds(base::pacer().uniform(lo, hi)));
}

std::vector<std::string> sorted_keywords(const ChannelCandidate& c) {
    // std::set of std::string already orders by bytes, which for UTF-8 is
    // code-point order.
    return {c.keywords.begin(), c.keywords.end()};
}

// Enrichment order: candidates with posts, then more subscribers, then the
// lower-cased title; ties keep pool order.
std::vector<ChannelCandidate*> enrichment_order(CandidatePool& candidates) {
    // These pointers refer to elements of the pool, so nothing may be added to or removed from it
    // while the returned order is in use. Changing a candidate's own fields is fine.
    std::vector<ChannelCandidate*> order;
    for (auto& c : candidates) order.push_back(&c);
    std::vector<std::string> titles;
    titles.reserve(order.size());
    for (auto* c : order) titles.push_back(base::to_lower(c->title));
    // Indices are sorted instead of the pointers, because titles[i] belongs to order[i] and moving
    // only one of the two would break the pairing. It also means each title is lower-cased once
    // and not at every comparison.
    std::vector<std::size_t> idx(order.size());
    std::iota(idx.begin(), idx.end(), 0);
    std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) {
        const ChannelCandidate& x = *order[a];
        const ChannelCandidate& y = *order[b];
        bool px = !x.posts.empty(), py = !y.posts.empty();
        // A candidate that has posts goes first whatever its size: 100 subscribers with a post
        // comes before 50000 without one.
        if (px != py) return px;
        if (x.members_count != y.members_count) return x.members_count > y.members_count;
        return titles[a] < titles[b];
    });
    std::vector<ChannelCandidate*> out;
    out.reserve(idx.size());
    for (auto i : idx) out.push_back(order[i]);
    return out;
}

struct ChannelStage {
    mtproto::ApiCaller& client;
    const SearchExpansion& expansion;
    const std::vector<std::string>& user_keywords;
    CandidatePool& candidates;
    Buckets& buckets;
    const DiscoveryLimits& limits;
    std::size_t total_units = 0;
    std::size_t user_total = 1;
    bool groups = false;
};

app::UnitFinished keyword_finished(const ChannelStage& s, const SearchUnit& unit, int found, std::size_t raw,
                                   int requested) {
    app::UnitFinished r;
    r.unit = unit.keys();
    r.found = found;
    r.rawResults = static_cast<std::int64_t>(raw);
    r.foundTotal = static_cast<std::int64_t>(s.candidates.size());
    r.requestedLimit = requested;
    r.totalLimit = s.limits.total_limit;
    r.candidatePoolLimit = s.limits.pool_limit;
    r.channelPoolLimit = s.limits.channel_pool_limit;
    r.hashtagPoolTarget = s.limits.hashtag_pool_target;
    return r;
}

asio::awaitable<void> run_channel_stage(ChannelStage& s) {
    const auto& queries = s.expansion.channel_queries;
    const bool has_hashtags = !s.expansion.hashtags.empty();
    const auto channel_limit = static_cast<std::size_t>(s.limits.channel_pool_limit);
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const std::string& query = queries[i];
        if (s.candidates.size() >= channel_limit) {
            if (has_hashtags) {
                const std::size_t found = std::min(s.candidates.size(), channel_limit);
                app::emit(
                    "Канальный поиск набрал свою долю источников: " + std::to_string(found) + " из " +
                        std::to_string(s.limits.channel_pool_limit) + ". Дальше добираем через хэштеги.",
                    app::ChannelQuotaReached{static_cast<std::int64_t>(found), s.limits.channel_pool_limit,
                                             s.limits.pool_limit, s.limits.hashtag_pool_target});
            } else {
                _emit_candidate_limit_reached(s.candidates, s.limits.pool_limit);
            }
            break;
        }
        std::vector<std::string> sources{query};
        if (const auto* found = find_sources(s.expansion.query_sources, query); found && !found->empty())
            sources = *found;
        SearchUnit unit{query,
                        sources.front(),
                        i + 1,
                        s.total_units,
                        _user_keyword_index(s.user_keywords, sources.front()),
                        s.user_total};

        ZK_LOG_INFO("Поиск чатов по внутреннему слову: '{}'", query);
        app::emit("Проверяем вариант поиска " + std::to_string(unit.index) + "/" + std::to_string(unit.total),
                  app::UnitStarted{unit.keys(), std::nullopt});

        const int requested =
            std::max(1, std::min(s.limits.search_limit,
                                 s.limits.channel_pool_limit - static_cast<int>(s.candidates.size())));
        std::optional<std::string> failure;
        std::optional<mtproto::FloodWaitTooLong> too_long;
        try {
            auto reply = co_await mtproto::unless_flood_wait(
                mtproto::search_contacts(s.client, query, requested), FLOOD_MARGIN,
                [&](std::chrono::seconds n) {
                    ZK_LOG_WARN("FloodWait при поиске '{}': ждём {} секунд", query, n.count());
                    app::emit("Telegram просит подождать " + std::to_string(n.count()) + " секунд",
                              app::UnitWait{unit.keys(), n.count(), std::nullopt});
                });
            if (reply) {
                int found = 0;
                std::size_t raw = 0;
                raw = reply->chats.size();
                for (const auto& record : reply->chats) {
                    TelegramChat chat = mtproto::telegram_chat_from_record(record);
                    if (!s.candidates.contains(chat.id) && s.candidates.size() >= channel_limit) break;
                    if (_upsert_channel_candidate(s.candidates, s.buckets, query, sources, chat, std::nullopt,
                                                  0, s.groups))
                        ++found;
                }
                app::emit("По варианту " + std::to_string(unit.index) + "/" + std::to_string(unit.total) +
                              " оставили каналов для отбора: " + std::to_string(found),
                          keyword_finished(s, unit, found, raw, requested));
            }
        } catch (const mtproto::FloodWaitTooLong& e) {
            too_long.emplace(e);
        } catch (...) {
            failure = failure_unless_cancelled();
            if (!failure) throw;
        }
        if (too_long) {
            // Every later query would meet the same wait: the stage ends here.
            emit_wait_too_long(*too_long, &unit, "поиск каналов по словам пропускаем");
            break;
        }
        if (failure) {
            ZK_LOG_ERROR("Ошибка при поиске по ключевому слову '{}': {}", query, *failure);
            app::emit("Не удалось проверить вариант поиска: " + *failure,
                      app::UnitError{unit.keys(), std::nullopt});
        }
        if (i + 1 < queries.size()) {
            const double delay = base::pacer().uniform(QUERY_PAUSE.min_s, QUERY_PAUSE.max_s);
            ZK_LOG_INFO("Пауза {}с | ключевое слово {}/{}", delay_text(delay), i + 1, queries.size());
            app::emit("Пауза перед следующим ключевым словом: " + delay_text(delay) + "с",
                      app::UnitPause{unit.keys(), one_decimal(delay)});
            co_await base::pause(base::Seconds(delay));
        }
    }
}

// Which candidates the classifier dropped and why, and per search unit what
// it found, kept and dropped: the user sees which of their words work.
void record_run_figures(std::int64_t run_id, const CandidatePool& candidates, const Buckets& buckets,
                        const std::vector<std::int64_t>& selected_ids) {
    const std::set<std::int64_t> selected(selected_ids.begin(), selected_ids.end());
    std::vector<store::SourceOutcomeRecord> dropped;
    for (const auto& c : candidates) {
        if (!c.decision || c.decision->status != "drop") continue;
        store::SourceOutcomeRecord r;
        r.run_id = run_id;
        r.telegram_id = c.telegram_id;
        r.title = c.title;
        r.username = c.username;
        r.reason = store::SourceReason::Dropped;
        r.detail = c.decision->reason;
        dropped.push_back(std::move(r));
    }
    std::vector<store::SearchUnitRecord> units;
    for (const auto& b : buckets.all()) {
        store::SearchUnitRecord u;
        u.unit = b.key;
        u.kind = !b.key.empty() && b.key.front() == '#' ? "hashtag" : "query";
        u.found = static_cast<std::int64_t>(b.ids.size());
        for (std::int64_t id : b.ids) {
            if (selected.count(id) > 0) ++u.kept;
            const ChannelCandidate* c = candidates.find(id);
            if (c && c->decision && c->decision->status == "drop") ++u.dropped;
        }
        units.push_back(std::move(u));
    }
    store::record_source_outcomes(dropped);
    store::record_search_units(run_id, units);
}

mtproto::tl::Object group_peer(const mtproto::ChatInfo& info) {
    return mtproto::tl::make("inputPeerChannel",
                             {{"channel_id", info.peer_id}, {"access_hash", info.access_hash}});
}

// A group has no posts: its latest messages stand in for them. A failure
// leaves the group with its title and description alone; a wait is obeyed.
asio::awaitable<void> add_group_messages(mtproto::ApiCaller& client, ChannelCandidate& c,
                                         const mtproto::ChatInfo& info) {
    std::exception_ptr failure;
    try {
        auto page = co_await mtproto::get_history(client, group_peer(info), 0, GROUP_SAMPLE_MESSAGES);
        for (const auto& m : page.messages) {
            if (m.kind != mtproto::tl::MessageRecord::Kind::message || !m.text) continue;
            std::string text =
                base::cut(base::collapse_whitespace(base::valid_utf8(*m.text)), MAX_POST_CHARS);
            if (!text.empty() && std::find(c.posts.begin(), c.posts.end(), text) == c.posts.end())
                c.posts.push_back(std::move(text));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    if (base::is_cancellation(failure)) base::rethrow_failure(failure);
    const std::string title = c.title;
    const bool waited =
        co_await mtproto::obey_flood_wait(failure, FLOOD_MARGIN, [title](std::chrono::seconds w) {
            ZK_LOG_WARN("FloodWait при чтении сообщений группы {}: ждём {} секунд", title, w.count());
        });
    if (!waited) ZK_LOG_DEBUG("Не прочитали сообщения группы {}", title);
}

}  // namespace

asio::awaitable<void> _enrich_candidate_descriptions(mtproto::ApiCaller& client, CandidatePool& candidates,
                                                     long long limit, const DiscoveryEnvironment& env) {
    if (limit <= 0) co_return;
    std::vector<ChannelCandidate*> order = enrichment_order(candidates);
    const std::size_t n = std::min<std::size_t>(order.size(), static_cast<std::size_t>(limit));
    for (std::size_t i = 0; i < n; ++i) {
        ChannelCandidate& c = *order[i];
        const std::string ref = c.username.empty() ? std::to_string(c.telegram_id) : "@" + c.username;
        std::optional<std::string> failure;
        std::optional<mtproto::FloodWaitTooLong> too_long;
        try {
            // Looking channels up is paced like every other loop: a flood wait
            // is obeyed before the next lookup.
            auto info = co_await mtproto::unless_flood_wait(
                base::within(env.lookup_limit, mtproto::lookup_chat(client, ref), "chat lookup"),
                FLOOD_MARGIN, [&](std::chrono::seconds w) {
                    ZK_LOG_WARN("FloodWait при чтении описания {}: ждём {} секунд", c.title, w.count());
                    emit_step_wait(w, "дочитываем описания после паузы");
                });
            if (info) {
                c.description = base::valid_utf8(info->about);
                if (!info->pinned_text.empty()) {
                    std::string text = base::cut(
                        base::collapse_whitespace(base::valid_utf8(info->pinned_text)), MAX_POST_CHARS);
                    if (!text.empty() && std::find(c.posts.begin(), c.posts.end(), text) == c.posts.end())
                        c.posts.push_back(std::move(text));
                }
                if (c.group) co_await add_group_messages(client, c, *info);
                // The description stays; a wait met on the pinned post is
                // obeyed before the next lookup.
                if (info->pinned_failure)
                    co_await mtproto::obey_flood_wait(
                        info->pinned_failure, FLOOD_MARGIN, [&](std::chrono::seconds w) {
                            ZK_LOG_WARN("FloodWait при чтении описания {}: ждём {} секунд", c.title,
                                        w.count());
                        });
            }
        } catch (const mtproto::FloodWaitTooLong& e) {
            too_long.emplace(e);
        } catch (...) {
            failure = failure_unless_cancelled();
            if (!failure) throw;
        }
        if (too_long) {
            // The candidates not read yet are classified on what the search gave.
            emit_wait_too_long(*too_long, nullptr, "описания остальных каналов не дочитываем");
            break;
        }
        if (failure) ZK_LOG_DEBUG("Не удалось дочитать описание источника {}: {}", c.title, *failure);
        if ((i + 1) % ENRICH_PAUSE_EVERY == 0) co_await base::pause(base::Seconds(ENRICH_PAUSE_S));
    }
}

asio::awaitable<int> load_manual_chats(mtproto::ApiCaller& client, const Json& chats_config,
                                       const DiscoveryEnvironment& env) {
    (void)env;
    int stored = 0;
    for (const auto& record : app::config_records(chats_config, "manual", {"username", "category"})) {
        std::string username = record.texts[0];
        if (!username.empty() && username.front() == '@') username.erase(0, 1);
        if (username.empty()) {
            ZK_LOG_WARN("Пропущен чат без username");
            continue;
        }
        std::optional<std::string> failure;
        std::optional<mtproto::FloodWaitTooLong> too_long;
        try {
            co_await pause_random(MANUAL_LOOKUP_PAUSE.min_s, MANUAL_LOOKUP_PAUSE.max_s);
            auto info = co_await mtproto::unless_flood_wait(
                mtproto::lookup_chat(client, "@" + username), FLOOD_MARGIN, [](std::chrono::seconds w) {
                    ZK_LOG_WARN("FloodWait: ждём {} секунд", w.count());
                    emit_step_wait(w, "загружаем каналы из списка после паузы");
                });
            if (info && !info->is_broadcast()) {
                ZK_LOG_INFO("Пропущен @{}: это не Telegram-канал", username);
            } else if (info) {
                store::ChatFields fields;
                fields.title = base::valid_utf8(info->title);
                fields.username = base::valid_utf8(info->username.empty() ? username : info->username);
                if (record.is_text[1]) fields.category = record.raw[1];
                fields.chat_type = "channel";
                fields.members_count = info->members.value_or(0);
                fields.added_by = "manual";
                store::get_or_create_chat(info->id, fields);
                ZK_LOG_INFO("Загружен канал (manual): {} (@{})", *fields.title, *fields.username);
                ++stored;
            }
        } catch (const mtproto::FloodWaitTooLong& e) {
            too_long.emplace(e);
        } catch (...) {
            failure = failure_unless_cancelled();
            if (!failure) throw;
        }
        if (too_long) {
            emit_wait_too_long(*too_long, nullptr, "остальные каналы из списка загрузим в другой раз");
            break;
        }
        if (failure) ZK_LOG_ERROR("Ошибка при загрузке чата @{}: {}", username, *failure);
    }
    co_return stored;
}

constexpr const char* EXPANSION_WAIT_TEXT =
    "Расширяем ключевые слова: ждём ответ ИИ-сервиса, если он подключён (без ответа продолжим с базовым "
    "набором)";

asio::awaitable<int> search_chats_by_keywords(mtproto::ApiCaller& client, const Json& chats_config,
                                              const Json& max_sources, const DiscoveryEnvironment& env) {
    const std::vector<std::string> user_keywords = user_keywords_of(chats_config);
    // The work owns copies: a stopped call leaves it running to its end.
    // NB: named steps; GCC 12 destroys a lambda temporary inside a co_await
    // expression twice.
    auto expand = [keywords = user_keywords, factory = env.create_ai_client] {
        return expand_search_terms(keywords, factory, true);
    };
    // The service may take its whole time limit: the user is told what the
    // search waits for. Said here, on the run's loop, so that it never
    // follows the run's own end when a stop leaves the expansion behind.
    if (env.create_ai_client) app::emit(app::Stage::Search, EXPANSION_WAIT_TEXT);
    auto expanding = base::run_blocking(std::move(expand));
    SearchExpansion expansion;
    expansion = co_await std::move(expanding);

    std::vector<std::string> units = expansion.channel_queries;
    for (const auto& h : expansion.hashtags) units.push_back("#" + h);
    const std::size_t user_total = std::max<std::size_t>(1, user_keywords.size());
    const DiscoveryLimits limits =
        discovery_limits(max_sources, expansion.channel_queries.size(), expansion.hashtags.size());
    CandidatePool candidates;
    Buckets buckets;
    for (const auto& u : units) buckets.add_bucket(u);

    if (user_keywords.empty()) {
        app::emit(app::Stage::Search, "Ключевые слова не заданы", std::nullopt, app::LEVEL_WARNING);
        co_return 0;
    }
    if (units.empty()) {
        app::emit(app::Stage::Search, "Не удалось подготовить поисковые варианты", std::nullopt,
                  app::LEVEL_WARNING);
        co_return 0;
    }

    const auto count = [](std::size_t n) { return static_cast<std::int64_t>(n); };
    app::emit(
        "Подготовили расширенный поиск: " + std::to_string(user_keywords.size()) +
            " пользовательских слов, " + std::to_string(units.size()) + " вариантов",
        app::SearchExpanded{count(user_keywords.size()), count(units.size()),
                            count(expansion.channel_queries.size()), count(expansion.hashtags.size()),
                            expansion.generated_by, expansion.generation_note, expansion.matched_profiles});
    app::emit("Ищем до " + std::to_string(limits.total_limit) + " новых источников за запуск",
              app::SearchLimits{limits.total_limit, limits.pool_limit, limits.channel_pool_limit,
                                limits.hashtag_pool_target, limits.search_limit, count(units.size())});

    ChannelStage channels{client, expansion,    user_keywords, candidates,        buckets,
                          limits, units.size(), user_total,    env.include_groups};
    co_await run_channel_stage(channels);

    if (!expansion.hashtags.empty()) {
        HashtagStage hashtags{expansion.hashtags,
                              expansion,
                              user_keywords,
                              candidates,
                              buckets,
                              limits.pool_limit,
                              limits.search_limit,
                              limits.total_limit,
                              units.size(),
                              expansion.channel_queries.size(),
                              user_total};
        co_await search_hashtags(client, hashtags, env);
    }

    app::emit("Проверяем качество найденных источников: " + std::to_string(candidates.size()),
              app::SourceFilterStarted{count(candidates.size())});

    const long long pool_size = static_cast<long long>(candidates.size());
    const long long enrich_limit = std::min(
        pool_size, std::max(2LL * limits.total_limit, static_cast<long long>(limits.total_limit) + 80));
    co_await _enrich_candidate_descriptions(client, candidates, enrich_limit, env);

    const FilterTerms terms = build_filter_terms(
        {expansion.target_terms, expansion.channel_queries, expansion.hashtags, expansion.user_keywords});
    for (auto& c : candidates) {
        SourceInput input;
        input.title = c.title;
        input.username = c.username;
        input.description = c.description;
        input.posts = &c.posts;
        input.members_count = c.members_count;
        c.decision = classify_source(input, terms);
    }
    auto [selected_ids, summary] = _select_source_candidates(candidates, buckets, limits.total_limit);

    // The last wait is behind us: from here the call runs to its end.
    co_await base::throw_if_cancelled();
    int stored = 0;
    for (std::int64_t id : selected_ids) {
        const ChannelCandidate* c = candidates.find(id);
        if (!c) continue;
        store::ChatFields fields;
        fields.title = c->title;
        fields.username = c->username;
        fields.chat_type = c->group ? store::CHAT_SUPERGROUP : "channel";
        fields.members_count = c->members_count;
        fields.added_by = "auto";
        fields.discovery_keywords = sorted_keywords(*c);
        store::get_or_create_chat(c->telegram_id, fields);
        ++stored;
    }

    if (env.run_id) record_run_figures(*env.run_id, candidates, buckets, selected_ids);

    app::SourceFilterFinished finished{stored,
                                       limits.total_limit,
                                       count(candidates.size()),
                                       summary.selected_take,
                                       summary.selected_reserve,
                                       summary.available_take,
                                       summary.available_reserve,
                                       summary.available_drop,
                                       summary.available_reserve_high,
                                       summary.available_reserve_medium,
                                       summary.available_reserve_low,
                                       summary.unused_reserve};
    std::string message = "Отобрали источники: " + std::to_string(stored) + " из " +
                          std::to_string(candidates.size()) +
                          " кандидатов. Надежных: " + std::to_string(summary.selected_take);
    if (summary.selected_reserve > 0)
        message += ", добрали из резерва: " + std::to_string(summary.selected_reserve);
    app::emit(message, finished);
    app::emit(
        "В базу добавлено до " + std::to_string(stored) + " источников по текущему запуску",
        app::SourcesSelected{stored, limits.total_limit, count(candidates.size()), limits.search_limit});
    co_return stored;
}

// Manual channels go first and are already stored if the keyword search later fails or is
// cancelled. The sum counts stores, so a channel that is both listed by hand and found by search
// adds 2.
asio::awaitable<int> discover_chats(mtproto::ApiCaller& client, const Json& chats_config,
                                    const Json& max_sources, const DiscoveryEnvironment& env) {
    ZK_LOG_INFO("=== Запуск обнаружения чатов ===");
    const int manual = co_await load_manual_chats(client, chats_config, env);
    ZK_LOG_INFO("Загружено каналов вручную: {}", manual);
    const int found = co_await search_chats_by_keywords(client, chats_config, max_sources, env);
    ZK_LOG_INFO("Найдено каналов автоматически: {}", found);
    ZK_LOG_INFO("=== Обнаружение завершено. Всего добавлено: {} ===", manual + found);
    co_return manual + found;
}

asio::awaitable<int> discover_run_chats(mtproto::ApiCaller& client, const Json& chats_config,
                                        std::optional<std::int64_t> max_sources,
                                        const DiscoveryEnvironment& env) {
    const base::JsonValue limit = max_sources ? base::JsonValue::integer(*max_sources) : base::JsonValue();
    co_return co_await discover_chats(client, chats_config, limit, env);
}

}  // namespace discovery
