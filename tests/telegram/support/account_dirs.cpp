#include "account_dirs.h"
#include "base/paths.h"
#include "base/process_env.h"

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace telegram::testing {
namespace fs = std::filesystem;

void clear_account_environment() {
    for (int i = 1; i <= 25; ++i) {
        for (const char* f : {"API_ID", "API_HASH", "PHONE"}) {
            base::unset_process_env(("ACCOUNT_" + std::to_string(i) + "_" + f).c_str());
        }
    }
    for (const char* k : {"TELEGRAM_API_ID", "TELEGRAM_API_HASH", "TELEGRAM_PHONE"})
        base::unset_process_env(k);
}

void AccountDirs::SetUp() {
    clear_account_environment();
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("zk_tg_" + std::to_string(rd()) + std::to_string(rd()));
    where_ = {root_ / "app", root_ / "cwd", root_ / "data"};
    for (const auto& d : {where_.project_root, where_.working_dir, where_.data_dir})
        fs::create_directories(d);
}

void AccountDirs::TearDown() {
    clear_account_environment();
    // With the error code, a failed cleanup is ignored instead of throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void AccountDirs::write_file(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement, so the file is complete when the
    // function returns. Older content is replaced.
    std::ofstream(file, std::ios::binary) << text;
}

std::string AccountDirs::read_file(const fs::path& file) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void AccountDirs::write_session(const fs::path& file, std::optional<long long> user_id, bool wal) {
    fs::create_directories(file.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(base::path_text(file).c_str(), &db), SQLITE_OK);
    std::string sql = std::string(wal ? "PRAGMA journal_mode=WAL;" : "") +
                      "CREATE TABLE sessions(dc_id INTEGER, api_id INTEGER, test_mode INTEGER, auth_key BLOB,"
                      " date INTEGER, user_id INTEGER, is_bot INTEGER);"
                      "INSERT INTO sessions VALUES(2, 1, 0, x'00', 0, " +
                      (user_id ? std::to_string(*user_id) : std::string("NULL")) + ", 0);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

}  // namespace telegram::testing
