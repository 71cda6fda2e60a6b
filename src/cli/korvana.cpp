#include "cli/korvana.h"

#include "app/app_paths.h"
#include "app/config_files.h"
#include "app/environment.h"
#include "app/events.h"
#include "app/logger.h"
#include "base/async.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "cli/console_table.h"
#include "cli/dashboard.h"
#include "cli/interrupt.h"
#include "cli/people.h"
#include "cli/pipeline.h"
#include "mtproto/async.h"
#include "run/console_run.h"
#include "run/run_plan.h"
#include "run/runtime.h"
#include "scoring/analyzer.h"
#include "store/db.h"
#include "store/lead_views_indexes.h"
#include "store/persons.h"
#include "store/records.h"
#include "store/run_lock.h"
#include "store/run_resume.h"
#include "store/runs.h"
#include "store/sql.h"
#include "telegram/account_health.h"
#include "telegram/flood_texts.h"
#include "telegram/telegram_account.h"
#include "zentrik_version.h"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* DEFAULT_DB = "korvana.db";

// Where korvana's configuration and database are. A config/ folder in the
// working directory wins, as it always has (a project folder, the build tree);
// otherwise the data directory's, seeded from the shipped defaults as the
// window seeds it, so that an installed korvana works from any folder and
// shares the window's database.
struct ConfigLocation {
    fs::path config_file;
    fs::path chats_file;
    fs::path base_dir;  // what a relative database.path is relative to
};

ConfigLocation locate_configuration() {
    std::error_code ec;
    if (fs::is_directory("config", ec))
        return {fs::path("config") / "config.yaml", fs::path("config") / "chats.yaml", fs::path()};
    const auto data = app::ensure_user_data();
    return {data / "config" / "config.yaml", data / "config" / "chats.yaml", data};
}

asio::awaitable<int> dashboard_command(Context& ctx) {
    show_dashboard(ctx.db_path, ctx.out);
    const std::string counts =
        render_person_status_counts(store::person_status_counts(ctx.db_path), colour_terminal(ctx.out));
    std::fwrite(counts.data(), 1, counts.size(), ctx.out);
    std::fflush(ctx.out);
    co_return 0;
}

asio::awaitable<int> people_command(Context& ctx) {
    const std::string status = ctx.options.people_status.value_or("all");
    if (ctx.options.people_export) {
        const fs::path file = base::u8path(*ctx.options.people_export_path);
        try {
            const auto n = write_people_csv(ctx.db_path, status, file);
            ZK_LOG_INFO("Люди записаны в {}: {}", base::path_text(fs::absolute(file)), n);
        } catch (const std::exception& e) {
            ZK_LOG_ERROR("{}", e.what());
            co_return EXIT_FAILURE_STATUS;
        }
        co_return 0;
    }
    const std::string text = render_people(
        store::list_persons(ctx.db_path, status == "all" ? std::string() : status), colour_terminal(ctx.out));
    std::fwrite(text.data(), 1, text.size(), ctx.out);
    std::fflush(ctx.out);
    co_return 0;
}

// The account's limits as the settings page shows them, read offline.
asio::awaitable<int> account_health_command(Context& ctx) {
    const telegram::AccountHealth h = telegram::account_health();
    const bool colour = colour_terminal(ctx.out);
    std::vector<std::vector<std::string>> rows;
    auto row = [&](std::string what, std::string value) {
        rows.push_back({std::move(what), std::move(value)});
    };
    row("Сессия", h.session_valid ? h.session_name : "не подключена");
    if (h.session_valid) {
        row("Дата-центр", h.data_centre > 0 ? "DC " + std::to_string(h.data_centre) : "—");
        row("Возраст сессии", h.session_days ? "не меньше " + std::to_string(*h.session_days) + " дн." : "—");
        row("Поиск каналов по имени сегодня",
            std::to_string(h.resolutions_today) + " из " + std::to_string(h.resolution_budget));
        row("Поиск по хэштегам",
            h.post_searches_left
                ? "осталось " + std::to_string(*h.post_searches_left) + " из " +
                      std::to_string(h.post_searches_daily.value_or(0)) +
                      (h.post_searches_refill.empty() ? "" : ", пополнится " + h.post_searches_refill)
                : "Telegram ещё не сообщал");
        for (const auto& m : h.methods) {
            std::string v = "последнее ожидание " +
                            telegram::wait_duration_text(std::chrono::seconds(m.last_wait)) + " в " +
                            m.last_at;
            if (m.left > 0) v += ", ещё " + telegram::wait_duration_text(std::chrono::seconds(m.left));
            if (m.pause >= 0.5) v += ", замедлено на " + fmt::format("{:.0f}", m.pause) + " с";
            row("Ожидание: " + m.activity, v);
        }
    }
    for (const auto& a : h.advice) row("Совет", a);
    const std::vector<Column> columns = {{"Telegram-аккаунт", fmt::fg(fmt::terminal_color::cyan), 34},
                                         {"Состояние", fmt::text_style(), 60}};
    const std::string text = render_table(columns, rows, colour);
    std::fwrite(text.data(), 1, text.size(), ctx.out);
    std::fflush(ctx.out);
    co_return 0;
}

// One qualification pass over the new leads of every run, without a run.
asio::awaitable<int> analyze_now_command(Context& ctx) {
    bool aborted = false;
    const std::function<void()> work = [&ctx, &aborted] {
        scoring::AnalyzerHooks hooks;
        hooks.cancel = ctx.interrupted;
        try {
            scoring::run_analysis(ctx.config, std::nullopt, hooks);
        } catch (const scoring::AnalysisAborted&) {
            aborted = true;  // already in the log, with what was saved
        }
    };
    co_await base::run_blocking_to_end(work);
    if (ctx.interrupt_requested()) {
        ZK_LOG_WARN("Команда прервана");
        co_return EXIT_INTERRUPTED;
    }
    co_return aborted ? EXIT_FAILURE_STATUS : 0;
}

// The report's charts and PDF are drawn with Qt, which only the window's
// program links: korvana checks the run and hands the drawing to `zentrik`
// beside itself, without a display.
asio::awaitable<int> report_command(Context& ctx) {
    std::int64_t run_id = 0;
    const std::string& given = *ctx.options.report_run;
    const auto [end, ec] = std::from_chars(given.data(), given.data() + given.size(), run_id);
    if (ec != std::errc() || end != given.data() + given.size() || run_id <= 0) {
        ZK_LOG_ERROR("Номер запуска «{}» не является числом", given);
        co_return EXIT_FAILURE_STATUS;
    }
    if (!store::get_search_run(run_id)) {
        ZK_LOG_ERROR("Запуск #{} не найден в базе {}", run_id, base::path_text(ctx.db_path));
        co_return EXIT_FAILURE_STATUS;
    }
    fs::path output;
    if (ctx.options.output_path) {
        output = base::u8path(*ctx.options.output_path);
    } else {
        output = app::exports_dir() / ("report_" + std::to_string(run_id) + ".pdf");
    }
#ifdef _WIN32
    const fs::path window_program = app::program_dir() / "zentrik.exe";
#else
    const fs::path window_program = app::program_dir() / "zentrik";
#endif
    std::error_code exists_ec;
    if (!fs::is_regular_file(window_program, exists_ec)) {
        ZK_LOG_ERROR("Для отчёта нужна программа zentrik рядом с korvana: {} не найдена",
                     base::path_text(window_program));
        co_return EXIT_FAILURE_STATUS;
    }
    std::string error;
    const int status = base::run_program(
        window_program,
        {"--report", std::to_string(run_id), "--database", base::path_text(fs::absolute(ctx.db_path)),
         "--output", base::path_text(fs::absolute(output))},
        error, {{"QT_QPA_PLATFORM", "offscreen"}});
    if (status != 0) {
        if (status < 0) ZK_LOG_ERROR("Не удалось запустить {}: {}", base::path_text(window_program), error);
        co_return EXIT_FAILURE_STATUS;
    }
    ZK_LOG_INFO("Отчёт о запуске #{} сохранён: {}", run_id, base::path_text(fs::absolute(output)));
    co_return 0;
}

// Needs nothing from the Context; korvana_main has called store::init_db before any command runs.
asio::awaitable<int> cleanup_command(Context&) {
    const auto deleted = store::delete_leads_without_username();
    ZK_LOG_INFO("Очистка завершена: удалено {} лидов без username", deleted);
    co_return 0;
}

// The reset keeps the old database beside it first: it is the only command
// that deletes everything, and a mistyped option must not cost the history.
asio::awaitable<int> reset_db_command(Context& ctx) {
    const auto copy = store::backup_database(ctx.db_path);
    ZK_LOG_INFO("Копия базы до сброса сохранена: {}", copy.string());
    const auto counts = store::reset_leads(true);
    ZK_LOG_INFO("База сброшена: {} лидов удалено. Чаты сохранены, таймер парсинга сброшен.", counts.leads);
    co_return 0;
}

constexpr const char* CONTINUE_RUN_OPTION = "--continue-run";

struct OptionSpec {
    const char* name;
    bool Options::*flag;
    const char* help;
    // An option that takes a value ("--report 12" or "--report=12") keeps it here.
    std::optional<std::string> Options::*value = nullptr;
    const char* value_name = nullptr;  // as the help names the value
};

const OptionSpec OPTION_TABLE[] = {
    {"--run", &Options::run, "Запустить по расписанию"},
    {"--parse-now", &Options::parse_now, "Немедленно запустить парсинг"},
    {"--analyze-now", &Options::analyze_now, "Немедленно запустить анализ"},
    {"--discover-chats", &Options::discover_chats, "Найти чаты и добавить в базу"},
    {"--dashboard", &Options::dashboard, "Показать статистику и выйти"},
    {"--cleanup", &Options::cleanup, "Удалить лидов без username из базы"},
    {"--reset-db", &Options::reset_db, "Сбросить всех лидов и запустить парсинг заново"},
    {"--parse-admins", &Options::parse_admins, "Спарсить администраторов каналов как лидов"},
    {"--account-health", &Options::account_health, "Показать состояние Telegram-аккаунта и выйти"},
    {"--report", &Options::report, "Записать отчёт о запуске (PDF или HTML) и выйти", &Options::report_run,
     "ID"},
    {"--output", &Options::output, "Файл отчёта (по умолчанию в папке exports)", &Options::output_path,
     "FILE"},
    {"--plan", &Options::plan,
     "Показать план следующего запуска поиска (папка данных): запросы, вызовы Telegram, время, ИИ и выйти"},
    {"--people", &Options::people,
     "Показать людей со статусом и выйти (all, new, written, answered, client, not_interested, "
     "do_not_contact)",
     &Options::people_status, "STATUS"},
    {"--people-export", &Options::people_export,
     "Записать людей со статусом из --people (или всех, кроме «Не писать») в CSV и выйти",
     &Options::people_export_path, "FILE"},
};

std::string option_label(const OptionSpec& o) {
    return o.value_name ? std::string(o.name) + " " + o.value_name : std::string(o.name);
}

// What --help says about the exit statuses.
constexpr const char* EXIT_STATUS_HELP =
    "\nКоды завершения:\n"
    "  0    команда выполнена без ошибок\n"
    "  1    ошибка: она выведена на экран и записана в журнал\n"
    "  2    неверные параметры командной строки\n"
    "  130  прервано (Ctrl+C или сигнал завершения)\n";

// Counts the error records of the log while a command runs: a stage that
// reports a failure and goes on still leaves the program's status non-zero.
class ErrorCounter final : public spdlog::sinks::base_sink<std::mutex> {
  public:
    std::size_t errors() const { return errors_.load(); }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level >= spdlog::level::err) errors_.fetch_add(1);
    }
    void flush_() override {}

  private:
    std::atomic<std::size_t> errors_{0};
};

// fwrite takes the text as it is, so a percent sign in a message or path is not read as a format.
void print_to(std::FILE* f, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

// Who holds the run lock, for the refusal another process shows.
std::string lock_holder(const Options& options) {
    std::string text = "korvana";
    for (const auto& o : OPTION_TABLE)
        if (options.*o.flag) text += std::string(" ") + o.name;
    return text;
}

// A search run lives in the data directory, as the window's do: this works
// there, with the data directory's settings, through the run driver, which
// takes the database's run lock itself.
int continue_run_main(std::int64_t run_id) {
    try {
        app::load_run_environment(app::current_env_locations());
        app::protect_user_data();
        app::ensure_user_data();
        app::setup_logger();
        store::init_db(app::db_path());
    } catch (const std::exception& e) {
        print_to(stderr, fmt::format("Запуск №{} не продолжен: {}\n", run_id, e.what()));
        return EXIT_FAILURE_STATUS;
    }
    store::repair_interrupted_runs(app::db_path());
    run::SearchDriver driver;
    if (!driver.continue_search_background(run_id)) {
        // The driver said why in its refusal event.
        const auto events = app::history();
        print_to(stderr, fmt::format("Запуск №{} не продолжен: {}\n", run_id,
                                     events.empty() ? "уже идёт другой поиск" : events.back().message));
        return EXIT_FAILURE_STATUS;
    }
    const auto end = run::follow_in_console(driver, std::cout, std::cerr, run_id);
    return end.exit_status();
}

// The plan reads the data directory's keywords, settings and history, as the
// window's search page does, and asks neither Telegram nor the AI service.
int plan_main() {
    try {
        app::load_run_environment(app::current_env_locations());
        app::ensure_user_data();
        store::init_db(app::db_path());
        const auto plan = run::plan_run(run::plan_inputs());
        std::string text = "План следующего запуска поиска\n";
        for (const auto& line : run::plan_lines(plan)) text += "  " + line + "\n";
        print_to(stdout, text);
        return 0;
    } catch (const std::exception& e) {
        print_to(stderr, fmt::format("План запуска не составлен: {}\n", e.what()));
        return EXIT_FAILURE_STATUS;
    }
}

}  // namespace

bool Options::any() const {
    if (continue_run) return true;
    for (const auto& o : OPTION_TABLE)
        if (this->*o.flag) return true;
    return false;
}

std::string usage_text() {
    std::size_t width = std::strlen("-h, --help");
    for (const auto& o : OPTION_TABLE) width = std::max(width, option_label(o).size());
    std::string text =
        fmt::format("{}\n\nИспользование: korvana [параметры]\n\nПараметры:\n", KORVANA_DESCRIPTION);
    text += fmt::format("  {:<{}}  {}\n", "-h, --help", width, "Показать эту справку и выйти");
    text += fmt::format("  {:<{}}  {}\n", "--version", width, "Показать версию и выйти");
    for (const auto& o : OPTION_TABLE) text += fmt::format("  {:<{}}  {}\n", option_label(o), width, o.help);
    text += fmt::format("  {:<{}}  {}\n", CONTINUE_RUN_OPTION + std::string(" N"), width,
                        "Продолжить прерванный запуск поиска N из истории окна (папка данных);"
                        " первый Ctrl+C завершит его досрочно, второй остановит");
    text += EXIT_STATUS_HELP;
    return text;
}

std::optional<int> parse_command_line(int argc, const char* const* argv, Options& options, std::FILE* out,
                                      std::FILE* err) {
    const auto usage_error = [&](const std::string& message) {
        print_to(err, fmt::format("korvana: {}\n\n{}", message, usage_text()));
        return EXIT_USAGE;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] ? argv[i] : "";
        if (arg == "-h" || arg == "--help") {
            print_to(out, usage_text());
            return 0;
        }
        if (arg == "--version") {
            print_to(out, fmt::format("korvana {}\n", ZENTRIK_VERSION));
            return 0;
        }
        const auto eq = arg.find('=');
        const std::string_view name = arg.substr(0, eq);
        if (name == CONTINUE_RUN_OPTION) {
            std::string_view value;
            if (eq != std::string_view::npos)
                value = arg.substr(eq + 1);
            else if (i + 1 < argc && argv[i + 1])
                value = argv[++i];
            std::int64_t id = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), id);
            if (value.empty() || ec != std::errc() || end != value.data() + value.size() || id <= 0)
                return usage_error(fmt::format("параметр {} ждёт номер запуска, например {} 12",
                                               CONTINUE_RUN_OPTION, CONTINUE_RUN_OPTION));
            options.continue_run = id;
            continue;
        }
        const auto* spec = std::find_if(std::begin(OPTION_TABLE), std::end(OPTION_TABLE),
                                        [&](const OptionSpec& o) { return name == o.name; });
        if (spec == std::end(OPTION_TABLE)) return usage_error(fmt::format("неизвестный параметр «{}»", arg));
        options.*spec->flag = true;
        if (spec->value) {
            std::string value;
            if (eq != std::string_view::npos)
                value = std::string(arg.substr(eq + 1));
            else if (i + 1 < argc && argv[i + 1])
                value = argv[++i];
            if (value.empty())
                return usage_error(
                    fmt::format("параметру {} нужно значение {}", spec->name, spec->value_name));
            options.*spec->value = std::move(value);
            continue;
        }
        // A flag takes no value: "--dashboard=0" must not quietly mean "--dashboard".
        if (eq != std::string_view::npos)
            return usage_error(fmt::format("параметр {} не принимает значения", spec->name));
    }
    if (options.output && !options.report)
        return usage_error("параметр --output нужен только вместе с --report");
    if (options.people && !people_status_valid(*options.people_status))
        return usage_error(fmt::format("неизвестный статус «{}»: возможны {}", *options.people_status,
                                       people_status_help()));
    return std::nullopt;
}

const std::vector<CommandEntry>& first_stage_commands() {
    static const std::vector<CommandEntry> commands = {
        {&Options::dashboard, dashboard_command},
        {&Options::people, people_command},
        {&Options::people_export, people_command},
        {&Options::report, report_command},
        {&Options::account_health, account_health_command},
        {&Options::analyze_now, analyze_now_command},
        {&Options::cleanup, cleanup_command},
        {&Options::reset_db, reset_db_command},
    };
    return commands;
}

asio::awaitable<int> second_stage(Context& ctx) {
    const auto accounts = telegram::load_accounts_from_env();
    if (accounts.empty()) {
        ZK_LOG_ERROR(
            "Не найдена техническая Telegram-сессия. Заполните .env файл:\n"
            "  ACCOUNT_1_API_ID, ACCOUNT_1_API_HASH, ACCOUNT_1_PHONE\n"
            "  или TELEGRAM_API_ID, TELEGRAM_API_HASH, TELEGRAM_PHONE");
        co_return EXIT_FAILURE_STATUS;
    }
    ZK_LOG_INFO("Найдено технических Telegram-сессий: {}", accounts.size());
    co_return co_await serve_with_reader(ctx, accounts);
}

asio::awaitable<int> dispatch(Context& ctx) {
    for (const auto& c : first_stage_commands())
        if (ctx.options.*c.flag) co_return co_await c.run(ctx);
    co_return co_await second_stage(ctx);
}

int korvana_main(int argc, char** argv) {
    try {
        // A mistyped command line changes nothing: no file is read or created.
        Context ctx;
        if (const auto status = parse_command_line(argc, argv, ctx.options)) return *status;
        // A continued search run follows the run driver's own interrupts.
        if (ctx.options.continue_run) return continue_run_main(*ctx.options.continue_run);
        if (ctx.options.plan) return plan_main();
        if (!ctx.options.any()) ctx.options.run = true;

        // From here on an interrupt is the program's to handle, never the
        // default that kills it with a database half written.
        asio::io_context loop;
        Interrupt interrupt(loop.get_executor());
        ctx.interrupted = &interrupt.requested();

        app::load_env_file(app::project_root() / ".env", false);

        try {
            const auto where = locate_configuration();
            ctx.config = app::load_yaml_file(where.config_file);
            telegram::apply_flood_wait_ceiling(ctx.config);
            ctx.chats = app::load_yaml_file(where.chats_file);
            ctx.db_path = app::config_file_name(ctx.config, "database.path", DEFAULT_DB, where.config_file);
            if (ctx.db_path.empty()) ctx.db_path = DEFAULT_DB;
            if (ctx.db_path.is_relative()) ctx.db_path = where.base_dir / ctx.db_path;
        } catch (const std::exception& e) {
            print_to(stderr, fmt::format("{}\n", e.what()));
            return EXIT_FAILURE_STATUS;
        }

        // The database holds other people's names and words.
        app::protect_user_data({ctx.db_path, fs::path(ctx.db_path.string() + "-wal"),
                                fs::path(ctx.db_path.string() + "-shm"),
                                fs::path(ctx.db_path.string() + "-journal")});
        app::setup_logger();
        const auto errors = std::make_shared<ErrorCounter>();
        base::add_log_sink(errors);
        struct SinkGuard {
            std::shared_ptr<ErrorCounter> sink;
            ~SinkGuard() { base::remove_log_sink(sink); }
        } guard{errors};

        // The dashboard reads and changes nothing: on an existing database it
        // asks for no write lock at all, so it works beside a busy writer
        // (an update of the schema waits for the next command that writes).
        std::error_code exists_ec;
        bool read_only = ctx.options.dashboard && fs::exists(ctx.db_path, exists_ec);
        if (read_only) {
            // A file that is no readable database goes the usual way, which names the fault.
            try {
                auto probe = store::Connection::open(ctx.db_path, store::Connection::Mode::ReadOnly);
                probe.scalar_int("SELECT COUNT(*) FROM sqlite_master");
            } catch (const store::StoreError&) {
                read_only = false;
            }
        }
        if (!read_only) {
            try {
                store::init_db(ctx.db_path);
                store::ensure_lead_view_indexes(ctx.db_path);
            } catch (const store::StoreError&) {
                return EXIT_FAILURE_STATUS;  // init_db has written the reason to the log and the console
            }
        }

        // Everything but the dashboard and the report collects, scores or deletes leads, so
        // it takes the database's run lock for the whole command; with the
        // lock, every run still recorded "running" has lost its process.
        std::optional<store::RunLock> run_lock;
        if (!ctx.options.dashboard && !ctx.options.report && !ctx.options.account_health &&
            !ctx.options.people && !ctx.options.people_export) {
            try {
                run_lock = store::RunLock::try_acquire(ctx.db_path, lock_holder(ctx.options));
                if (!run_lock) {
                    const auto refusal = store::run_lock_refusal(ctx.db_path);
                    ZK_LOG_ERROR("{}", refusal);
                    return EXIT_FAILURE_STATUS;
                }
                store::close_interrupted_runs();
                // Commands that collect or score keep no message text longer than asked.
                store::apply_message_retention(ctx.config);
            } catch (const store::StoreError& e) {
                ZK_LOG_ERROR("{}", e.what());
                return EXIT_FAILURE_STATUS;
            }
        }

        ZK_LOG_INFO("=== Korvana запущен ===");
        int status = EXIT_FAILURE_STATUS;
        std::exception_ptr failure;
        asio::co_spawn(loop, dispatch(ctx),
                       asio::bind_cancellation_slot(interrupt.slot(), [&](std::exception_ptr e, int result) {
                           failure = e;
                           status = result;
                           interrupt.close();
                       }));
        loop.run();
        if (failure) {
            if (!base::is_cancellation(failure)) std::rethrow_exception(failure);
            ZK_LOG_WARN("Команда прервана");
            return EXIT_INTERRUPTED;
        }
        if (status == 0 && errors->errors() > 0) return EXIT_FAILURE_STATUS;
        return status;
    } catch (const std::exception& e) {
        print_to(stderr, fmt::format("{}\n", e.what()));
        return EXIT_FAILURE_STATUS;
    }
}

}  // namespace cli
