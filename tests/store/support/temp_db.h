// A fresh database in a temporary folder per test, installed as the process
// database.
#pragma once

#include "store/db.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace testing_store {

std::filesystem::path make_temp_dir(const std::string& tag);

class TempDb : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::filesystem::path dir_;
    std::filesystem::path db_file_;
};

}  // namespace testing_store
