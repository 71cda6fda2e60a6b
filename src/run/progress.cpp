#include "run/progress.h"

#include "app/events.h"
#include "base/json.h"
#include "base/pacer.h"
#include "base/text.h"
#include "base/time.h"
#include "run/readiness.h"
#include "store/db.h"
#include "store/models.h"
#include "store/run_resume.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

namespace run {
namespace {

constexpr int DEFAULT_PERCENT = app::DEFAULT_STAGE_PERCENT;

struct FriendlyRule {
    std::string_view needles[2];
    std::string_view text;
};
const FriendlyRule FRIENDLY_RULES[] = {
    {{"AUTH_KEY_UNREGISTERED", "not registered"},
     "Сессия Telegram слетела. Откройте настройки и авторизуйте Telegram заново."},
    {{"Telegram says", {}}, "Telegram вернул ошибку подключения. Проверьте авторизацию в настройках."},
    {{"Traceback", {}}, "Процесс остановился из-за ошибки. Проверьте настройки и попробуйте снова."},
    {{"FloodWait", {}}, "Telegram временно ограничил запросы. Нужно подождать и запустить поиск позже."},
};

struct LatestRun {
    std::string status;
    std::int64_t leads_found = 0;
    std::string error_message;
};

bool table_exists(store::Connection& c, const char* name) {
    return c.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", name) > 0;
}

std::optional<LatestRun> latest_run() {
    auto c = store::open_read_only();
    if (!table_exists(c, "search_runs")) return std::nullopt;
    auto st = c.query(
        "SELECT status, leads_found, error_message FROM search_runs ORDER BY started_at DESC, id DESC LIMIT "
        "1");
    if (!st.step()) return std::nullopt;
    return LatestRun{st.text(0), st.opt_int64(1).value_or(0), st.text(2)};
}

// Counting every lead walks a whole index: about 5 ms at a million leads,
// too slow for a summary the window asks for every 1.5 s. So that one count
// is kept, with the data version of the database as seen by one kept
// read-only connection: a commit by any other connection changes the
// version, and only then is the count taken again. The connection holds no
// read transaction between calls, so it never stands in a writer's way.
std::int64_t count_all_leads() {
    static std::mutex mutex;
    static std::optional<store::Connection> conn;
    static std::filesystem::path path;
    static std::int64_t version = -1;
    static std::int64_t count = 0;

    const auto current = store::current_db_path();
    if (!current) return store::open_read_only().scalar_int("SELECT COUNT(*) FROM leads");  // throws
    std::lock_guard lock(mutex);
    try {
        if (!conn || path != *current) {
            conn.reset();
            conn.emplace(store::Connection::open(*current, store::Connection::Mode::ReadOnly));
            path = *current;
            version = -1;
        }
        const auto v = conn->scalar_int("PRAGMA data_version");
        if (v != version) {
            count = conn->scalar_int("SELECT COUNT(*) FROM leads");
            version = v;
        }
        return count;
    } catch (...) {
        conn.reset();
        version = -1;
        throw;
    }
}

// Leads of one run, or of all runs when no run is given.
std::int64_t count_leads(std::optional<std::int64_t> run_id) {
    if (!run_id) return count_all_leads();
    auto c = store::open_read_only();
    return c.scalar_int("SELECT COUNT(*) FROM leads WHERE run_id = ?", *run_id);
}

std::optional<std::chrono::system_clock::time_point> newest_running_collection_start() {
    auto c = store::open_read_only();
    auto st =
        c.query("SELECT started_at FROM parse_sessions WHERE status = ? ORDER BY started_at DESC LIMIT 1",
                store::SESSION_RUNNING);
    if (!st.step()) return std::nullopt;
    const auto text = st.opt_text(0);
    if (!text || text->empty()) return std::nullopt;
    return base::parse_local(*text);
}

}  // namespace

base::Json Progress::to_json() const {
    return base::Json{{"status", status},    {"statusLabel", statusLabel}, {"foundLeads", foundLeads},
                      {"percent", percent},  {"stepLabel", stepLabel},     {"elapsedSeconds", elapsedSeconds},
                      {"canStart", canStart}};
}

int stage_percent(std::string_view stage) {
    const auto id = app::stage_from_label(stage);
    return id ? app::stage_progress_percent(*id) : DEFAULT_PERCENT;
}

std::string friendly_text(std::string_view text) {
    auto collapsed = base::collapse_whitespace(text);
    if (collapsed.empty()) return collapsed;
    for (const auto& rule : FRIENDLY_RULES)
        for (const auto needle : rule.needles)
            if (!needle.empty() && collapsed.find(needle) != std::string::npos) return std::string(rule.text);
    return collapsed;
}

Progress parsing_progress(const app::EnvLocations& where) {
    return parsing_progress(RunStatus{}, where);
}

Progress parsing_progress(const RunStatus& run, const app::EnvLocations& where) {
    const bool running = run.running();
    const auto ready = readiness(where);
    const auto events = app::history();
    const auto run_id = run.run_id;

    Progress p;
    p.canStart = ready.ok && !running;

    if (running) {
        auto started = run.started_at;
        if (!started) started = newest_running_collection_start();
        if (started) {
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(base::pacer().now() - *started).count();
            p.elapsedSeconds = seconds > 0 ? seconds : 0;
        }
        p.status = "running";
        p.statusLabel = "В процессе";
        if (events.empty()) {
            p.percent = DEFAULT_PERCENT;
            p.stepLabel = "Парсинг выполняется";
        } else {
            const auto& last = events.back();
            const auto stage = last.stage_id();
            p.percent = stage ? app::stage_progress_percent(*stage) : DEFAULT_PERCENT;
            p.stepLabel = friendly_text(last.message);
            if (p.stepLabel.empty()) p.stepLabel = last.stage;
            if (p.stepLabel.empty()) p.stepLabel = "Парсинг выполняется";
        }
        p.foundLeads = count_leads(run_id);
        return p;
    }

    if (const auto latest = latest_run()) {
        if (latest->status == store::RUN_COMPLETED) {
            p.status = "completed";
            p.statusLabel = "Завершено";
            p.percent = 100;
            p.stepLabel = latest->error_message == store::RUN_ENDED_EARLY_NOTE
                              ? "Последний запуск завершен досрочно"
                              : "Последний запуск завершен";
            p.foundLeads = latest->leads_found;
            return p;
        }
        if (latest->status == store::RUN_STOPPED) {
            p.status = "stopped";
            p.statusLabel = "Остановлено";
            p.stepLabel = "Последний запуск был остановлен";
            p.foundLeads = latest->leads_found;
            return p;
        }
        if (latest->status == store::RUN_INTERRUPTED) {
            p.status = "interrupted";
            p.statusLabel = "Прервано";
            p.stepLabel = "Последний запуск прервался. Его можно продолжить из истории";
            p.foundLeads = latest->leads_found;
            return p;
        }
        if (latest->status == store::RUN_FAILED) {
            p.status = "error";
            p.statusLabel = "Нужна проверка";
            p.stepLabel = friendly_text(latest->error_message);
            if (p.stepLabel.empty()) p.stepLabel = "Последний запуск не завершился";
            p.foundLeads = latest->leads_found;
            return p;
        }
    }

    p.foundLeads = count_leads(std::nullopt);
    if (ready.ok) {
        p.status = "ready";
        p.statusLabel = "Готов к запуску";
        p.stepLabel = "Ожидает запуска";
    } else {
        p.status = "setup_required";
        p.statusLabel = "Нужна настройка";
        p.stepLabel = ready.message;
    }
    return p;
}

}  // namespace run
