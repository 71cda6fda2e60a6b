#include "scoring/analyzer.h"

#include "app/config_files.h"
#include "base/json.h"
#include "scoring/ai_account.h"
#include "scoring/chat_client_curl.h"
#include "scoring/lead_scoring.h"
#include "scoring/support/scoring_db.h"
#include "store/analysis_lock.h"
#include "store/db.h"
#include "store/records.h"
#include "store/runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace scoring {
namespace {

using testing::ScoringDb;
using testing::ScriptedChat;

base::Json config(base::Json extra = base::Json::object()) {
    base::Json c = {{"scoring", {{"min_score_to_qualify", 45}, {"ai_batch_limit", 2000}}},
                    {"ai", {{"scoring_batch_size", 8}, {"scoring_batch_workers", 3}}}};
    // Merges key by key within a section, so a test can add one setting and keep the rest: passing
    // scoring.lead_min_score = 70 leaves min_score_to_qualify at 45 and ai_batch_limit at 2000.
    for (const auto& [k, v] : extra.items())
        for (const auto& [k2, v2] : v.items()) c[k][k2] = v2;
    return c;
}

std::string answer_one(std::int64_t id, int score, const char* signal, const char* target,
                       const char* quote) {
    // The extra pair of braces around the fields makes "results" an array holding one object;
    // without it the value would be the object itself.
    return base::dump_json(base::Json{{"results",
                                       {{{"id", id},
                                         {"score", score},
                                         {"signal", signal},
                                         {"request_target", target},
                                         {"evidence_quote", quote},
                                         {"reason", "ответ модели"}}}}});
}

TEST(Analyzer, BatchDecidesLocallyReusesAndAsksTheModelForTheRest) {
    ScoringDb db;
    const std::int64_t run1 = db.add_run(), run2 = db.add_run();
    // Both copies of the comment get this same context, so the later lead matches the earlier one
    // in text and surroundings.
    const std::string ctx = R"({"channel": "Психология", "post_text": "Пост"})";
    // An earlier run scored this exact comment already.
    const store::Lead earlier =
        db.add_lead(11, "Где найти семейного психолога?", run1, "channel_comment", ctx);
    // Gives the earlier lead a finished result, with values the scripted model never returns, so a
    // reused result can be told from a fresh one.
    store::update_lead(earlier.id, {{"score", 91},
                                    {"niche", "hot"},
                                    {"ai_reasoning", "раньше"},
                                    {"pain_points", "[]"},
                                    {"analysis_version", 2},
                                    {"status", "queued"}});
    const store::Lead thanks = db.add_lead(10, "Спасибо!", run2);
    const store::Lead again = db.add_lead(11, "Где найти семейного психолога?", run2, "channel_comment", ctx);
    const store::Lead asked = db.add_lead(12, "Посоветуйте психолога, сама не справляюсь", run2);

    ScriptedChat chat([&](const base::ChatRequest&, int) {
        return answer_one(asked.id, 95, "direct_request", "open_market", "Посоветуйте психолога");
    });
    // One lead for each path: the thanks is settled without the model, the repeat takes the stored
    // result, and the last one needs a request.
    const BatchOutcomes out = analyze_leads_batch({thanks, again, asked}, config(), chat.hooks());

    ASSERT_EQ(chat.requests().size(), 1u);
    const base::ChatRequest req = chat.requests()[0];
    // Just one candidate goes out for three leads; the other two cost no request.
    EXPECT_EQ(testing::candidate_ids(req), std::vector<std::int64_t>{asked.id});
    EXPECT_EQ(req.model, "test-model");
    EXPECT_EQ(req.messages.at(0).role, "system");
    EXPECT_EQ(req.messages.at(0).content, SCORING_SYSTEM_PROMPT);
    EXPECT_EQ(req.max_tokens, 1000);
    EXPECT_EQ(req.temperature, 0.0);
    EXPECT_FALSE(req.json_object);

    ASSERT_EQ(out.size(), 3u);
    // Outcomes follow the order of the leads passed in, not the order in which they were decided:
    // the model's only answer belongs at index 2.
    EXPECT_EQ(out[0]->score, 20);
    EXPECT_EQ(out[0]->status, "skipped");
    EXPECT_EQ(out[1]->score, 91);
    EXPECT_TRUE(out[1]->cached);
    EXPECT_EQ(out[1]->signal, "cached");
    EXPECT_EQ(out[2]->score, 95);
    EXPECT_EQ(out[2]->qualification, "hot");

    // The reused result is also written to the new lead's own row, including the old reasoning and
    // version, not merely returned.
    const store::Lead reused = *db.lead(again.id);
    EXPECT_EQ(reused.score, 91);
    EXPECT_EQ(reused.status, "queued");
    EXPECT_EQ(reused.ai_reasoning, "раньше");
    EXPECT_EQ(reused.analysis_version, 2);
    const store::Lead scored = *db.lead(asked.id);
    EXPECT_EQ(scored.status, "queued");
    EXPECT_EQ(scored.niche, "hot");
    EXPECT_EQ(scored.is_business_owner, false);
    // Stored as the text of a JSON array built from the answer in a fixed order: reason, signal,
    // request target, quote.
    EXPECT_EQ(
        scored.pain_points,
        R"(["ответ модели", "Сигнал: direct_request", "Кому адресован запрос: open_market", "Цитата: Посоветуйте психолога"])");
}

TEST(Analyzer, RetriesWaitByTheKindOfFailure) {
    const auto rate_limited = [] { throw base::AiError(base::AiErrorKind::RateLimited, 429, "HTTP 429"); };
    const auto broken = [] { throw base::AiError(base::AiErrorKind::Service, 500, "HTTP 500"); };
    enum Step { Limit, Error, Garbage, Good };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<double> waits;
        const char* status;
    };
    // The wait depends on the kind of failure and on the attempt number, not on how often that
    // kind has occurred. A rate limit waits 45 times the attempt, so "mixed kinds" waits 2 after
    // its first failure and 90 after its second. Other failures wait 2, then 3. An unreadable
    // answer counts like a service error, and nothing is waited after the third attempt.
    const Case cases[] = {
        {"two rate limits then success", {Limit, Limit, Good}, {45, 90}, "queued"},
        {"errors then success", {Error, Garbage, Good}, {2, 3}, "queued"},
        {"mixed kinds", {Error, Limit, Good}, {2, 90}, "queued"},
        {"three failures", {Limit, Error, Limit}, {45, 3}, "analysis_error"},
        {"answer never readable", {Garbage, Garbage, Garbage}, {2, 3}, "analysis_error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScoringDb db;
        const store::Lead lead = db.add_lead(1, "Посоветуйте психолога, пожалуйста");
        ScriptedChat chat([&](const base::ChatRequest&, int call) -> std::string {
            // Calls count from 1, steps from 0. A call beyond the scripted steps throws from at(),
            // and the request count below shows it too.
            switch (c.steps.at(static_cast<std::size_t>(call - 1))) {
                case Limit:
                    rate_limited();
                    break;
                case Error:
                    broken();
                    break;
                case Garbage:
                    return "Не могу ответить";
                case Good:
                    break;
            }
            // Only Good gets here: Limit and Error have thrown inside their lambdas, and Garbage
            // has returned.
            return answer_one(lead.id, 95, "direct_request", "open_market", "Посоветуйте психолога");
        });
        const BatchOutcomes out = analyze_leads_batch({lead}, config(), chat.hooks());
        EXPECT_EQ(chat.requests().size(), c.steps.size());
        std::vector<double> waits;
        for (auto w : db.waits()) waits.push_back(w.count());
        EXPECT_EQ(waits, c.waits);
        const store::Lead stored = *db.lead(lead.id);
        EXPECT_EQ(stored.status, c.status);
        if (std::string(c.status) == "analysis_error") {
            EXPECT_EQ(stored.ai_reasoning, "Не удалось проверить: ошибка анализа");
            // A failed batch stores no score, so the lead cannot be mistaken for one the model
            // rated low. Its outcome slot is still there, but empty.
            EXPECT_FALSE(stored.score.has_value());
            ASSERT_EQ(out.size(), 1u);
            EXPECT_FALSE(out[0].has_value());
        }
    }
}

TEST(Analyzer, RateLimitWaitsAreLogged) {
    ScoringDb db;
    const store::Lead lead = db.add_lead(1, "Посоветуйте психолога");
    ScriptedChat chat([&](const base::ChatRequest&, int call) -> std::string {
        // Fails just the first call, which is enough to produce one wait and its log line; the
        // later answer plays no part in the check.
        if (call == 1) throw base::AiError(base::AiErrorKind::RateLimited, 429, "HTTP 429");
        return "{}";
    });
    analyze_leads_batch({lead}, config(), chat.hooks());
    EXPECT_NE(db.log_text().find("Rate limit ИИ-сервиса — ждём 45с (батч 1, попытка 1/3)"),
              std::string::npos);
}

TEST(Analyzer, BatchThatCannotStartMarksEveryLead) {
    struct Case {
        const char* name;
        bool key;
        bool client_fails;
        const char* text;
    };
    const Case cases[] = {
        {"no key", false, false, "Не удалось проверить: не указан ключ ИИ-анализа"},
        {"no client", true, true, "Не удалось проверить: ИИ-анализ не подключен"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScoringDb db;
        // A plain thanks would normally be settled without the model. It is included to show that
        // a batch that cannot start settles nothing locally and marks this lead as well.
        const store::Lead a = db.add_lead(1, "Спасибо!");
        const store::Lead b = db.add_lead(2, "Посоветуйте психолога");
        AnalyzerHooks hooks;
        hooks.api_key_set = [&] { return c.key; };
        // Throws in both cases. The "no key" row still ends with the text about the key, which
        // shows that the key is checked before a client is made.
        hooks.make_client = [&](const std::atomic<bool>*) -> base::AiClientHandle {
            throw AiSetupError("GigaChat не вернул access token.");
        };
        EXPECT_TRUE(analyze_leads_batch({a, b}, config(), hooks).empty());
        for (const auto& l : {a, b}) {
            const store::Lead stored = *db.lead(l.id);
            EXPECT_EQ(stored.status, "analysis_error");
            EXPECT_EQ(stored.ai_reasoning, c.text);
        }
    }
}

TEST(Analyzer, SettingsFromTheConfiguration) {
    struct Case {
        const char* name;
        base::Json cfg;
        int batch, workers, min_score, limit;
    };
    // Batch size is held to 1..12 and workers to 1..6, so 50 becomes 12 and 40 becomes 6. Numeric
    // text such as "4" is accepted, while "x" falls back to 8. The key lead_min_score wins over
    // min_score_to_qualify whenever it is present: a null there gives the default 45, not the
    // older key's 50. A threshold of 0 also means 45, and a negative limit means 2000.
    const Case cases[] = {
        {"defaults", base::Json::object(), 8, 3, 45, 2000},
        {"batch of 50", {{"ai", {{"scoring_batch_size", 50}}}}, 12, 3, 45, 2000},
        {"batch not a number", {{"ai", {{"scoring_batch_size", "x"}}}}, 8, 3, 45, 2000},
        {"batch of 0", {{"ai", {{"scoring_batch_size", 0}}}}, 1, 3, 45, 2000},
        {"batch as text", {{"ai", {{"scoring_batch_size", "4"}}}}, 4, 3, 45, 2000},
        {"workers held", {{"ai", {{"scoring_batch_workers", 40}}}}, 8, 6, 45, 2000},
        {"workers of 0", {{"ai", {{"scoring_batch_workers", 0}}}}, 8, 1, 45, 2000},
        {"own threshold",
         {{"scoring", {{"lead_min_score", 70}, {"min_score_to_qualify", 50}}}},
         8,
         3,
         70,
         2000},
        {"older threshold key", {{"scoring", {{"min_score_to_qualify", 50}}}}, 8, 3, 50, 2000},
        {"threshold 0", {{"scoring", {{"lead_min_score", 0}}}}, 8, 3, 45, 2000},
        {"empty threshold",
         {{"scoring", {{"lead_min_score", nullptr}, {"min_score_to_qualify", 50}}}},
         8,
         3,
         45,
         2000},
        {"negative limit", {{"scoring", {{"ai_batch_limit", -3}}}}, 8, 3, 45, 2000},
        // Thresholds are taken as given, never held to a range (issue #12).
        {"threshold above 1000", {{"scoring", {{"lead_min_score", 5000}}}}, 8, 3, 5000, 2000},
        {"negative threshold", {{"scoring", {{"lead_min_score", -2000}}}}, 8, 3, -2000, 2000},
        {"limit", {{"scoring", {{"ai_batch_limit", 5}}}}, 8, 3, 45, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScoringSettings s = scoring_settings(c.cfg);
        EXPECT_EQ(s.batch_size, c.batch);
        EXPECT_EQ(s.workers, c.workers);
        EXPECT_EQ(s.min_score, c.min_score);
        EXPECT_EQ(s.limit, c.limit);
    }
}

// Issue #12: a temperature outside what services accept was sent as is.
TEST(Analyzer, TemperatureIsKeptWithinTheServiceRange) {
    struct Case {
        const char* name;
        base::Json value;
        // An empty value means that no temperature is sent at all, which differs from sending 0.0.
        std::optional<double> sent;
    };
    // Values are held to 0..2, so -7 becomes 0.0 and 9.5 becomes 2.0. NaN compares false with both
    // bounds and would slip through a plain range check, so it is dropped instead of clamped. The
    // YAML row shows that it can come from a configuration file.
    const Case cases[] = {
        {"absent", nullptr, 0.0},   {"given", 0.7, 0.7},
        {"negative", -7, 0.0},      {"too hot", 9.5, 2.0},
        {"nan", NAN, std::nullopt}, {"nan in YAML", app::parse_yaml("t: .nan")["t"], std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        base::Json cfg = base::Json::object();
        // The "absent" row uses null as a marker: the key is then left out of the configuration,
        // not set to null.
        if (!c.value.is_null()) cfg["ai"]["temperature_scorer"] = c.value;
        EXPECT_EQ(scoring_settings(cfg).temperature, c.sent);
    }
}

TEST(Analyzer, ThresholdDecidesOnlyTheStatus) {
    ScoringDb db;
    const store::Lead lead = db.add_lead(1, "Как вы справлялись с этим?");
    ScriptedChat chat([&](const base::ChatRequest&, int) {
        return answer_one(lead.id, 68, "question", "unknown", "справлялись с этим");
    });
    // A score of 68 lies between the usual threshold of 45 and the 70 set here, so only the raised
    // threshold can turn the status into "skipped". Score and niche stay what the answer made
    // them.
    const auto out =
        analyze_leads_batch({lead}, config({{"scoring", {{"lead_min_score", 70}}}}), chat.hooks());
    EXPECT_EQ(out.at(0)->score, 68);
    const store::Lead stored = *db.lead(lead.id);
    EXPECT_EQ(stored.niche, "warm");
    EXPECT_EQ(stored.status, "skipped");
}

// Holds every request until `expected` of them are in flight at once, which
// only happens when they really run in parallel.
class Gate {
  public:
    explicit Gate(int expected) : expected_(expected) {}
    // Returns true once enough requests have arrived, or false after 10 seconds, so a pass that
    // runs its batches one by one fails the test instead of hanging it.
    bool arrive() {
        std::unique_lock lock(m_);
        ++arrived_;
        cv_.notify_all();
        // The condition is checked before sleeping and after each wake-up, so a notification sent
        // before this thread waits is not lost and a spurious wake-up does no harm.
        return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return arrived_ >= expected_; });
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int expected_;
    // Never goes down, so the gate stays open once it has opened and later arrivals pass straight
    // through.
    int arrived_ = 0;
};

TEST(Analyzer, RunSendsBatchesInParallelAndLogsProgress) {
    ScoringDb db;
    const std::int64_t run = db.add_run(), other = db.add_run();
    for (int i = 0; i < 20; ++i)
        db.add_lead(100 + i, "Посоветуйте психолога, номер " + std::to_string(i), run);
    db.add_lead(999, "Посоветуйте коуча", other);  // another run's lead stays new
    // Three batches meet three workers: each worker must hold one request at the same moment for
    // the gate to open.
    Gate gate(3);
    // Written from the worker threads, hence atomic; the assertion itself is made on the test's
    // thread after the run.
    std::atomic<bool> all_parallel{true};
    ScriptedChat chat([&](const base::ChatRequest& r, int) {
        if (!gate.arrive()) all_parallel = false;
        return testing::service_answer(r);
    });
    run_analysis(config(), run, chat.hooks());

    std::vector<std::size_t> sizes;
    for (const auto& r : chat.requests()) sizes.push_back(testing::candidate_ids(r).size());
    // Workers finish in any order, so the sizes are sorted before they are compared.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 8, 8}));
    EXPECT_TRUE(all_parallel);
    EXPECT_EQ(store::get_leads_by_status("queued", 100, run).size(), 20u);
    EXPECT_EQ(store::get_leads_by_status("new", 100, other).size(), 1u);

    const std::string log = db.log_text();
    // The log is matched by exact text, so changing the wording, the counts or the layout of these
    // messages breaks the checks below.
    EXPECT_NE(log.find("Найдено 20 контактов для ИИ-проверки | По источникам: channel_comment: 20"),
              std::string::npos);
    EXPECT_NE(log.find("Batch-анализ: пачка до 8 контактов, параллельных запросов: 3"), std::string::npos);
    EXPECT_NE(log.find("[20/20] @user"), std::string::npos);
    EXPECT_NE(log.find("[channel_comment] — score=95, сигнал=direct_request"), std::string::npos);
    EXPECT_NE(log.find("=== Анализ завершён. Проверено: 20, контактов с score >= 45: 20 ==="),
              std::string::npos);
}

TEST(Analyzer, RunWithoutNewLeadsSaysSo) {
    ScoringDb db;
    ScriptedChat chat([](const base::ChatRequest&, int) { return std::string("{}"); });
    // An empty database is a normal outcome: the pass returns without throwing and asks nothing.
    run_analysis(config(), std::nullopt, chat.hooks());
    EXPECT_NE(db.log_text().find("Нет новых лидов для анализа"), std::string::npos);
    EXPECT_TRUE(chat.requests().empty());
}

TEST(Analyzer, LeadsPurgedMeanwhileAreNotRecreated) {
    ScoringDb db;
    const std::int64_t run = db.add_run();
    for (int i = 0; i < 10; ++i) db.add_lead(200 + i, "Посоветуйте психолога " + std::to_string(i), run);
    ScriptedChat chat([&](const base::ChatRequest& r, int) {
        // The user stopped the run while the model was thinking.
        store::purge_search_run_results(run);
        return testing::service_answer(r);
    });
    // 10 leads make batches of 8 and 2. With one worker, the purge during the first request comes
    // before either batch can save its results.
    run_analysis(config({{"ai", {{"scoring_batch_workers", 1}}}}), run, chat.hooks());
    // The rows must be missing under each of these statuses: neither saving a result nor marking a
    // failure may insert a lead again.
    EXPECT_TRUE(store::get_leads_by_status("queued", 100, run).empty());
    EXPECT_TRUE(store::get_leads_by_status("analysis_error", 100, run).empty());
    EXPECT_TRUE(store::get_leads_by_status("new", 100, run).empty());
    EXPECT_NE(db.log_text().find("Ошибка анализа batch"), std::string::npos);
}

TEST(Analyzer, CancelledRunStartsNoFurtherBatches) {
    ScoringDb db;
    for (int i = 0; i < 24; ++i) db.add_lead(300 + i, "Посоветуйте психолога " + std::to_string(i));
    std::atomic<bool> cancel{false};
    ScriptedChat chat([&](const base::ChatRequest& r, int) {
        // Set while the first of three batches is being asked, so that batch is already under way
        // when the flag changes.
        cancel = true;
        return testing::service_answer(r);
    });
    AnalyzerHooks hooks = chat.hooks();
    // The pass gets a pointer, so the flag has to outlive the run; it is declared before the hooks
    // for that reason.
    hooks.cancel = &cancel;
    run_analysis(config({{"ai", {{"scoring_batch_workers", 1}}}}), std::nullopt, hooks);
    EXPECT_EQ(chat.requests().size(), 1u);
    // 24 leads less the batch of 8 in flight: that batch is still finished and stored, while the
    // other 16 stay new for a later pass.
    EXPECT_EQ(store::get_leads_by_status("new", 100).size(), 16u);
}

TEST(Analyzer, WorstAnswersNeverEscapeAWorker) {
    // Covers size (5 MiB of open braces), depth (80000 nested brackets, enough to exhaust the
    // stack of a parser that recurses on each one), bytes that are not UTF-8, a wrong type under
    // "results", and valid JSON of an unexpected shape.
    const std::vector<std::string> answers = {
        std::string(5 * 1024 * 1024, '{'),
        "{\"results\": " + std::string(80000, '[') + std::string(80000, ']') + "}", "\xff\xfe\xfd",
        R"({"results": "нет"})", "[1, 2, 3]"};
    for (const auto& a : answers) {
        ScoringDb db;
        db.add_lead(1, "Посоветуйте психолога");
        ScriptedChat chat([&](const base::ChatRequest&, int) { return a; });
        // An exception that got out of the pass would fail the test here, so returning normally is
        // part of the check.
        run_analysis(config(), std::nullopt, chat.hooks());
        const auto leads = store::get_leads_by_status("analysis_error", 10);
        if (a == "[1, 2, 3]") {
            // A bare array is read as the results; the lead is simply missing.
            EXPECT_TRUE(leads.empty());
            // An answer that can be read but does not mention the lead leaves it skipped; an
            // answer that cannot be used marks it as an error.
            EXPECT_EQ(store::get_leads_by_status("skipped", 10).size(), 1u);
        } else {
            EXPECT_EQ(leads.size(), 1u);
        }
    }
}

}  // namespace
}  // namespace scoring

namespace scoring {
namespace {

// Issue #12: a silent service kept every batch waiting out its time limits.
TEST(Analyzer, ServiceThatStopsAnsweringEndsThePass) {
    struct Case {
        const char* name;
        base::AiErrorKind kind;
        bool ends;
    };
    const Case cases[] = {
        {"time-out", base::AiErrorKind::Timeout, true},
        {"unreachable", base::AiErrorKind::Unreachable, true},
        {"service error", base::AiErrorKind::Service, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScoringDb db;
        for (int i = 0; i < 64; ++i) db.add_lead(400 + i, "Посоветуйте психолога " + std::to_string(i));
        ScriptedChat chat([&](const base::ChatRequest&, int) -> std::string {
            throw base::AiError(c.kind, 0, "нет ответа");
        });
        const auto cfg = config({{"ai", {{"scoring_batch_workers", 1}}}});
        if (c.ends) {
            try {
                run_analysis(cfg, std::nullopt, chat.hooks());
                ADD_FAILURE() << "the pass must end early";
            } catch (const AnalysisAborted& e) {
                EXPECT_EQ(std::string(e.what()).rfind("ИИ-сервис не отвечает", 0), 0u) << e.what();
            }
            EXPECT_EQ(chat.requests().size(), 9u);  // three batches, three attempts each
            EXPECT_EQ(store::get_leads_by_status("analysis_error", 100).size(), 24u);
            EXPECT_EQ(store::get_leads_by_status("new", 100).size(), 40u);
        } else {
            run_analysis(cfg, std::nullopt, chat.hooks());
            EXPECT_EQ(store::get_leads_by_status("analysis_error", 100).size(), 64u);
        }
    }
}

// A full disk (rlimit) and a second process (fork) are POSIX-only here.
#ifndef _WIN32
// Issue #12: a full disk was reported as a finished pass.
TEST(Analyzer, StorageFailureEndsThePassAndSaysHowManyWereSaved) {
    ScoringDb db;
    for (int i = 0; i < 24; ++i) db.add_lead(500 + i, "Посоветуйте психолога " + std::to_string(i));
    const auto wal = std::filesystem::path(*store::current_db_path()).string() + "-wal";
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ScriptedChat chat([&](const base::ChatRequest& r, int call) {
        if (call == 1) {
            // From here on no file may grow: the disk is full.
            rlimit full = old;
            full.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(wal));
            ::setrlimit(RLIMIT_FSIZE, &full);
        }
        return testing::service_answer(r);
    });
    std::string message;
    try {
        run_analysis(config({{"ai", {{"scoring_batch_workers", 1}}}}), std::nullopt, chat.hooks());
    } catch (const AnalysisAborted& e) {
        message = e.what();
    }
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_NE(message.find("не удалось сохранить результат в базе данных"), std::string::npos) << message;
    // The log may have had room for a batch or so before the disk filled.
    const auto at = message.find("Сохранено результатов: ");
    ASSERT_NE(at, std::string::npos) << message;
    const std::size_t saved = std::stoul(message.substr(at + std::strlen("Сохранено результатов: ")));
    EXPECT_NE(message.find(std::to_string(saved) + " из 24"), std::string::npos) << message;
    EXPECT_LT(saved, 24u);
    EXPECT_EQ(store::get_leads_by_status("new", 100).size(), 24u - saved);
    // The batch already waiting for the service may still be asked; none after it.
    EXPECT_LE(chat.requests().size(), saved / 8 + 2);
    EXPECT_EQ(db.log_text().find("Анализ завершён"), std::string::npos);
}

// Issue #12: two passes on one database each paid for every lead.
TEST(Analyzer, SecondPassOnTheSameDatabaseStopsBeforeAnyRequest) {
    ScoringDb db;
    db.add_lead(600, "Посоветуйте психолога");
    const auto path = *store::current_db_path();
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Another process's pass holds the database.
        ::close(release[1]);
        ::close(ready[0]);
        auto lock = store::AnalysisLock::try_acquire(path);
        char c = lock ? '1' : '0';
        [[maybe_unused]] auto w = ::write(ready[1], &c, 1);
        [[maybe_unused]] auto r = ::read(release[0], &c, 1);
        ::_exit(0);
    }
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ASSERT_EQ(held, '1');
    ScriptedChat chat([](const base::ChatRequest& r, int) { return testing::service_answer(r); });
    try {
        run_analysis(config(), std::nullopt, chat.hooks());
        ADD_FAILURE() << "the second pass must not run";
    } catch (const AnalysisAborted& e) {
        EXPECT_NE(std::string(e.what()).find("уже выполняется"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(chat.requests().empty());
    ::close(release[1]);
    ::waitpid(child, nullptr, 0);
    // Once the other pass is gone, the lock is free again.
    run_analysis(config(), std::nullopt, chat.hooks());
    EXPECT_EQ(chat.requests().size(), 1u);
}
#endif

}  // namespace
}  // namespace scoring
