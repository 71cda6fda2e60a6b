#include "base/log.h"
#include "base/process.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace {

TEST(Log, LineHasDateLevelModuleLineAndMessage) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    base::add_log_sink(sink);
    ZK_LOG_INFO("Найдено {} каналов", 3);
    ZK_LOG_WARN("осторожно");
    ZK_LOG_DEBUG("not shown at INFO");
    base::remove_log_sink(sink);

    const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| (INFO|WARNING) \| log_test:\d+ \| .*)");
    std::istringstream lines(out.str());
    std::string l;
    std::vector<std::string> seen;
    while (std::getline(lines, l)) {
        if (!l.empty() && l.back() == '\r') l.pop_back();  // Windows ends log lines with CR LF
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        seen.push_back(l);
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].find("| INFO | log_test:"), std::string::npos);
    EXPECT_NE(seen[0].find("Найдено 3 каналов"), std::string::npos);
    EXPECT_NE(seen[1].find("| WARNING |"), std::string::npos);
}

// Issue #24: a channel title with escape sequences reached the terminal and
// the log file raw.
TEST(Log, ControlCharactersOfAMessageAreWrittenAsEscapes) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    base::add_log_sink(sink);
    ZK_LOG_INFO("Канал «{}»",
                "\x1b]0;pwned\x07\xe2\x80\xae"
                "evil");
    base::remove_log_sink(sink);
    const std::string text = out.str();
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    EXPECT_EQ(text.find('\x07'), std::string::npos) << text;
    EXPECT_NE(text.find("Канал «\\x1b]0;pwned\\x07\\u202eevil»"), std::string::npos) << text;
}

// Issue #12: a message of several lines was one record over several lines.
TEST(Log, EveryLineOfAMessageIsARecordOfItsOwn) {
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    base::add_log_sink(sink);
    ZK_LOG_ERROR("первая\n  вторая\r\n\nчетвёртая");
    base::remove_log_sink(sink);
    const std::regex record(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \| ERROR \| log_test:\d+ \| (.*))");
    std::istringstream lines(out.str());
    std::vector<std::string> texts;
    for (std::string l; std::getline(lines, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, record)) << l;
        texts.push_back(m[1]);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"первая", "  вторая", "", "четвёртая"}));
}

TEST(Log, SetupWritesTheFileInTheGivenFolder) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("zk_log_" + std::to_string(base::current_process_id()));
    std::filesystem::remove_all(dir);
    base::setup_log_targets(dir / "nested" / "logs");
    ZK_LOG_INFO("в файл");
    std::ifstream f(dir / "nested" / "logs" / "korvana.log");
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_NE(ss.str().find("| INFO | log_test:"), std::string::npos);
    EXPECT_NE(ss.str().find("в файл"), std::string::npos);
    // The journal stays open there, which Windows does not let go.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
