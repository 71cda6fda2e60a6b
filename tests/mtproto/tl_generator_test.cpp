// tools/tlgen on a small schema in the package's JSON shape: the table it
// writes is compared with a reviewed golden file, and schema faults stop it.

#include <gtest/gtest.h>
#include "base/process.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const fs::path DATA = fs::path(ZENTRIK_SOURCE_DIR) / "tools/tlgen/testdata";

// Quotes each path so that spaces survive the shell, and drops stderr so that expected failures
// don't clutter the test log. The return value is the raw status from std::system: 0 means
// success, and any other value is a failure but not the exit code itself.
int run_tlgen(const fs::path& api, const fs::path& mtp, const fs::path& out) {
    const std::string cmd = "\"" + (fs::path(ZENTRIK_BIN_DIR) / "tlgen").string() + "\" --api \"" +
                            api.string() + "\" --mtp \"" + mtp.string() + "\" --out \"" + out.string() +
                            "\" 2>/dev/null";
    return std::system(cmd.c_str());
}

// Reads in binary so that the golden comparison is byte for byte; a file that can't be opened
// gives an empty string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class TlGenerator : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tlgen_test_" + std::to_string(base::current_process_id()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(TlGenerator, WritesTheGoldenTable) {
    const fs::path out = dir_ / "table.cpp";
    ASSERT_EQ(run_tlgen(DATA / "api.json", DATA / "mtp.json", out), 0);
    EXPECT_EQ(read(out), read(DATA / "expected_table.cpp"));
}

TEST_F(TlGenerator, RejectsBrokenSchemas) {
    for (const char* name : {"bad_predicate.json", "duplicate_id.json", "missing.json"}) {
        SCOPED_TRACE(name);
        const fs::path out = dir_ / "table.cpp";
        EXPECT_NE(run_tlgen(DATA / name, DATA / "mtp.json", out), 0);
        // The three cases share one output path, so a leftover file would also fail the next case.
        EXPECT_FALSE(fs::exists(out));
    }
}

}  // namespace
