#include "app/logger.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/process_env.h"

#include "base/log.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// The journal is still open in the folder (the test pointed it there last):
// Windows refuses to remove an open file, which then stays in the temporary
// folder.
void remove_scratch(const fs::path& d) {
    std::error_code ec;
    fs::remove_all(d, ec);
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Logger, FallsBackToLogsInTheWorkingDirectoryWithoutADataDirectory) {
    const auto d = fs::temp_directory_path() / ("zk_logger_" + std::to_string(base::current_process_id()));
    fs::remove_all(d);
    fs::create_directories(d);
    std::ofstream(d / "file") << "x";
    base::set_process_env("KORVANA_DATA_DIR",
                          base::path_text(d / "file" / "data"));  // below a file: cannot be created
    const auto cwd = fs::current_path();
    fs::current_path(d);
    EXPECT_EQ(app::setup_logger(), fs::path("logs"));
    ZK_LOG_INFO("запасная папка");
    EXPECT_NE(read(d / "logs" / "korvana.log").find("запасная папка"), std::string::npos);

    base::set_process_env("KORVANA_DATA_DIR", base::path_text(d / "data"));
    EXPECT_EQ(app::setup_logger(), d / "data" / "logs");
    ZK_LOG_INFO("папка данных");
    EXPECT_NE(read(d / "data" / "logs" / "korvana.log").find("папка данных"), std::string::npos);
    EXPECT_EQ(read(d / "logs" / "korvana.log").find("папка данных"), std::string::npos);

    fs::current_path(cwd);
    base::unset_process_env("KORVANA_DATA_DIR");
    app::setup_logger(d / "given");
    remove_scratch(d);
}

// Issue #24: a log folder that could not be made gave spdlog's English text.
TEST(Logger, AJournalThatCannotBeOpenedIsSaidInRussian) {
    const auto d = fs::temp_directory_path() / ("zk_logger_ru_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d / "logs" / "korvana.log");  // a folder where the journal goes
    std::ofstream(d / "file") << "x";
    const std::pair<fs::path, std::string> cases[] = {
        {d / "file" / "logs", "на этом месте лежит файл, а не папка"},
        {d / "logs", "на этом месте папка, а не файл"},
    };
    for (const auto& [dir, why] : cases) {
        SCOPED_TRACE(dir.string());
        testing::internal::CaptureStderr();
        base::setup_log_targets(dir);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Не удалось открыть файл журнала " + (dir / "korvana.log").string() + ": " + why),
                  std::string::npos)
            << err;
    }
    app::setup_logger(d / "given");
    remove_scratch(d);
}

}  // namespace
