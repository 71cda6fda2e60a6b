#include "desktop/support/desktop_env.h"
#include "base/paths.h"
#include "base/process_env.h"

#include "app/app_paths.h"
#include "scoring/ai_account.h"
#include "telegram/telegram_account.h"

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

namespace desktop_test {
namespace fs = std::filesystem;
namespace {

// Ten fixed names plus three for each of 25 accounts, 85 in all. Constructor and destructor both
// use this list, so a name added here is saved, cleared and restored.
std::vector<std::string> cleared_keys() {
    std::vector<std::string> keys{
        "KORVANA_DATA_DIR", "TELEGRAM_API_ID", "TELEGRAM_API_HASH", "TELEGRAM_PHONE", "AI_PROVIDER",
        "AI_API_KEY",       "AI_BASE_URL",     "AI_FOLDER_ID",      "AI_MODEL",       "OPENAI_API_KEY"};
    for (int i = 1; i <= 25; ++i) {
        for (const char* f : {"API_ID", "API_HASH", "PHONE"})
            keys.push_back("ACCOUNT_" + std::to_string(i) + "_" + f);
    }
    return keys;
}

}  // namespace

DesktopEnv::DesktopEnv() {
    for (const auto& k : cleared_keys()) {
        if (const char* v = std::getenv(k.c_str())) saved_[k] = v;
        base::unset_process_env(k.c_str());
    }
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("zk_desk_" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(data_dir());
    fs::create_directories(work_dir());
    old_cwd_ = fs::current_path();
    fs::current_path(work_dir());
    base::set_process_env("KORVANA_DATA_DIR", base::path_text(data_dir()));
    app::ensure_user_data();
    telegram::clear_connection_check_cache();
    scoring::reset_ai_caches();
}

DesktopEnv::~DesktopEnv() {
    telegram::clear_connection_check_cache();
    scoring::reset_ai_caches();
    std::error_code ec;
    fs::current_path(old_cwd_, ec);
    for (const auto& k : cleared_keys()) base::unset_process_env(k.c_str());
    for (const auto& [k, v] : saved_) base::set_process_env(k.c_str(), v.c_str());
    fs::remove_all(root_, ec);
}

app::EnvLocations DesktopEnv::where() const {
    return app::current_env_locations();
}

std::string DesktopEnv::read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // A file that can't be opened reads as an empty string.
    return {std::istreambuf_iterator<char>(in), {}};
}

void DesktopEnv::write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

void DesktopEnv::write_session(const fs::path& file, bool signed_in) {
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    sqlite3_open(base::path_text(file).c_str(), &db);
    const std::string sql =
        "CREATE TABLE sessions(dc_id INTEGER, api_id INTEGER, test_mode INTEGER, auth_key BLOB, date "
        "INTEGER, "
        "user_id INTEGER, is_bot INTEGER); INSERT INTO sessions VALUES(2, 1, 0, x'00', 0, " +
        std::string(signed_in ? "7101" : "NULL") + ", 0);";
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

}  // namespace desktop_test
