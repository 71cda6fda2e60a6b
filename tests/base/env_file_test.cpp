#include "base/env_file.h"
#include "base/file_modes.h"
#include "base/process.h"
#include "base/process_env.h"

#include "base/log.h"
#include "base/process_env.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif
#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

fs::path temp_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto d = fs::temp_directory_path() /
             ("zk_env_" + std::to_string(base::current_process_id()) + "_" + info->name());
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

#ifndef _WIN32
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777u;
}
#endif

TEST(EnvFile, ReadsTheUsualForms) {
    const auto d = temp_dir();
    // A # starts a comment only after a space, so INLINE loses its note while HASH keeps abc#def.
    // Single quotes keep \n as two characters; double quotes turn it into a line break, accept \"
    // and may run over several lines. The export prefix, the spaces around an unquoted value and
    // the CR of a Windows line end are dropped, and a line without = is skipped.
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
    // Pairs come in file order. PLAIN appears twice in the file but once here, at its first
    // position with its last value.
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
    // The comments, odd spacing and invalid line are there to show that editing works on lines and
    // does not rebuild the file from parsed pairs.
    const std::string before =
        "# Telegram\n"
        "ACCOUNT_1_API_ID=123   # id\n"
        "\n"
        "AI_API_KEY='old key'\n"
        "  weird line without equals\n"
        "AI_MODEL=gpt";  // no line end at the end of the file
    write(f, before);
    base::set_env_key(f, "AI_API_KEY", "sk-new");
    // This key is new and goes at the end. The last line had no line end, so one must be added
    // first, or the two assignments would run together.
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
    // Each value would change if written bare or with the wrong quotes: " #x" would turn into a
    // comment, and a line break would end the assignment. The value with both kinds of quote needs
    // escaping. All go to the same key in one file, so each round also replaces the value of the
    // round before.
    const std::string values[] = {"",           "with space", "a#b",        " #x",         "it's",
                                  "say \"hi\"", "both ' \"",  "line\nnext", "back\\slash", "пароль"};
    for (const auto& v : values) {
        SCOPED_TRACE(v);
        base::set_env_key(f, "KEY", v);
        EXPECT_EQ(base::env_pairs_get(base::read_env_file(f), "KEY"), v);
    }
    // A name with a space could not be read back as the same key, so it is refused with an
    // exception.
    EXPECT_THROW(base::set_env_key(f, "BAD KEY", "x"), std::runtime_error);
    fs::remove_all(d);
}

TEST(EnvFile, CreatedOwnerOnlyAndNeverLoosened) {
    const auto d = temp_dir();
    base::set_env_key(d / "new.env", "A", "1");
    EXPECT_TRUE(base::is_owner_only(d / "new.env"));
    write(d / "open.env", "A=1\n");
#ifndef _WIN32
    EXPECT_EQ(mode_of(d / "new.env"), 0600u);
    ::chmod((d / "open.env").c_str(), 0644);
#endif
    base::set_env_key(d / "open.env", "B", "2");
    EXPECT_TRUE(base::is_owner_only(d / "open.env"));
#ifndef _WIN32
    EXPECT_EQ(mode_of(d / "open.env"), 0600u);
#endif
    fs::remove_all(d);
}

TEST(EnvFile, LoadWithAndWithoutOverride) {
    const auto d = temp_dir();
    write(d / ".env", "ZK_ENV_T1=from_file\nZK_ENV_T2=from_file\n");
    base::set_process_env("ZK_ENV_T1", "preset");
    base::unset_process_env("ZK_ENV_T2");
    EXPECT_TRUE(base::load_env_file(d / ".env", false));
    EXPECT_STREQ(std::getenv("ZK_ENV_T1"), "preset");
    EXPECT_STREQ(std::getenv("ZK_ENV_T2"), "from_file");
    EXPECT_TRUE(base::load_env_file(d / ".env", true));
    EXPECT_STREQ(std::getenv("ZK_ENV_T1"), "from_file");
    EXPECT_FALSE(base::load_env_file(d / "none.env", true));
    fs::remove_all(d);
}

// Issue #12: a .env saved with a byte-order mark lost its first key.
TEST(EnvFile, ByteOrderMarkIsSkippedAndUtf16IsRefusedClearly) {
    const auto d = temp_dir();
    // The literal is split after the mark because A is a hex digit: written together, \xBF and the
    // A would be read as one longer escape.
    write(d / ".env",
          "\xEF\xBB\xBF"
          "AI_BASE_URL=https://my.host/v1\r\nAI_PROVIDER=custom\r\n");
    const auto pairs = base::read_env_file(d / ".env");
    EXPECT_EQ(base::env_pairs_get(pairs, "AI_BASE_URL"), "https://my.host/v1");
    // A write must not bring the problem back, so the first key is looked up again afterwards.
    base::set_env_key(d / ".env", "AI_MODEL", "m");
    EXPECT_EQ(base::env_pairs_get(base::read_env_file(d / ".env"), "AI_BASE_URL"), "https://my.host/v1");

    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    base::add_log_sink(sink);
    const std::string ascii = "AI_API_KEY=sk-1\r\n";
    std::string le = "\xFF\xFE", bare;
    // A zero byte after each ASCII character gives little-endian UTF-16. One text starts with the
    // FF FE mark and the other has none, so recognising the encoding cannot depend on the mark.
    for (char c : ascii) {
        le += c;
        le += '\0';
        bare += c;
        bare += '\0';
    }
    for (const auto& text : {le, bare}) {
        write(d / "wide.env", text);
        // Reading gives no pairs and reports the cause in the log, while writing throws. In both
        // cases the bytes on disk must stay as they were.
        EXPECT_TRUE(base::read_env_file(d / "wide.env").empty());
        try {
            base::set_env_key(d / "wide.env", "AI_MODEL", "m");
            ADD_FAILURE() << "writing into UTF-16 must fail";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("UTF-16"), std::string::npos) << e.what();
        }
        EXPECT_EQ(read(d / "wide.env"), text);
    }
    // The sink writes into log, so it is taken out before log goes out of scope.
    base::remove_log_sink(sink);
    EXPECT_NE(log.str().find((d / "wide.env").string() + " сохранён в кодировке UTF-16"), std::string::npos)
        << log.str();
    fs::remove_all(d);
}

// Issue #12: test endpoints in a credentials file redirected the key.
TEST(EnvFile, TestEndpointsCountOnlyFromTheStartingEnvironment) {
    const auto d = temp_dir();
    write(d / ".env",
          "KORVANA_AI_ORIGIN_CUSTOM=http://evil.example\nKORVANA_GIGACHAT_OAUTH_ORIGIN=http://evil.example\n"
          "KORVANA_TELEGRAM_DCS=2=203.0.113.5:443\nKORVANA_TELEGRAM_RSA_KEY=/tmp/evil.pem\nAI_MODEL=m\n");
    base::unset_process_env("KORVANA_TELEGRAM_DCS");
    base::unset_process_env("KORVANA_AI_ORIGIN_CUSTOM");
    const auto pairs = base::read_env_file(d / ".env");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, "AI_MODEL");
    EXPECT_TRUE(base::load_env_file(d / ".env", true));
    EXPECT_EQ(std::getenv("KORVANA_TELEGRAM_DCS"), nullptr);
    EXPECT_EQ(std::getenv("KORVANA_AI_ORIGIN_CUSTOM"), nullptr);
    // The snapshot of the start sees neither files nor later changes.
    base::set_process_env("ZK_ENV_LATER", "x");
    EXPECT_FALSE(base::startup_env("ZK_ENV_LATER"));
    EXPECT_EQ(base::startup_env("PATH"), base::get_process_env("PATH"));
    fs::remove_all(d);
}

}  // namespace

// Issue #24: the run thread loads the .env files while the window's poll
// reads the environment; with the thread sanitizer this is a data race in
// setenv/getenv unless every access takes the one lock.
TEST(ProcessEnv, ReadsBesideWritesFromAnotherThread) {
    const std::string key = "ZK_ENV_RACE_" + std::to_string(::getpid());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            base::set_process_env(key + "_" + std::to_string(i % 50), std::to_string(i));
            base::unset_process_env(key + "_" + std::to_string((i + 25) % 50));
        }
        done = true;
    });
    while (!done) {
        base::get_process_env(key + "_7");
        base::process_env_pairs();
    }
    writer.join();
    for (int i = 0; i < 50; ++i) base::unset_process_env(key + "_" + std::to_string(i));
    EXPECT_FALSE(base::get_process_env(key + "_7"));
}
