// A data directory of its own for each test (KORVANA_DATA_DIR), with its
// database opened, keywords in chats.yaml and helpers that store channels,
// leads and runs the way the stages would.
#pragma once

#include "app/environment.h"
#include "store/models.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace run_test {

class RunDirs : public ::testing::Test {
  public:
    void SetUp() override;
    void TearDown() override;

    void write_keywords(const std::vector<std::string>& keywords);
    void write_config(const std::string& yaml);
    // The primary account's session file, signed in or not.
    void write_session(bool signed_in);
    // Credentials of one account in the data directory's .env.
    void write_account_env();

    store::Chat add_channel(std::int64_t telegram_id, const std::vector<std::string>& keywords);
    void add_leads(std::optional<std::int64_t> run_id, int count, std::int64_t first_user = 1000);
    // A run row written directly, for the summaries of stored runs.
    std::int64_t add_run(const std::string& status, const std::string& started_at, std::int64_t leads_found,
                         const std::string& error_message = "");

    std::filesystem::path root_;
    app::EnvLocations where_;
};

}  // namespace run_test
