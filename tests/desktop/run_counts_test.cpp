#include "desktop/run_counts.h"

#include "app/app_paths.h"
#include "app/config_files.h"
#include "base/json.h"
#include "desktop/runtime_options.h"
#include "store/db.h"
#include "store/sql.h"
#include "support/sample_data.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace desktop {
namespace {

class RunCountsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A random number in the name keeps test processes running at the same time apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("zentrik_counts_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(RunCountsTest, CountsOneRunOnly) {
    store::init_db(dir_ / "korvana.db");
    const auto run = desktop_test::insert_run("a", "running", "2026-12-18 20:00:00.000000", "", {}, 40);
    // The second run differs in every number, so rows counted for the wrong run would show.
    const auto other = desktop_test::insert_run("b", "completed", "2026-12-17 20:00:00.000000", "", {}, 5);
    desktop_test::insert_sessions(run, 12, 3);
    desktop_test::insert_sessions(other, 4, 4);
    desktop_test::insert_leads(run, 7, 1);
    desktop_test::insert_leads(other, 2, 100);

    const auto counts = current_run_counts(run);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->raw_contacts, 7);
    EXPECT_EQ(counts->channels_total, 12);
    EXPECT_EQ(counts->channels_done, 3);
    EXPECT_EQ(counts->comments, 120);
    // This is 9 while raw_contacts is 7: one comes from the sessions, the other from the stored
    // leads, and they need not agree.
    EXPECT_EQ(counts->contacts_from_sessions, 9);
    EXPECT_EQ(counts->sources_found, 40);

    // An unknown id gives counts of zero. Only a missing id gives no counts at all.
    const auto missing = current_run_counts(9999);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->raw_contacts, 0);
    EXPECT_EQ(missing->sources_found, 0);
    EXPECT_FALSE(current_run_counts(std::nullopt));
}

TEST_F(RunCountsTest, UnreadableDatabaseGivesNoCounts) {
    const auto empty = dir_ / "empty.db";
    // A valid database without the expected tables, as opposed to the file below that is no
    // database.
    store::Connection::open(empty).exec("CREATE TABLE other (x INTEGER)");
    EXPECT_FALSE(current_run_counts(empty, 1));
    // The temporary stream is closed at the end of the statement, so the text is on disk before it
    // is read.
    std::ofstream(dir_ / "garbage.db") << "not a database at all, just text that is long enough";
    EXPECT_FALSE(current_run_counts(dir_ / "garbage.db", 1));
    EXPECT_FALSE(current_run_counts(dir_ / "absent.db", 1));
}

TEST_F(RunCountsTest, RuntimeOptionsKeepOtherKeysAndTheirLimit) {
    const auto config = dir_ / "config.yaml";
    struct Case {
        const char* name;
        const char* before;
        const char* after;  // as JSON
    };
    // The dumped text is compared, so key order matters too. A positive limit of 150 survives
    // while the minimum score goes from 60 to 45; a limit of 0 becomes 2000, and a telegram entry
    // that is plain text gives way to a mapping.
    const Case cases[] = {
        {"missing file", nullptr,
         R"({"telegram":{"collection_depth":"normal","comments_per_post":100},"scoring":{"min_score_to_qualify":45,"ai_batch_limit":2000}})"},
        {"limit kept, order kept",
         "scoring:\n  ai_batch_limit: 150\n  min_score_to_qualify: 60\nparser:\n  delay: 2\n",
         R"({"scoring":{"ai_batch_limit":150,"min_score_to_qualify":45},"parser":{"delay":2},"telegram":{"collection_depth":"normal","comments_per_post":100}})"},
        {"zero limit replaced", "scoring:\n  ai_batch_limit: 0\ntelegram: плохо\n",
         R"({"scoring":{"ai_batch_limit":2000,"min_score_to_qualify":45},"telegram":{"collection_depth":"normal","comments_per_post":100}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the case of the missing file could find an older one.
        std::filesystem::remove(config);
        if (c.before) std::ofstream(config) << c.before;
        save_parser_runtime_options(config);
        EXPECT_EQ(app::read_yaml_file(config).dump(), c.after);
    }

    struct Limit {
        std::optional<std::int64_t> given;
        std::int64_t stored;
    };
    // Missing and zero mean the default of 2000, while a negative value is raised to 1.
    for (const auto& l : {Limit{std::nullopt, 2000}, Limit{0, 2000}, Limit{-5, 1}, Limit{150, 150}}) {
        _save_runtime_ai_batch_limit(config, l.given);
        EXPECT_EQ(app::config_int(app::read_yaml_file(config), "scoring.ai_batch_limit", -1), l.stored);
    }

    // A list at the top level cannot take the keys, so saving throws.
    std::ofstream(config, std::ios::trunc) << "- a list\n- not a mapping\n";
    EXPECT_THROW(save_parser_runtime_options(config), app::ConfigError);
}

}  // namespace
}  // namespace desktop
