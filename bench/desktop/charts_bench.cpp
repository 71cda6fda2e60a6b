// The charts of a run of 100,000 leads over 300 channels: reading the figures
// behind them (what the window does off its thread), building the four
// charts and drawing them at the dialog's size (what it does on its thread),
// and reading and writing the PDF report. Prints the median of 15 rounds of each; the
// goal for reading plus drawing is under 100 ms.
// The database is built once into ZK_BENCH_DIR (default: the system temp
// folder) and reused. Runs offscreen.
#include "desktop/run_charts.h"
#include "desktop/run_report_file.h"
#include "store/db.h"
#include "store/run_report.h"

#include <sqlite3.h>

#include <QApplication>
#include <QChart>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int LEADS = 100'000;
constexpr int CHANNELS = 300;
constexpr int ROUNDS = 15;

void exec(sqlite3* db, const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", err ? err : "sql error");
        std::exit(1);
    }
}

fs::path database() {
    const char* d = std::getenv("ZK_BENCH_DIR");
    const fs::path dir = d && *d ? fs::path(d) : fs::temp_directory_path() / "zk_bench_charts";
    fs::create_directories(dir);
    const fs::path file = dir / "charts_100k.db";
    if (fs::exists(file)) {
        store::init_db(file);
        return file;
    }
    store::init_db(file);
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    exec(db, "BEGIN");
    for (int run = 1; run <= 30; ++run)
        exec(db,
             "INSERT INTO search_runs (id, name, started_at, finished_at, status, keywords_json, "
             "sources_found) "
             "VALUES (" +
                 std::to_string(run) + ", 'Психологи', '2026-12-" + std::to_string(run % 28 + 1) +
                 " 10:00:00.000000', NULL, 'completed', '[\"психолог\"]', 300)");
    for (int c = 1; c <= CHANNELS; ++c) {
        exec(db, "INSERT INTO chats (id, telegram_id, title, username, chat_type, is_active) VALUES (" +
                     std::to_string(c) + ", " + std::to_string(100000 + c) + ", 'Канал о психологии номер " +
                     std::to_string(c) + "', 'channel_" + std::to_string(c) + "', 'channel', 1)");
        exec(db,
             "INSERT INTO parse_sessions (chat_id, run_id, status, messages_parsed, leads_found, posts_read) "
             "VALUES (" +
                 std::to_string(c) + ", 30, 'done', 900, 333, 30)");
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO leads (telegram_user_id, username, full_name, chat_id, run_id, source, "
                       "message_text, score, pain_points, status, created_at) VALUES (?, ?, 'Анна', ?, 30, "
                       "'channel_comment', 'нужен психолог, не знаю к кому обратиться', ?, '[\"тревога\"]', "
                       "'queued', '2026-12-30 10:00:00')",
                       -1, &st, nullptr);
    for (int i = 0; i < LEADS; ++i) {
        sqlite3_bind_int64(st, 1, 1'000'000 + i);
        const std::string user = "user" + std::to_string(i);
        sqlite3_bind_text(st, 2, user.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 3, 1 + (i * 7919) % CHANNELS);
        if (i % 10 == 0)
            sqlite3_bind_null(st, 4);
        else
            sqlite3_bind_int64(st, 4, (i * 37) % 101);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec(db, "COMMIT");
    sqlite3_close(db);
    store::init_db(file);  // the run counters kept by the schema's triggers
    return file;
}

double median_ms(const std::function<void()>& work) {
    std::vector<double> ms;
    for (int i = 0; i < ROUNDS; ++i) {
        const auto t0 = Clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const fs::path db = database();
    std::optional<store::RunReport> report;
    std::vector<store::HistoryRunItem> history;
    // What the charts dialog reads: everything but the list of best leads.
    const double read = median_ms([&] {
        report = store::run_report(db, 30, store::REPORT_TOP_CHANNELS, 0);
        history = store::history_series(db);
    });
    const double report_read = median_ms([&] { report = store::run_report(db, 30); });
    const QSize size(868, 478);  // the chart area of the dialog at its default size
    const double draw = median_ms([&] {
        desktop::render_chart(desktop::make_funnel_chart(report->funnel, 1.0), size);
        desktop::render_chart(desktop::make_channels_chart(report->channels, 1.0), size);
        desktop::render_chart(desktop::make_scores_chart(report->scores, 1.0), size);
        desktop::render_chart(desktop::make_history_chart(history, 1.0), size);
    });
    const fs::path pdf = db.parent_path() / "report.pdf";
    const double write =
        median_ms([&] { desktop::write_run_report(*report, pdf, desktop::ReportFormat::Pdf); });
    std::printf("run of %d leads over %d channels, median of %d rounds:\n", LEADS, CHANNELS, ROUNDS);
    std::printf("  figures read (off the window thread):  %8.2f ms\n", read);
    std::printf("  four charts built and drawn (window):  %8.2f ms\n", draw);
    std::printf("  read + drawn (goal < 100 ms):          %8.2f ms\n", read + draw);
    std::printf("  report's figures read (with best leads): %6.2f ms\n", report_read);
    std::printf("  PDF report written:                    %8.2f ms\n", write);
    return 0;
}
