#include "run/progress.h"

#include "app/events.h"
#include "base/pacer.h"
#include "base/text.h"
#include "base/time.h"
#include "run/readiness.h"
#include "store/db.h"
#include "store/models.h"
#include "store/run_resume.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

namespace run {
namespace {

constexpr int DEFAULT_PERCENT = app::DEFAULT_STAGE_PERCENT;

// Needles are what the Telegram client's failures actually say ("Telegram
// error 420 FLOOD_WAIT_30", "Telegram error 401 AUTH_KEY_UNREGISTERED"); the
// first matching rule wins, so the specific ones come before the general.
struct FriendlyRule {
    std::string_view needles[3];
    std::string_view text;
};
const FriendlyRule FRIENDLY_RULES[] = {
    {{"AUTH_KEY_UNREGISTERED", "SESSION_REVOKED", "not registered"},
     "Сессия Telegram слетела. Откройте настройки и авторизуйте Telegram заново."},
    {{"FLOOD_WAIT_", "FLOOD_PREMIUM_WAIT_", "FloodWait"},
     "Telegram временно ограничил запросы. Нужно подождать и запустить поиск позже."},
    {{"Telegram error ", "Telegram says", {}},
     "Telegram вернул ошибку подключения. Проверьте авторизацию в настройках."},
    {{"Traceback", {}, {}}, "Процесс остановился из-за ошибки. Проверьте настройки и попробуйте снова."},
};

struct LatestRun {
    std::string status;
    std::int64_t leads_found = 0;
    std::string error_message;
};

bool table_exists(store::Connection& c, const char* name) {
    return c.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?", name) > 0;
}

// The window asks for this summary every 1.5 s and a console run every
// 250 ms; opening a connection (and reading the schema, and preparing each
// statement) for every answer cost more than the answers. So the summary
// reads through one read-only connection kept between calls, with its
// statements prepared once. It holds no read transaction between calls, so
// it never stands in a writer's way; it is opened again when the database
// changes, after any failure, and at the latest every KEEP_FOR, so that a
// file replaced by another process (a database reset) is seen within that.
class ProgressReader {
  public:
    template <class Read>
    auto with(Read&& read) {
        const auto current = store::current_db_path();
        if (!current) {
            auto c = store::open_read_only();  // throws: no database initialised
            return read(c, std::int64_t{-1});
        }
        std::lock_guard lock(mutex_);
        try {
            const auto now = std::chrono::steady_clock::now();
            if (!conn_ || path_ != *current || now - opened_at_ >= KEEP_FOR) {
                conn_.reset();
                conn_.emplace(store::Connection::open(*current, store::Connection::Mode::ReadOnly));
                path_ = *current;
                opened_at_ = now;
                ++opened_;
            }
            // A commit by any other connection changes the data version; the
            // number of openings keeps versions of two connections apart.
            const std::int64_t version = conn_->scalar_int("PRAGMA data_version") * 1000003 + opened_;
            return read(*conn_, version);
        } catch (...) {
            conn_.reset();
            throw;
        }
    }

  private:
    static constexpr std::chrono::seconds KEEP_FOR{10};
    std::mutex mutex_;
    std::optional<store::Connection> conn_;
    std::chrono::steady_clock::time_point opened_at_;
    std::filesystem::path path_;
    std::int64_t opened_ = 0;
};

ProgressReader& reader() {
    static ProgressReader r;
    return r;
}

std::optional<LatestRun> latest_run() {
    return reader().with([](store::Connection& c, std::int64_t) -> std::optional<LatestRun> {
        if (!table_exists(c, "search_runs")) return std::nullopt;
        auto st = c.query(
            "SELECT status, leads_found, error_message FROM search_runs ORDER BY started_at DESC, id DESC "
            "LIMIT 1");
        if (!st.step()) return std::nullopt;
        return LatestRun{st.text(0), st.opt_int64(1).value_or(0), st.text(2)};
    });
}

// Counting every lead walks a whole index: about 5 ms at a million leads,
// too slow for a summary asked for this often. So that one count is kept
// while the data version of the database stays the same.
std::int64_t count_all_leads() {
    static std::int64_t count = 0;
    static std::int64_t counted_at = -1;
    return reader().with([](store::Connection& c, std::int64_t version) {
        if (version < 0) return c.scalar_int("SELECT COUNT(*) FROM leads");
        if (version != counted_at) {
            counted_at = -1;
            count = c.scalar_int("SELECT COUNT(*) FROM leads");
            counted_at = version;
        }
        return count;
    });
}

// Leads of one run, or of all runs when no run is given.
std::int64_t count_leads(std::optional<std::int64_t> run_id) {
    if (!run_id) return count_all_leads();
    return reader().with([&](store::Connection& c, std::int64_t) {
        return c.scalar_int("SELECT COUNT(*) FROM leads WHERE run_id = ?", *run_id);
    });
}

std::optional<std::chrono::system_clock::time_point> newest_running_collection_start() {
    return reader().with([](store::Connection& c,
                            std::int64_t) -> std::optional<std::chrono::system_clock::time_point> {
        auto st =
            c.query("SELECT started_at FROM parse_sessions WHERE status = ? ORDER BY started_at DESC LIMIT 1",
                    store::SESSION_RUNNING);
        if (!st.step()) return std::nullopt;
        const auto text = st.opt_text(0);
        if (!text || text->empty()) return std::nullopt;
        return base::parse_local(*text);
    });
}

// The stages come back round by round (search, collection, a channel, the
// search again), but a run's progress only grows: the highest share shown
// for the run is kept until another run starts.
int never_backwards(const RunStatus& run, int percent) {
    static std::mutex mutex;
    static std::optional<std::int64_t> run_id;
    static std::optional<std::chrono::system_clock::time_point> started_at;
    static int highest = 0;
    std::lock_guard lock(mutex);
    if (run.run_id != run_id || run.started_at != started_at) {
        run_id = run.run_id;
        started_at = run.started_at;
        highest = 0;
    }
    highest = std::max(highest, percent);
    return highest;
}

}  // namespace

int stage_percent(std::string_view stage) {
    const auto id = app::stage_from_label(stage);
    return id ? app::stage_progress_percent(*id) : DEFAULT_PERCENT;
}

std::string friendly_text(std::string_view text) {
    auto collapsed = base::collapse_whitespace(text);
    if (collapsed.empty()) return collapsed;
    // Empty needle slots are skipped because find would match them in every text, and the first
    // one-needle rule would then swallow all messages.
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
            p.percent = never_backwards(run, stage ? app::stage_progress_percent(*stage) : DEFAULT_PERCENT);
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
