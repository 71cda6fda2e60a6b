// The person card of someone found 1,000 times, in a database of 1,000,000
// leads (built once into ZK_BENCH_DIR, default the system temp folder, and
// reused while it holds that many). Prints the median and the slowest of
// 50 openings; the card must open in under 50 ms.
#include "store/db.h"
#include "store/persons.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int LEADS = 1'000'000;
constexpr int RUNS = 200;
constexpr int EVIDENCE = 1'000;
constexpr std::int64_t PERSON = 42;

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", err ? err : "sql error");
        std::exit(1);
    }
}

std::int64_t count(const fs::path& file, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(file.string().c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

fs::path build() {
    const char* d = std::getenv("ZK_BENCH_DIR");
    const fs::path dir = d && *d ? fs::path(d) : fs::temp_directory_path() / "zk_bench_persons";
    fs::create_directories(dir);
    const fs::path file = dir / "persons_1m.db";
    if (fs::exists(file) && count(file, "SELECT COUNT(*) FROM leads") == LEADS) {
        store::init_db(file);
        return file;
    }
    fs::remove(file);
    store::init_db(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.string().c_str(), &db);
    exec(db, "PRAGMA synchronous = OFF; BEGIN");
    exec(db,
         "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 200) "
         "INSERT INTO search_runs (name, started_at, finished_at, status, keywords_json) "
         "SELECT 'Запуск ' || v, '2025-03-01 10:00:00.000000', '2025-03-01 11:00:00.000000', 'completed',"
         " '[\"психолог\"]' FROM n");
    exec(db,
         "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 50) "
         "INSERT INTO chats (telegram_id, title, username, chat_type, members_count, is_active, added_by, "
         "created_at) SELECT 1000 + v, 'Канал ' || v, 'channel_' || v, 'channel', 1000, 1, 'auto', "
         "'2025-01-01 00:00:00' FROM n");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO leads (telegram_user_id, username, full_name, chat_id, run_id, source, "
                       "message_text, message_context, score, ai_reasoning, status, created_at, updated_at) "
                       "VALUES (?, ?, 'Пользователь', ?, ?, 'channel_comment', ?, ?, ?, ?, 'queued', ?, ?)",
                       -1, &st, nullptr);
    const std::string message =
        "Подскажите, пожалуйста, как справиться с тревогой перед выступлениями, уже полгода не сплю.";
    for (int i = 0; i < LEADS; ++i) {
        // Every thousandth lead is the one person's, over all runs and channels.
        const bool theirs = i % (LEADS / EVIDENCE) == 0;
        const std::int64_t user = theirs ? PERSON : 100000 + i;
        const std::string username = theirs ? fmt::format("person_{}", i % 7) : fmt::format("user_{}", i);
        const std::string when = fmt::format("2025-03-{:02} {:02}:{:02}:{:02}.{:06}", 1 + i % 28, i % 24,
                                             i % 60, (i / 7) % 60, i % 1000000);
        const std::string context =
            fmt::format(R"({{"post_id": {}, "comment_id": {}}})", 1 + i % 5000, 1 + i);
        sqlite3_bind_int64(st, 1, user);
        sqlite3_bind_text(st, 2, username.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 3, theirs ? 1 + (i / 1000) % 50 : 1 + i % 50);
        sqlite3_bind_int(st, 4, 1 + i / (LEADS / RUNS));
        sqlite3_bind_text(st, 5, message.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 6, context.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 7, i % 101);
        sqlite3_bind_text(st, 8, "Просит порекомендовать специалиста.", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 9, when.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 10, when.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) {
            std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
            std::exit(1);
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec(db, "COMMIT; ANALYZE");
    sqlite3_close(db);
    return file;
}

}  // namespace

int main() {
    const auto start = std::chrono::steady_clock::now();
    const fs::path file = build();
    std::printf("database: %s (%.1f s to prepare)\n", file.string().c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    store::set_person_status({PERSON}, "written");
    store::set_person_note(PERSON, "Заметка для замера");
    std::vector<double> ms;
    std::size_t rows = 0;
    for (int i = 0; i < 50; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        const auto card = store::person_card(file, PERSON);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        rows = card ? card->evidence.size() : 0;
    }
    std::sort(ms.begin(), ms.end());
    std::printf(
        "person card, %zu evidence rows of %d leads: median %.2f ms, slowest %.2f ms (target 50 ms)\n", rows,
        LEADS, ms[ms.size() / 2], ms.back());
    return rows == EVIDENCE && ms.back() < 50.0 ? 0 : 1;
}
