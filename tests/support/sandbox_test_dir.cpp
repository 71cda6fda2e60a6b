// Kept apart from sandbox_running.cpp: only the tests link GoogleTest, the
// benchmarks that use the running sandbox do not.
#include "sandbox_running.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace sandbox_test {

std::filesystem::path fresh_test_dir(const std::string& prefix) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto d = std::filesystem::temp_directory_path() /
             (prefix + "_" + std::to_string(::getpid()) + "_" + (test ? test->name() : "none"));
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d);
    return d;
}

}  // namespace sandbox_test
