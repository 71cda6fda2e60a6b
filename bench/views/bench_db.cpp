#include "bench_db.h"

#include "store/db.h"
#include "store/lead_views_indexes.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace bench {

namespace fs = std::filesystem;

namespace {

constexpr int RUNS = 200;
constexpr int BIG_LEADS = 1'000'000;
constexpr int EXPORT_LEADS = 100'000;

}  // namespace

fs::path bench_dir() {
    const char* d = std::getenv("ZK_BENCH_DIR");
    fs::path p = d && *d ? fs::path(d) : fs::temp_directory_path() / "zk_bench_views";
    fs::create_directories(p);
    return p;
}

namespace {

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", err ? err : "sql error");
        std::abort();
    }
}

std::int64_t count_leads(const fs::path& file) {
    if (!fs::exists(file)) return -1;
    sqlite3* db = nullptr;
    sqlite3_open(file.string().c_str(), &db);
    sqlite3_stmt* st = nullptr;
    std::int64_t n = -1;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM leads", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// `runs` runs of leads/runs leads each: realistic texts, 90% with a username,
// scores over 0..100 for 90% of them, statuses as qualification leaves them.
fs::path build_db(const std::string& name, int leads, int runs) {
    const fs::path file = bench_dir() / name;
    if (count_leads(file) == leads) {
        store::init_db(file);  // a file kept from an older build gets the current schema
        return file;
    }
    fs::remove(file);
    store::init_db(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.string().c_str(), &db);
    exec(db, "PRAGMA synchronous = OFF; BEGIN");
    std::mt19937 rng(42);
    sqlite3_stmt* run_st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO search_runs (name, started_at, finished_at, status, keywords_json, "
                       "sources_found, leads_found, leads_checked, leads_qualified, error_message) "
                       "VALUES (NULL, ?, ?, 'completed', '[\"психолог\", \"коуч\"]', 50, 0, 0, 0, NULL)",
                       -1, &run_st, nullptr);
    for (int r = 0; r < runs; ++r) {
        const std::string start =
            fmt::format("2025-{:02}-{:02} 10:00:00.000000", 1 + r / 28 % 12, 1 + r % 28);
        const std::string end = fmt::format("2025-{:02}-{:02} 11:30:00.000000", 1 + r / 28 % 12, 1 + r % 28);
        sqlite3_bind_text(run_st, 1, start.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(run_st, 2, end.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(run_st);
        sqlite3_reset(run_st);
    }
    sqlite3_finalize(run_st);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO leads (telegram_user_id, username, full_name, chat_id, run_id, source, "
        "message_text, message_context, score, pain_points, niche, is_business_owner, ai_reasoning, "
        "analysis_version, status, created_at, updated_at) "
        "VALUES (?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, 'psychology', 0, ?, 3, ?, ?, ?)",
        -1, &st, nullptr);
    const std::string message =
        "Добрый вечер всем! Подскажите, пожалуйста, как справиться с тревогой перед выступлениями, уже "
        "полгода "
        "не сплю нормально, пробовала медитации и спорт, но помогает плохо. Может, кто-то знает хорошего "
        "специалиста?";
    const std::string reasoning =
        "Человек прямо просит порекомендовать специалиста и описывает длительную проблему со сном и "
        "тревогой.";
    for (int i = 0; i < leads; ++i) {
        // A run stores its leads while it runs, so they sit together in the file.
        const int run = 1 + i / (leads / runs);
        const bool has_user = rng() % 10 != 0;
        const bool scored = rng() % 10 != 0;
        const int score = static_cast<int>(rng() % 101);
        const std::string user = fmt::format("user_{}", i);
        const std::string full_name = fmt::format("Пользователь {}", i);
        const std::string when = fmt::format("2025-03-{:02} {:02}:{:02}:{:02}.{:06}", 1 + i % 28, i % 24,
                                             i % 60, (i / 7) % 60, i % 1000000);
        const std::string context = fmt::format(R"({{"post_id": {}, "comments": {}}})", i % 5000, i % 300);
        sqlite3_bind_int64(st, 1, 100000 + i);
        if (has_user)
            sqlite3_bind_text(st, 2, user.c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(st, 2);
        sqlite3_bind_text(st, 3, full_name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 4, run);
        sqlite3_bind_text(st, 5, i % 8 == 0 ? "channel_admin" : "channel_comment", -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 6, message.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 7, context.c_str(), -1, SQLITE_TRANSIENT);
        if (scored) {
            sqlite3_bind_int(st, 8, score);
            sqlite3_bind_text(st, 9, R"(["тревога перед выступлениями", "плохой сон"])", -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 10, reasoning.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 11, score >= 45 ? "queued" : "skipped", -1, SQLITE_STATIC);
        } else {
            sqlite3_bind_null(st, 8);
            sqlite3_bind_null(st, 9);
            sqlite3_bind_null(st, 10);
            sqlite3_bind_text(st, 11, "new", -1, SQLITE_STATIC);
        }
        sqlite3_bind_text(st, 12, when.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 13, when.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) != SQLITE_DONE) {
            std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
            std::abort();
        }
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec(db,
         "WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 50) "
         "INSERT INTO chats (telegram_id, title, chat_type, members_count, is_active, added_by, created_at) "
         "SELECT 1000 + v, 'Канал ' || v, 'channel', 1000 * v, 1, 'auto', '2025-01-01 00:00:00' FROM n");
    exec(db, "COMMIT; ANALYZE");
    store::ensure_lead_view_indexes(file);
    sqlite3_close(db);
    return file;
}

}  // namespace

const fs::path& big_db() {
    static const fs::path p = build_db("views_1m.db", BIG_LEADS, RUNS);
    return p;
}

const fs::path& fifty_runs_db() {
    static const fs::path p = build_db("views_1m_50runs.db", BIG_LEADS, 50);
    return p;
}

const fs::path& export_db() {
    static const fs::path p = build_db("views_100k.db", EXPORT_LEADS, 1);
    return p;
}

}  // namespace bench
