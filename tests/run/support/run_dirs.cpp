#include "run_dirs.h"
#include "base/paths.h"
#include "base/process_env.h"

#include "app/app_paths.h"
#include "store/db.h"
#include "store/records.h"
#include "store/sql.h"

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace run_test {
namespace fs = std::filesystem;

namespace {

void clear_account_environment() {
    for (int i = 1; i <= 25; ++i)
        for (const char* f : {"API_ID", "API_HASH", "PHONE"})
            base::unset_process_env(("ACCOUNT_" + std::to_string(i) + "_" + f).c_str());
    for (const char* k : {"TELEGRAM_API_ID", "TELEGRAM_API_HASH", "TELEGRAM_PHONE"})
        base::unset_process_env(k);
}

void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

void RunDirs::SetUp() {
    clear_account_environment();
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("zk_run_" + std::to_string(rd()) + std::to_string(rd()));
    where_ = {root_ / "app", root_ / "cwd", root_ / "data"};
    for (const auto& d : {where_.project_root, where_.working_dir, where_.data_dir})
        fs::create_directories(d);
    base::set_process_env("KORVANA_DATA_DIR", base::path_text(where_.data_dir));
    app::ensure_user_data();
    write_keywords({"психолог"});
    write_config("scoring:\n  ai_batch_limit: 0\n");
    store::init_db(app::db_path());
}

void RunDirs::TearDown() {
    clear_account_environment();
    std::error_code ec;
    fs::remove_all(root_, ec);
}

void RunDirs::write_keywords(const std::vector<std::string>& keywords) {
    std::string yaml = "keywords_for_search:";
    if (keywords.empty()) yaml += " []";
    yaml += "\n";
    for (const auto& k : keywords) yaml += "  - " + k + "\n";
    write_text(app::chats_path(), yaml);
}

void RunDirs::write_config(const std::string& yaml) {
    write_text(app::config_path(), yaml);
}

void RunDirs::write_session(bool signed_in) {
    const auto file = where_.data_dir / "session_account_1.session";
    fs::remove(file);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(base::path_text(file).c_str(), &db), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE sessions(dc_id INTEGER, api_id INTEGER, test_mode INTEGER, auth_key BLOB, date INTEGER,"
        " user_id INTEGER, is_bot INTEGER);"
        "INSERT INTO sessions VALUES(2, 1, 0, x'00', 0, " +
        std::string(signed_in ? "777" : "NULL") + ", 0);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

void RunDirs::write_account_env() {
    write_text(where_.data_dir / ".env",
               "ACCOUNT_1_API_ID=12345\nACCOUNT_1_API_HASH=0123456789abcdef\nACCOUNT_1_PHONE=+79990001122\n");
}

store::Chat RunDirs::add_channel(std::int64_t telegram_id, const std::vector<std::string>& keywords) {
    store::ChatFields f;
    f.title = "Канал " + std::to_string(telegram_id);
    f.username = "chan" + std::to_string(telegram_id);
    f.chat_type = "channel";
    f.discovery_keywords = keywords;
    return store::get_or_create_chat(telegram_id, f);
}

void RunDirs::add_leads(std::optional<std::int64_t> run_id, int count, std::int64_t first_user) {
    for (int i = 0; i < count; ++i) {
        store::LeadFields f;
        f.telegram_user_id = first_user + i;
        f.username = "user" + std::to_string(first_user + i);
        f.source = store::SOURCE_CHANNEL_COMMENT;
        f.message_text = "Посоветуйте психолога";
        f.run_id = run_id;
        ASSERT_TRUE(store::create_lead(f).has_value());
    }
}

std::int64_t RunDirs::add_run(const std::string& status, const std::string& started_at,
                              std::int64_t leads_found, const std::string& error_message) {
    auto s = store::get_session();
    s->execute(
        "INSERT INTO search_runs (name, status, keywords_json, started_at, leads_found, leads_checked, "
        "leads_qualified, sources_found, error_message) VALUES ('', ?, '[]', ?, ?, 0, 0, 0, ?)",
        status, started_at, leads_found, error_message);
    const auto id = s->last_insert_rowid();
    s.commit();
    return id;
}

}  // namespace run_test
