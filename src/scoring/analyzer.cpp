#include "scoring/analyzer.h"

#include "app/config_files.h"
#include "base/json_fwd.h"
#include "base/log.h"
#include "base/pacer.h"
#include "base/text.h"
#include "scoring/ai_account.h"
#include "scoring/chat_client_curl.h"
#include "scoring/lead_scoring.h"
#include "store/analysis_lock.h"
#include "store/db.h"
#include "store/records.h"
#include "store/sql.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <semaphore>
#include <thread>

namespace scoring {
namespace {

// These texts are stored as the lead's ai_reasoning, so they are data as well as messages.
constexpr const char* NO_KEY_TEXT = "Не удалось проверить: не указан ключ ИИ-анализа";
constexpr const char* NO_CLIENT_TEXT = "Не удалось проверить: ИИ-анализ не подключен";
constexpr const char* FAILED_TEXT = "Не удалось проверить: ошибка анализа";
// The wait tables below are indexed by attempt - 1 and need ATTEMPTS - 1 entries each. Raising
// this number means extending both, and the retry log line spells out the 3.
constexpr int ATTEMPTS = 3;
// Waits after the first and second failed attempt. A rate limit needs the
// provider's window to pass; other failures are usually momentary.
constexpr int RATE_LIMIT_WAITS[] = {45, 90};
constexpr int ERROR_WAITS[] = {2, 3};
constexpr double MIN_TEMPERATURE = 0.0;
constexpr double MAX_TEMPERATURE = 2.0;

// The workers' writes queue here instead of in SQLite's busy handler, whose
// sleeps (1 ms growing to 100 ms) leave the write lock idle between them and
// would stall every worker behind one saving batch.
std::mutex g_write_mutex;

// What the batches of one pass share: the stop that ends it early and the
// count of results actually stored.
struct PassState {
    // Set by a silent service or by a storage failure; service_gave_up tells the two apart when
    // the pass ends.
    std::atomic<bool> stop{false};
    std::atomic<bool> service_gave_up{false};
    std::atomic<std::size_t> saved{0};
    std::atomic<int> silent_in_a_row{0};  // requests that ended unanswered, in the order they ended
};

// Counted while the request slot is still held, so that with one slot the
// next batch sees the stop before it asks.
void note_request_end(PassState* pass, bool silent) {
    if (!pass) return;
    if (!silent) {
        // Any sign of life breaks the streak: two timeouts, an unreadable reply and one more
        // timeout leave the count at 1.
        pass->silent_in_a_row = 0;
        return;
    }
    if (++pass->silent_in_a_row >= SERVICE_DOWN_BATCHES) {
        pass->service_gave_up = true;
        pass->stop = true;
    }
}

// Thrown inside a batch when its pass has stopped: its leads stay new.
class PassStopped : public std::runtime_error {
  public:
    PassStopped() : std::runtime_error("анализ остановлен") {}
};

// A null pass means a batch run on its own, which nothing but the caller's cancel can stop.
void throw_if_stopped(const PassState* pass) {
    if (pass && pass->stop.load()) throw PassStopped();
}

void count_saved(PassState* pass) {
    if (pass) ++pass->saved;
}

// Only these two kinds mean that nothing was heard. A rate limit or a refusal is still an answer,
// so it must not count towards declaring the service down.
bool service_down(const base::AiError& e) {
    return e.kind() == base::AiErrorKind::Timeout || e.kind() == base::AiErrorKind::Unreachable;
}

// A store exception passes through to the caller, and the lock is released on the way. Lead
// updates made here should go through this function, or they compete with the workers for the
// database again.
store::Lead write_lead(std::int64_t lead_id, const base::Json& fields) {
    std::lock_guard lock(g_write_mutex);
    return store::update_lead(lead_id, fields);
}

ScoringLead to_scoring(const store::Lead& l) {
    ScoringLead s;
    s.id = l.id;
    s.source = l.source.value_or("");
    s.username = l.username.value_or("");
    s.full_name = l.full_name.value_or("");
    s.message_text = l.message_text;
    s.message_context = l.message_context.value_or("");
    return s;
}

// Gives "[3, 7]" for two ids and "[]" for none.
std::string id_list(const std::vector<std::int64_t>& ids) {
    std::string s = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + std::to_string(ids[i]);
    return s + "]";
}

template <class Leads>
std::vector<std::int64_t> ids_of(const Leads& leads) {
    std::vector<std::int64_t> ids;
    for (const auto& l : leads) ids.push_back(l.id);
    return ids;
}

void mark_analysis_error(std::int64_t lead_id, const std::string& message) {
    try {
        write_lead(lead_id, analysis_error_fields(message));
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Не удалось отметить ошибку анализа лида {}: {}", lead_id, e.what());
    }
}

LeadOutcome save_analysis_result(const ScoredResult& r, std::int64_t lead_id, int min_score) {
    auto update = analysis_update(r, min_score);
    write_lead(lead_id, update.fields);
    LeadOutcome o;
    o.score = r.score;
    o.qualification = r.qualification;
    o.signal = r.signal;
    o.request_target = r.request_target;
    o.reasoning = std::move(update.reasoning);
    o.status = std::move(update.status);
    return o;
}

std::optional<LeadOutcome> reuse_analysis(const store::Lead& lead) {
    const auto earlier = store::get_reusable_lead_analysis(lead.id, SCORING_VERSION);
    if (!earlier) return std::nullopt;
    const std::string status = earlier->status.value_or("").empty() ? "skipped" : *earlier->status;
    write_lead(lead.id, reused_analysis_fields(*earlier, status));
    ZK_LOG_INFO("@{}: ИИ-оценка взята из кэша (лид {})", lead.username.value_or(""), earlier->source_lead_id);
    LeadOutcome o;
    o.score = static_cast<int>(earlier->score.value_or(0));
    const std::string niche = earlier->niche.value_or("");
    o.qualification = niche.empty() ? qualification_from_score(*o.score).first : niche;
    o.signal = "cached";
    o.request_target = "cached";
    o.reasoning = earlier->ai_reasoning.value_or("");
    o.status = status;
    o.cached = true;
    return o;
}

// Makes up to ATTEMPTS requests and returns the parsed scores. An answer that cannot be parsed is
// retried like a failed request, since both happen inside the try. For rate limits the sequence is
// request, 45 s, request, 90 s, request, and then the last error is thrown. The caller keeps its
// request slot during the waits, so a limited service is not hit by another batch through the same
// slot.
std::vector<ScoredResult> request_with_retries(base::ChatClient& client, const base::ChatRequest& request,
                                               const std::vector<ScoringLead>& leads, const PassState* pass) {
    const std::size_t n = leads.size();
    for (int attempt = 1;; ++attempt) {
        // Checked before every attempt, so a batch that was waiting when the pass stopped asks
        // nothing more. It stands outside the try, otherwise the general handler would treat
        // PassStopped as a failure to retry.
        throw_if_stopped(pass);
        try {
            const std::string answer = base::trim(client.complete(request));
            return parse_scoring_answer(answer, leads);
        } catch (const AiCancelled&) {
            // A cancel must leave at once; the handlers below would wait and ask again.
            throw;
        } catch (const base::AiError& e) {
            if (attempt >= ATTEMPTS) throw;
            if (e.kind() == base::AiErrorKind::RateLimited) {
                // The check above has thrown on the third attempt, so the index is 0 or 1.
                const int wait = RATE_LIMIT_WAITS[attempt - 1];
                ZK_LOG_WARN("Rate limit ИИ-сервиса — ждём {}с (батч {}, попытка {}/3)", wait, n, attempt);
                base::pacer().sleep_blocking(base::Seconds(wait));
            } else {
                ZK_LOG_WARN("Ошибка batch-анализа ({} лидов), повторяем: {}", n, e.what());
                base::pacer().sleep_blocking(base::Seconds(ERROR_WAITS[attempt - 1]));
            }
        } catch (const std::exception& e) {
            if (attempt >= ATTEMPTS) throw;
            ZK_LOG_WARN("Ошибка batch-анализа ({} лидов), повторяем: {}", n, e.what());
            base::pacer().sleep_blocking(base::Seconds(ERROR_WAITS[attempt - 1]));
        }
    }
}

bool default_key_set() {
    return ai_settings(false).apiKeySet;
}

base::AiClientHandle default_client(const std::atomic<bool>* cancel) {
    return create_ai_client(cancel);
}

// Clamps in long long before narrowing, so a huge configured number ends at the limit instead of
// wrapping round. lo must not exceed hi.
int clamped(long long v, int lo, int hi) {
    return static_cast<int>(std::clamp<long long>(v, lo, hi));
}

// A whole number from the configuration, or nothing for text that is not
// one (the getters alone would give their fallback silently either way).
std::optional<long long> config_whole(const base::Json& cfg, std::string_view key) {
    const auto kind = app::config_scalar(cfg, key).kind;
    if (kind == app::ConfigScalar::Kind::Missing || kind == app::ConfigScalar::Kind::Null)
        return std::nullopt;
    constexpr long long MISSING = std::numeric_limits<long long>::min();
    const long long got = app::config_int(cfg, key, MISSING);
    if (got == MISSING) return std::nullopt;
    return got;
}

}  // namespace

ScoringSettings scoring_settings(const base::Json& config) {
    ScoringSettings s;
    // A key written without a value counts as given (and empty gives the
    // default), so presence is checked on the mapping itself.
    const bool has_min = app::config_scalar(config, "scoring.lead_min_score").given();
    const auto min =
        config_whole(config, has_min ? "scoring.lead_min_score" : "scoring.min_score_to_qualify");
    // Any threshold is taken as given: below 0 every lead is queued, above
    // 100 none is. Only the int range bounds it.
    s.min_score = (!min || *min == 0)
                      ? LEAD_MIN_SCORE
                      : clamped(*min, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    s.batch_size = clamped(config_whole(config, "ai.scoring_batch_size").value_or(DEFAULT_BATCH_SIZE), 1,
                           MAX_BATCH_SIZE);
    s.workers = clamped(config_whole(config, "ai.scoring_batch_workers").value_or(DEFAULT_BATCH_WORKERS), 1,
                        MAX_BATCH_WORKERS);
    const auto tokens = config_whole(config, "ai.max_tokens_scorer");
    s.max_tokens = (!tokens || *tokens == 0) ? 1000 : *tokens;
    // Services accept 0..2; a value outside is refused by them, so it is held
    // there, and NaN means nothing usable was given.
    const double temperature = app::config_double(config, "ai.temperature_scorer", 0.0);
    if (std::isnan(temperature))
        s.temperature.reset();
    else
        s.temperature = std::clamp(temperature, MIN_TEMPERATURE, MAX_TEMPERATURE);
    const auto limit = config_whole(config, "scoring.ai_batch_limit");
    s.limit = (!limit || *limit <= 0) ? DEFAULT_ANALYSIS_LIMIT : clamped(*limit, 1, 1'000'000'000);
    return s;
}

namespace {

// Holds one of the W request slots for the length of a request and its
// retries, so that at most W requests are in flight whatever the threads.
class SlotGuard {
  public:
    // A null semaphore means no limit, as in single-batch calls. Otherwise this blocks until
    // another batch gives its slot back.
    explicit SlotGuard(std::counting_semaphore<>* slots) : slots_(slots) {
        if (slots_) slots_->acquire();
    }
    ~SlotGuard() {
        if (slots_) slots_->release();
    }
    // A copy would release the same slot twice and let one request too many through.
    SlotGuard(const SlotGuard&) = delete;
    SlotGuard& operator=(const SlotGuard&) = delete;

  private:
    std::counting_semaphore<>* slots_;
};

// How a batch's request ended, for the pass that counts silent services.
enum class RequestEnd { None, Answered, ServiceDown, Failed };

BatchOutcomes analyze_batch(const std::vector<store::Lead>& leads, const base::Json& config,
                            const AnalyzerHooks& hooks, std::counting_semaphore<>* slots, PassState* pass,
                            RequestEnd* request_end) {
    if (leads.empty()) return {};
    const bool key_set = hooks.api_key_set ? hooks.api_key_set() : default_key_set();
    if (!key_set) {
        ZK_LOG_ERROR("Ключ ИИ-анализа не найден");
        for (const auto& l : leads) mark_analysis_error(l.id, NO_KEY_TEXT);
        return {};
    }
    base::AiClientHandle handle;
    try {
        handle = hooks.make_client ? hooks.make_client(hooks.cancel) : default_client(hooks.cancel);
        if (!handle.client) throw AiSetupError("ИИ-клиент не создан");
    } catch (const AiCancelled&) {
        throw;
    } catch (const std::exception& e) {
        ZK_LOG_ERROR("Не удалось подготовить ИИ-клиент: {}", e.what());
        for (const auto& l : leads) mark_analysis_error(l.id, NO_CLIENT_TEXT);
        return {};
    }

    const ScoringSettings settings = scoring_settings(config);
    BatchOutcomes outcomes(leads.size());
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < leads.size(); ++i) {
        const ScoringLead sl = to_scoring(leads[i]);
        if (auto local = local_result(sl)) {
            outcomes[i] = save_analysis_result(*local, leads[i].id, settings.min_score);
            count_saved(pass);
        } else if (auto cached = reuse_analysis(leads[i])) {
            outcomes[i] = std::move(cached);
            count_saved(pass);
        } else {
            pending.push_back(i);
        }
    }
    if (pending.empty()) return outcomes;

    std::vector<ScoringLead> asked;
    for (std::size_t i : pending) asked.push_back(to_scoring(leads[i]));
    base::ChatRequest request;
    request.model = handle.model;
    request.messages = {{"system", SCORING_SYSTEM_PROMPT}, {"user", scoring_user_message(asked)}};
    request.max_tokens = reply_budget(settings.max_tokens, asked.size());
    request.temperature = settings.temperature;

    std::vector<ScoredResult> results;
    try {
        SlotGuard slot(slots);
        if (hooks.cancel && hooks.cancel->load()) throw AiCancelled();
        try {
            results = request_with_retries(*handle.client, request, asked, pass);
        } catch (const base::AiError& e) {
            note_request_end(pass, service_down(e));
            throw;
        } catch (const AiCancelled&) {
            throw;
        } catch (const PassStopped&) {
            throw;
        } catch (const std::exception&) {
            note_request_end(pass, false);
            throw;
        }
        note_request_end(pass, false);
        if (request_end) *request_end = RequestEnd::Answered;
    } catch (const AiCancelled&) {
        throw;
    } catch (const PassStopped&) {
        return outcomes;
    } catch (const std::exception& e) {
        const auto* ai = dynamic_cast<const base::AiError*>(&e);
        if (request_end)
            *request_end = ai && service_down(*ai) ? RequestEnd::ServiceDown : RequestEnd::Failed;
        ZK_LOG_ERROR("Ошибка при batch-анализе лидов {}: {}", id_list(ids_of(asked)), e.what());
        for (std::size_t i : pending) mark_analysis_error(leads[i].id, FAILED_TEXT);
        return outcomes;
    }
    for (std::size_t k = 0; k < pending.size(); ++k) {
        outcomes[pending[k]] = save_analysis_result(results[k], leads[pending[k]].id, settings.min_score);
        count_saved(pass);
    }
    return outcomes;
}

}  // namespace

BatchOutcomes analyze_leads_batch(const std::vector<store::Lead>& leads, const base::Json& config,
                                  const AnalyzerHooks& hooks) {
    // No slots and no pass: nothing limits parallel calls, and a silent service is not counted
    // across batches.
    return analyze_batch(leads, config, hooks, nullptr, nullptr, nullptr);
}

std::optional<LeadOutcome> analyze_lead(const store::Lead& lead, const base::Json& config,
                                        const AnalyzerHooks& hooks) {
    BatchOutcomes o = analyze_leads_batch({lead}, config, hooks);
    // Nothing comes back both when no key or client was available (an empty vector) and when the
    // request failed (an empty entry).
    return o.empty() ? std::nullopt : o.front();
}

namespace {

// The pass's lock on its database; none when no database is open (the reads
// below then fail with the store's own message).
std::optional<store::AnalysisLock> lock_pass() {
    const auto db = store::current_db_path();
    if (!db) return std::nullopt;
    // Does not wait: when the lock is taken, the pass is refused with AnalysisAborted.
    auto lock = store::AnalysisLock::try_acquire(*db);
    if (!lock) {
        const std::string text = "Анализ лидов уже выполняется другим процессом для базы " + db->string() +
                                 ". Дождитесь его окончания.";
        ZK_LOG_ERROR("{}", text);
        throw AnalysisAborted(text);
    }
    return lock;
}

}  // namespace

// Analyzes up to s.limit new leads, of one run when run_id is given. Throws AnalysisAborted when
// another pass holds the database, when results cannot be stored, or when the service has gone
// silent. Leads that fail in other ways are marked and do not end the pass.
void run_analysis(const base::Json& config, std::optional<std::int64_t> run_id, const AnalyzerHooks& hooks) {
    ZK_LOG_INFO("=== Запуск анализа лидов ===");
    // Taken before the leads are read and held until the function returns, so two passes cannot
    // pick up the same new leads. It must stay a named variable; a temporary would be destroyed at
    // once.
    const auto pass_lock = lock_pass();
    const ScoringSettings s = scoring_settings(config);
    const std::vector<store::Lead> leads = store::get_leads_by_status("new", s.limit, run_id);
    if (leads.empty()) {
        ZK_LOG_INFO("Нет новых лидов для анализа");
        return;
    }
    // A vector instead of a map keeps the sources in the order they first appear among the leads.
    std::vector<std::pair<std::string, int>> by_source;
    for (const auto& l : leads) {
        const std::string src = l.source.value_or("");
        auto it =
            std::find_if(by_source.begin(), by_source.end(), [&](const auto& p) { return p.first == src; });
        if (it == by_source.end())
            by_source.emplace_back(src, 1);
        else
            ++it->second;
    }
    std::string sources;
    for (std::size_t i = 0; i < by_source.size(); ++i)
        sources += (i ? ", " : "") + by_source[i].first + ": " + std::to_string(by_source[i].second);
    const std::size_t total = leads.size();
    ZK_LOG_INFO("Найдено {} контактов для ИИ-проверки | По источникам: {}", total, sources);
    ZK_LOG_INFO("Batch-анализ: пачка до {} контактов, параллельных запросов: {}", s.batch_size, s.workers);

    std::vector<std::vector<store::Lead>> batches;
    // With 25 leads and a batch size of 10 this cuts ranges 0-10, 10-20 and 20-25; std::min keeps
    // the last one inside the vector.
    for (std::size_t i = 0; i < total; i += static_cast<std::size_t>(s.batch_size))
        batches.emplace_back(leads.begin() + static_cast<std::ptrdiff_t>(i),
                             leads.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                 total, i + static_cast<std::size_t>(s.batch_size))));

    // A worker's report on one batch. skipped means the batch is neither logged nor marked, and it
    // takes precedence over error.
    struct Finished {
        std::size_t batch;
        BatchOutcomes outcomes;
        std::optional<std::string> error;
        bool skipped = false;
        RequestEnd request = RequestEnd::None;
    };
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Finished> finished;
    // Hands out batch numbers; each worker takes the next one, so no batch is run twice.
    std::atomic<std::size_t> next{0};
    PassState pass;
    std::optional<std::string> storage_error;  // guarded by `mutex`
    // W requests in flight, on twice as many threads: while one thread saves
    // its batch and looks up the next one's earlier analyses, another takes
    // the free request slot, so the service never waits on the database.
    std::counting_semaphore<> slots(s.workers);

    auto worker = [&] {
        for (;;) {
            const std::size_t b = next.fetch_add(1);
            if (b >= batches.size()) return;
            Finished f{b, {}, std::nullopt, false};
            // Once stopped, the workers still go through the remaining batches and report them as
            // skipped. The loop below counts reports and would hang if they simply returned.
            if ((hooks.cancel && hooks.cancel->load()) || pass.stop.load()) {
                f.skipped = true;
            } else {
                try {
                    f.outcomes = analyze_batch(batches[b], config, hooks, &slots, &pass, &f.request);
                } catch (const AiCancelled&) {
                    f.skipped = true;
                } catch (const store::StoreError& e) {
                    f.error = e.what();
                    if (e.storage_failure()) {
                        // Every later write would fail the same way: ask nothing more.
                        pass.stop = true;
                        // Marking the leads would need the same failing storage, so the batch is
                        // skipped and its error is kept for the final message.
                        f.skipped = true;
                        // Ends with this block, before the same mutex is taken again below; one
                        // thread must not lock a std::mutex twice.
                        std::lock_guard lock(mutex);
                        if (!storage_error) storage_error = e.what();
                    }
                } catch (const std::exception& e) {
                    f.error = e.what();
                } catch (...) {
                    // An exception that escaped a thread function would end the whole process,
                    // hence the handler for everything.
                    f.error = "неизвестная ошибка";
                }
            }
            std::lock_guard lock(mutex);
            finished.push_back(std::move(f));
            ready.notify_one();
        }
    };
    // With 3 workers and 10 batches this starts 6 threads; with 2 batches it starts 2.
    const std::size_t threads = std::min(batches.size(), static_cast<std::size_t>(2 * s.workers));
    std::vector<std::thread> pool;
    pool.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) pool.emplace_back(worker);

    std::size_t done = 0, qualified = 0;
    // Every batch sends one report, in whatever order they finish, so batches.size() rounds empty
    // the queue for good. Logging and the counters stay on this thread and need no lock.
    for (std::size_t seen = 0; seen < batches.size(); ++seen) {
        Finished f;
        {
            std::unique_lock lock(mutex);
            // The condition is tested under the mutex, so a report queued before the wait began is
            // not missed.
            ready.wait(lock, [&] { return !finished.empty(); });
            f = std::move(finished.front());
            finished.pop_front();
        }
        const auto& batch = batches[f.batch];
        if (f.skipped) continue;
        if (f.error) {
            ZK_LOG_ERROR("Ошибка анализа batch {}: {}", id_list(ids_of(batch)), *f.error);
            for (const auto& l : batch) {
                ++done;
                // Covers batches that ended in an exception; a failed AI request was already
                // marked inside analyze_batch and arrives here without an error.
                mark_analysis_error(l.id, FAILED_TEXT);
            }
            continue;
        }
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // A batch that had no key or client returns an empty vector, so the index may lie past
            // its end. Such leads are shown as errors, like those with an empty entry.
            const std::optional<LeadOutcome>* o = i < f.outcomes.size() ? &f.outcomes[i] : nullptr;
            // A lead its stopped pass never reached stays new and is not counted.
            if (pass.stop.load() && f.request == RequestEnd::None && !(o && o->has_value())) continue;
            ++done;
            std::string score = "ошибка", signal = "—";
            if (o && o->has_value()) {
                const LeadOutcome& out = **o;
                score = out.score ? std::to_string(*out.score) : "?";
                signal = out.signal.empty() ? "—" : out.signal;
                // Counts by score alone, so local and reused results are included.
                if (out.score && *out.score >= s.min_score) ++qualified;
            }
            ZK_LOG_INFO("[{}/{}] @{} [{}] — score={}, сигнал={}", done, total, batch[i].username.value_or(""),
                        batch[i].source.value_or(""), score, signal);
        }
    }
    // The workers use this function's locals by reference, so they must end before it returns or
    // throws.
    for (auto& t : pool) t.join();
    // The workers have ended, so the mutex is no longer needed. A storage error is reported first
    // if the service went silent as well.
    if (storage_error) {
        const std::string text = fmt::format(
            "Анализ остановлен: не удалось сохранить результат в базе данных: {}. Сохранено результатов: {} "
            "из {}",
            *storage_error, pass.saved.load(), total);
        ZK_LOG_ERROR("{}", text);
        throw AnalysisAborted(text);
    }
    if (pass.service_gave_up) {
        const std::string text = fmt::format(
            "ИИ-сервис не отвечает: {} пачки подряд остались без ответа. Анализ остановлен, сохранено "
            "результатов: "
            "{} из {}, остальные лиды остались новыми",
            SERVICE_DOWN_BATCHES, pass.saved.load(), total);
        ZK_LOG_ERROR("{}", text);
        throw AnalysisAborted(text);
    }
    ZK_LOG_INFO("=== Анализ завершён. Проверено: {}, контактов с score >= {}: {} ===", total, s.min_score,
                qualified);
}

}  // namespace scoring
