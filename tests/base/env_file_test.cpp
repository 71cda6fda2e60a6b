#include "base/env_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

fs::path temp_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto d = fs::temp_directory_path() / ("zk_env_" + std::to_string(::getpid()) + "_" + info->name());
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
}

void write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777u;
}

TEST(EnvFile, ReadsTheUsualForms) {
    const auto d = temp_dir();
    write(d / ".env",
          "# comment\n"
          "\n"
          "PLAIN=value\n"
          "export EXPORTED = spaced  \n"
          "INLINE=abc # note\n"
          "HASH=abc#def\n"
          "SINGLE='a # b \\n'\n"
          "DOUBLE=\"line1\\nline2 \\\"q\\\"\"\n"
          "CRLF=win\r\n"
          "EMPTY=\n"
          "not an assignment\n"
          "MULTI=\"first\n"
          "second\"\n"
          "PLAIN=later\n");
    const auto pairs = base::read_env_file(d / ".env");
    const base::EnvPairs expected{
        {"PLAIN", "later"},  {"EXPORTED", "spaced"},  {"INLINE", "abc"},
        {"HASH", "abc#def"}, {"SINGLE", "a # b \\n"}, {"DOUBLE", "line1\nline2 \"q\""},
        {"CRLF", "win"},     {"EMPTY", ""},           {"MULTI", "first\nsecond"}};
    EXPECT_EQ(pairs, expected);
    EXPECT_TRUE(base::read_env_file(d / "missing.env").empty());
    fs::remove_all(d);
}

TEST(EnvFile, SettingAKeyKeepsEveryOtherLineAsItWas) {
    const auto d = temp_dir();
    const auto f = d / ".env";
    const std::string before =
        "# Telegram\n"
        "ACCOUNT_1_API_ID=123   # id\n"
        "\n"
        "AI_API_KEY='old key'\n"
        "  weird line without equals\n"
        "AI_MODEL=gpt";  // no line end at the end of the file
    write(f, before);
    base::set_env_key(f, "AI_API_KEY", "sk-new");
    base::set_env_key(f, "AI_BASE_URL", "https://example.invalid/v1");
    EXPECT_EQ(read(f),
              "# Telegram\n"
              "ACCOUNT_1_API_ID=123   # id\n"
              "\n"
              "AI_API_KEY=sk-new\n"
              "  weird line without equals\n"
              "AI_MODEL=gpt\n"
              "AI_BASE_URL=https://example.invalid/v1\n");
    fs::remove_all(d);
}

TEST(EnvFile, AwkwardValuesSurviveTheRoundTrip) {
    const auto d = temp_dir();
    const auto f = d / ".env";
    const std::string values[] = {"",           "with space", "a#b",        " #x",         "it's",
                                  "say \"hi\"", "both ' \"",  "line\nnext", "back\\slash", "пароль"};
    for (const auto& v : values) {
        SCOPED_TRACE(v);
        base::set_env_key(f, "KEY", v);
        EXPECT_EQ(base::env_pairs_get(base::read_env_file(f), "KEY"), v);
    }
    EXPECT_THROW(base::set_env_key(f, "BAD KEY", "x"), std::runtime_error);
    fs::remove_all(d);
}

TEST(EnvFile, CreatedOwnerOnlyAndNeverLoosened) {
    const auto d = temp_dir();
    base::set_env_key(d / "new.env", "A", "1");
    EXPECT_EQ(mode_of(d / "new.env"), 0600u);
    write(d / "open.env", "A=1\n");
    ::chmod((d / "open.env").c_str(), 0644);
    base::set_env_key(d / "open.env", "B", "2");
    EXPECT_EQ(mode_of(d / "open.env"), 0600u);
    fs::remove_all(d);
}

TEST(EnvFile, LoadWithAndWithoutOverride) {
    const auto d = temp_dir();
    write(d / ".env", "ZK_ENV_T1=from_file\nZK_ENV_T2=from_file\n");
    ::setenv("ZK_ENV_T1", "preset", 1);
    ::unsetenv("ZK_ENV_T2");
    EXPECT_TRUE(base::load_env_file(d / ".env", false));
    EXPECT_STREQ(std::getenv("ZK_ENV_T1"), "preset");
    EXPECT_STREQ(std::getenv("ZK_ENV_T2"), "from_file");
    EXPECT_TRUE(base::load_env_file(d / ".env", true));
    EXPECT_STREQ(std::getenv("ZK_ENV_T1"), "from_file");
    EXPECT_FALSE(base::load_env_file(d / "none.env", true));
    fs::remove_all(d);
}

}  // namespace
