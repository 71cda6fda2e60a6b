#include "scoring/analyzer.h"

#include "base/json.h"
#include "fake_ai_server.h"
#include "scoring/support/scoring_db.h"
#include "scoring/support/scoring_env.h"
#include "store/persons.h"
#include "store/records.h"

#include <gtest/gtest.h>

namespace scoring {
namespace {

using namespace std::chrono_literals;

class AnalyzerServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Started first, because its address goes into the environment below.
        server.start();
        env.set("AI_PROVIDER", "custom");
        env.set("AI_API_KEY", "sk-itest-5555");
        env.set("AI_BASE_URL", server.base_url());
        env.set("AI_MODEL", "fake-model");
    }

    // Members are destroyed in reverse order: the server goes first, then the database, and the
    // environment last.
    testing::ScopedAiEnvironment env;
    testing::ScoringDb db;
    fake_ai::FakeAiServer server;
};

TEST_F(AnalyzerServiceTest, ScoresNewLeadsThroughTheServiceInParallel) {
    const char* comments[] = {"Посоветуйте психолога для подростка", "У меня тревога по ночам",
                              "Как записаться к вам?", "Очень интересно, а где почитать?"};
    for (int i = 0; i < 20; ++i)
        db.add_lead(500 + i, std::string(comments[i % 4]) + " (" + std::to_string(i) + ")");
    // Holds the answers back long enough for the three requests to overlap; instant answers could
    // let one worker finish before the next starts.
    server.set_delay(300ms);
    run_analysis(base::Json::object());

    const auto chats = server.requests_to("/chat/completions");
    ASSERT_EQ(chats.size(), 3u);
    std::vector<std::size_t> sizes;
    for (const auto& r : chats) {
        const base::Json body = base::parse_json(r.body);
        EXPECT_EQ(body["model"], "fake-model");
        EXPECT_EQ(r.headers.at("authorization"), "Bearer sk-itest-5555");
        const std::string user = body["messages"][1]["content"];
        // The candidates are a JSON array at the very end of the user message, so parsing from its
        // opening bracket to the end gives the batch size.
        sizes.push_back(base::parse_json(user.substr(user.find("[\n"))).size());
    }
    // Parallel batches arrive in no fixed order; 20 leads in batches of 8 give 8, 8 and 4.
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 8, 8}));
    EXPECT_EQ(server.max_parallel_chats(), 3);
    EXPECT_TRUE(store::get_leads_by_status("new", 100).empty());
    EXPECT_TRUE(store::get_leads_by_status("analysis_error", 100).empty());
    const auto hot = store::get_leads_by_status("queued", 100);
    EXPECT_EQ(hot.size(), 20u);  // every comment here carries a signal the fake rates at 45 or more
    EXPECT_EQ(db.log_text().find("sk-itest-5555"), std::string::npos);
}

TEST_F(AnalyzerServiceTest, NeverMoreRequestsInFlightThanWorkers) {
    for (int i = 0; i < 48; ++i) db.add_lead(700 + i, "Посоветуйте психолога " + std::to_string(i));
    server.set_delay(100ms);
    run_analysis(base::Json{{"ai", {{"scoring_batch_workers", 2}}}});
    EXPECT_EQ(server.requests_to("/chat/completions").size(), 6u);
    // 48 leads make 6 batches, so there is enough work to exceed the limit of 2 if it were not
    // kept.
    EXPECT_EQ(server.max_parallel_chats(), 2);
    EXPECT_EQ(store::get_leads_by_status("queued", 100).size(), 48u);
}

TEST_F(AnalyzerServiceTest, RejectedKeyMarksTheBatchAfterThreeAttempts) {
    db.add_lead(1, "Посоветуйте психолога");
    // One fault per attempt: a fourth request would find no fault queued and could succeed.
    for (int i = 0; i < 3; ++i) server.push_fault({401, std::nullopt, 0ms});
    run_analysis(base::Json::object());
    EXPECT_EQ(server.requests_to("/chat/completions").size(), 3u);
    const auto failed = store::get_leads_by_status("analysis_error", 10);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].ai_reasoning, "Не удалось проверить: ошибка анализа");
    std::vector<double> waits;
    for (auto w : db.waits()) waits.push_back(w.count());
    EXPECT_EQ(waits, (std::vector<double>{2, 3}));
}

TEST_F(AnalyzerServiceTest, RateLimitedServiceIsWaitedOut) {
    db.add_lead(1, "Посоветуйте психолога");
    server.push_fault({429, std::nullopt, 0ms});
    run_analysis(base::Json::object());
    // The single fault is used up by the first attempt, so the second one gets a normal answer.
    EXPECT_EQ(store::get_leads_by_status("queued", 10).size(), 1u);
    ASSERT_EQ(db.waits().size(), 1u);
    EXPECT_EQ(db.waits()[0].count(), 45);
}

TEST_F(AnalyzerServiceTest, MissingKeyMarksWithoutAnyRequest) {
    env.set("AI_API_KEY", "");
    db.add_lead(1, "Посоветуйте психолога");
    run_analysis(base::Json::object());
    EXPECT_TRUE(server.requests().empty());
    const auto failed = store::get_leads_by_status("analysis_error", 10);
    ASSERT_EQ(failed.size(), 1u);
    // The stored reason names the missing key, unlike the general text left after failed requests.
    EXPECT_EQ(failed[0].ai_reasoning, "Не удалось проверить: не указан ключ ИИ-анализа");
    EXPECT_NE(db.log_text().find("Ключ ИИ-анализа не найден"), std::string::npos);
}

TEST_F(AnalyzerServiceTest, DoNotContactPeopleNeverReachTheService) {
    db.add_lead(1, "Посоветуйте психолога, секрет-один");
    db.add_lead(2, "У меня тревога по ночам, секрет-два");
    store::set_person_status({2}, store::PERSON_DO_NOT_CONTACT);
    // Found again after the decision: stored, decided without the service.
    EXPECT_EQ(db.add_lead(2, "Снова пишу, секрет-три", db.add_run()).status, store::LEAD_SKIPPED);
    run_analysis(base::Json::object());
    const auto chats = server.requests_to("/chat/completions");
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_NE(chats[0].body.find("секрет-один"), std::string::npos);
    for (const auto& r : server.requests()) {
        EXPECT_EQ(r.body.find("секрет-два"), std::string::npos);
        EXPECT_EQ(r.body.find("секрет-три"), std::string::npos);
    }
    EXPECT_EQ(store::get_leads_by_status("queued", 10).size(), 1u);
    const auto decided = store::get_leads_by_status("skipped", 10);
    ASSERT_EQ(decided.size(), 2u);
    EXPECT_EQ(decided[0].ai_reasoning, store::DO_NOT_CONTACT_REASON);
    EXPECT_EQ(decided[0].score, std::nullopt);
}

}  // namespace
}  // namespace scoring
