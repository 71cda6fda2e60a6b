#include "app/environment.h"
#include "base/file_modes.h"
#include "base/process_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>

namespace fs = std::filesystem;

namespace {

// Builds a private tree for each test under a randomly numbered folder and removes it afterwards.
// The .env files themselves are left to the tests, since their absence matters in some cases.
class EnvDirs : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        root_ = fs::temp_directory_path() / ("zk_env_" + std::to_string(rd()));
        // The braces fill the fields by position, so the order of the three paths matters.
        where_ = {root_ / "app", root_ / "cwd", root_ / "data"};
        for (const auto& d : {where_.project_root, where_.working_dir, where_.data_dir}) {
            fs::create_directories(d);
        }
    }
    void TearDown() override { fs::remove_all(root_); }

    // Replaces the whole file. Binary mode writes the text byte for byte.
    static void write(const fs::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary) << text;
    }
    static std::string read(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        // The empty braces are the end-of-stream iterator, so the string takes everything in the
        // file.
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path root_;
    app::EnvLocations where_;
};

TEST_F(EnvDirs, LaterFilesOverrideEarlierAndProcessEnvironmentWins) {
    write(where_.project_root / ".env", "ZK_T_A=root\nZK_T_B=root\nZK_T_C=root\nZK_T_P=file\n");
    write(where_.working_dir / ".env", "# comment\nZK_T_B=cwd\nZK_T_C=cwd\n");
    write(where_.data_dir / ".env", "ZK_T_C=\"data value\"\nZK_T_NOVALUE\n");
    base::set_process_env("ZK_T_P", "process");

    auto v = app::_env_values(where_);
    base::unset_process_env("ZK_T_P");

    EXPECT_EQ(app::env_get(v, "ZK_T_A"), "root");
    EXPECT_EQ(app::env_get(v, "ZK_T_B"), "cwd");
    EXPECT_EQ(app::env_get(v, "ZK_T_C"), "data value");
    EXPECT_EQ(app::env_get(v, "ZK_T_P"), "process");
    EXPECT_EQ(v.count("ZK_T_NOVALUE"), 0u) << "a key written without a value is skipped";
    EXPECT_EQ(app::env_get(v, "ZK_T_MISSING"), "");
}

TEST_F(EnvDirs, SameFolderTwiceIsReadOnce) {
    // The working directory is the data directory: its file must not be
    // applied a second time over the application root's.
    where_.working_dir = where_.data_dir;
    write(where_.project_root / ".env", "ZK_T_X=root\n");
    write(where_.data_dir / ".env", "ZK_T_X=data\n");
    EXPECT_EQ(app::env_get(app::_env_values(where_), "ZK_T_X"), "data");
}

// A run's environment is the same precedence function as the settings' over
// other sources, and leaves the process environment exactly as loading the
// root's file without replacing and then the data directory's with replacing.
TEST_F(EnvDirs, RunEnvironmentIsTheDataFileOverTheProcessOverTheRootFile) {
    struct Case {
        const char* key;
        const char* root;  // nullptr: not in that source
        const char* process;
        const char* data;
        const char* expected;  // nullptr: stays unset
    };
    const Case cases[] = {
        {"ZK_R_NONE", nullptr, nullptr, nullptr, nullptr}, {"ZK_R_ROOT", "root", nullptr, nullptr, "root"},
        {"ZK_R_PROC", nullptr, "proc", nullptr, "proc"},   {"ZK_R_DATA", nullptr, nullptr, "data", "data"},
        {"ZK_R_RP", "root", "proc", nullptr, "proc"},      {"ZK_R_RD", "root", nullptr, "data", "data"},
        {"ZK_R_PD", nullptr, "proc", "data", "data"},      {"ZK_R_ALL", "root", "proc", "data", "data"},
    };
    std::string root_file, data_file;
    for (const auto& c : cases) {
        if (c.root) root_file += std::string(c.key) + "=" + c.root + "\n";
        if (c.data) data_file += std::string(c.key) + "=" + c.data + "\n";
    }
    write(where_.project_root / ".env", root_file);
    write(where_.data_dir / ".env", data_file);
    write(where_.working_dir / ".env", "ZK_R_CWD=cwd\n");
    auto reset = [&] {
        for (const auto& c : cases) {
            base::unset_process_env(c.key);
            if (c.process) base::set_process_env(c.key, c.process);
        }
    };
    auto snapshot = [&] {
        std::map<std::string, std::optional<std::string>> out;
        for (const auto& c : cases) {
            const char* v = std::getenv(c.key);
            out[c.key] = v ? std::optional<std::string>(v) : std::nullopt;
        }
        return out;
    };

    reset();
    app::load_env_file(where_.project_root / ".env", false);
    app::load_env_file(where_.data_dir / ".env", true);
    const auto two_loads = snapshot();

    reset();
    const app::EnvValues merged = app::merge_env(app::run_env_sources(where_));
    app::load_run_environment(where_);
    const auto loaded = snapshot();
    reset();
    for (const auto& c : cases) base::unset_process_env(c.key);

    EXPECT_EQ(loaded, two_loads);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto want = c.expected ? std::optional<std::string>(c.expected) : std::nullopt;
        EXPECT_EQ(loaded.at(c.key), want);
        EXPECT_EQ(merged.count(c.key) ? std::optional<std::string>(merged.at(c.key)) : std::nullopt, want);
    }
    EXPECT_EQ(merged.count("ZK_R_CWD"), 0u) << "a run does not read the working directory's file";
    EXPECT_EQ(std::getenv("ZK_R_CWD"), nullptr);
}

TEST_F(EnvDirs, SavingSettingsWritesTheChosenFileAndTheProcessEnvironment) {
    write(where_.project_root / ".env", "ZK_S_KEEP=1\n");
    app::save_settings_env({{"ZK_S_KEY", "новое значение"}}, where_);
    const char* set = std::getenv("ZK_S_KEY");
    ASSERT_NE(set, nullptr);
    EXPECT_STREQ(set, "новое значение");
    base::unset_process_env("ZK_S_KEY");
    EXPECT_EQ(
        app::env_get(app::merge_env({app::EnvSource::env_file(where_.project_root / ".env")}), "ZK_S_KEY"),
        "новое значение");
    EXPECT_EQ(app::env_get(app::settings_env_values(where_), "ZK_S_KEEP"), "1");
}

TEST_F(EnvDirs, FileToWritePrefersWorkingDirectoryThenRootThenData) {
    // With no file present the data directory's path is returned although nothing exists there.
    // Each later step adds a file of higher preference, and an empty file is enough, so existence
    // decides and not content.
    EXPECT_EQ(app::_env_path(where_), where_.data_dir / ".env");
    write(where_.project_root / ".env", "");
    EXPECT_EQ(app::_env_path(where_), where_.project_root / ".env");
    write(where_.working_dir / ".env", "");
    EXPECT_EQ(app::_env_path(where_), where_.working_dir / ".env");
}

TEST_F(EnvDirs, WritingReplacesTheKeyKeepsOtherLinesAndIsOwnerOnly) {
    fs::path file = root_ / "new" / "sub" / ".env";
    app::write_env_values(file, {{"ACCOUNT_1_API_ID", "123"}});
    EXPECT_TRUE(base::is_owner_only(file));

    write(file, "# keep me\nOTHER=1\nACCOUNT_1_API_ID=123\n");
    app::write_env_values(file, {{"ACCOUNT_1_API_ID", "456"}, {"ACCOUNT_1_PHONE", "+79123456789"}});
    EXPECT_EQ(read(file), "# keep me\nOTHER=1\nACCOUNT_1_API_ID=456\nACCOUNT_1_PHONE=+79123456789\n");

    app::write_env_values(file, {{"ACCOUNT_1_API_HASH", "has space"}});
    app::EnvLocations only{root_ / "none", root_ / "none", file.parent_path()};
    EXPECT_EQ(app::env_get(app::_env_values(only), "ACCOUNT_1_API_HASH"), "has space");
}

TEST(EnvMasks, SecretsAndPhones) {
    struct Case {
        const char* in;
        const char* secret;
        const char* phone;
    };
    // A secret shows its last four characters, counted as characters and not bytes, and is not
    // trimmed; a shorter one shows whole. A phone is reduced to its digits first: " 8 (912)
    // 345-67-89 " gives 89123456789, shown as the first digit and the last four, +8***6789. Text
    // without digits comes back unchanged, and blank text gives "-".
    const Case cases[] = {
        {"", "", "-"},
        {"   ", "••••    ", "-"},
        {"abc", "•••• abc", "abc"},
        {"0123456789abcdef", "•••• cdef", "+0***6789"},
        {"+79123456789", "•••• 6789", "+7***6789"},
        {" 8 (912) 345-67-89 ", "•••• -89 ", "+8***6789"},
        {"ключ-секрет", "•••• крет", "ключ-секрет"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(app::_mask_secret(c.in), c.secret);
        EXPECT_EQ(app::_mask_phone(c.in), c.phone);
    }
}

}  // namespace
