// A temporary application root, working directory and data directory, with
// the account variables of the process environment cleared around each test.
#pragma once

#include "app/environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace telegram::testing {

class AccountDirs : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    static void write_file(const std::filesystem::path& file, const std::string& text);
    static std::string read_file(const std::filesystem::path& file);

    // A session file as the client leaves it; `user_id` empty: not signed in.
    static void write_session(const std::filesystem::path& file, std::optional<long long> user_id,
                              bool wal = false);

    std::filesystem::path root_;
    app::EnvLocations where_;
};

void clear_account_environment();

}  // namespace telegram::testing
