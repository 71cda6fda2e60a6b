// The sign-in helper's launch on Windows: a console window of its own, the
// credentials only in the environment block it is given, arguments and
// folders with Cyrillic letters and blanks passed whole. The probe program
// stands in for the helper and writes down what it got.
#ifdef _WIN32
#include "base/paths.h"
#include "base/process.h"
#include "base/process_env.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;

namespace {

TEST(PlatformLaunch, NewConsoleGetsTheEnvironmentBlockArgumentsAndFolder) {
    const fs::path root = fs::temp_directory_path() /
                          base::u8path("zk-launch Анна " + std::to_string(base::current_process_id()));
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path record = root / base::u8path("запись.txt");
    const fs::path probe = fs::path(ZENTRIK_BIN_DIR) / "console_probe.exe";
    ASSERT_TRUE(fs::exists(probe));
    // Set here only for the child: the parent's own value must not leak in.
    base::set_process_env("ZK_PROBE_NAME", "родитель");

    std::string error;
    ASSERT_TRUE(base::start_in_new_console(
        probe, {base::path_text(record), "session_account_1", "Анна \"Тест\" \\"}, root, error,
        {{"ZK_PROBE_NAME", "Анна"}, {"ZK_PROBE_PATH", "C:\\Users\\Анна\\AppData"}}))
        << error;
    for (int i = 0; i < 600 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream in(record, std::ios::binary);
    const std::string got(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(got, "arg:session_account_1\narg:Анна \"Тест\" \\\ncwd:" + base::path_text(root) +
                       "\nZK_PROBE_NAME:Анна\nZK_PROBE_PATH:C:\\Users\\Анна\\AppData\nconsole:own\ncodepages:"
                       "65001,65001\n");
    EXPECT_EQ(base::get_process_env("ZK_PROBE_NAME"), "родитель");
    base::unset_process_env("ZK_PROBE_NAME");

    EXPECT_FALSE(base::start_in_new_console(root / "нет.exe", {}, root, error));
    EXPECT_FALSE(error.empty());
    std::error_code ec;
    fs::remove_all(root, ec);
}

}  // namespace
#endif
