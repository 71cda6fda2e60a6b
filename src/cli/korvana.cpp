#include "cli/korvana.h"

#include "app/app_paths.h"
#include "app/config_files.h"
#include "app/environment.h"
#include "app/logger.h"
#include "base/log.h"
#include "cli/dashboard.h"
#include "scoring/analyzer.h"
#include "store/db.h"
#include "store/lead_views_indexes.h"
#include "store/records.h"
#include "telegram/telegram_account.h"

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <asio/async_result.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <thread>

namespace cli {
namespace {

namespace fs = std::filesystem;

const fs::path CONFIG_FILE = fs::path("config") / "config.yaml";
const fs::path CHATS_FILE = fs::path("config") / "chats.yaml";
constexpr const char* DEFAULT_DB = "korvana.db";

asio::awaitable<int> dashboard_command(Context& ctx) {
    show_dashboard(ctx.db_path, ctx.out);
    co_return 0;
}

// Runs blocking work on a thread of its own while the loop waits, and passes
// its failure on to the awaiting coroutine. `work` is taken by reference and
// must be awaited directly. NB: with GCC 12 a lambda temporary passed by value
// here was destroyed twice; keep the callable in the caller's frame.
asio::awaitable<void> on_worker_thread(const std::function<void()>& work) {
    const auto executor = co_await asio::this_coro::executor;
    std::exception_ptr failure;
    std::thread worker;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&](auto handler) {
            worker = std::thread([&, executor, h = std::move(handler)]() mutable {
                try {
                    work();
                } catch (...) {
                    failure = std::current_exception();
                }
                asio::post(executor, std::move(h));
            });
        },
        asio::use_awaitable);
    worker.join();
    if (failure) std::rethrow_exception(failure);
}

// One qualification pass over the new leads of every run, without a run.
asio::awaitable<int> analyze_now_command(Context& ctx) {
    const std::function<void()> work = [&ctx] { scoring::run_analysis(ctx.config); };
    co_await on_worker_thread(work);
    co_return 0;
}

asio::awaitable<int> cleanup_command(Context&) {
    const auto deleted = store::delete_leads_without_username();
    ZK_LOG_INFO("Очистка завершена: удалено {} лидов без username", deleted);
    co_return 0;
}

asio::awaitable<int> reset_db_command(Context&) {
    const auto counts = store::reset_leads(true);
    ZK_LOG_INFO("База сброшена: {} лидов удалено. Чаты сохранены, таймер парсинга сброшен.", counts.leads);
    co_return 0;
}

// The reader session and every command that reads Telegram through it
// (--run, --discover-chats, --parse-now, --parse-admins, and --analyze-now,
// --dashboard, --cleanup, --reset-db beside --run) are not part of this build.
asio::awaitable<int> serve_with_reader(Context&, const std::vector<telegram::Account>&) {
    ZK_LOG_ERROR(
        "Работа с Telegram (сессия чтения, обнаружение чатов, парсинг, планировщик) недоступна в этой "
        "сборке");
    co_return EXIT_NOT_AVAILABLE;
}

struct OptionSpec {
    const char* name;
    bool Options::*flag;
    const char* help;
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
};

void print_to(std::FILE* f, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
}

}  // namespace

bool Options::any() const {
    for (const auto& o : OPTION_TABLE)
        if (this->*o.flag) return true;
    return false;
}

std::optional<int> parse_command_line(int argc, const char* const* argv, Options& options, std::FILE* out,
                                      std::FILE* err) {
    CLI::App app{KORVANA_DESCRIPTION, "korvana"};
    for (const auto& o : OPTION_TABLE) app.add_flag(o.name, options.*o.flag, o.help);
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        print_to(out, app.help());
        return 0;
    } catch (const CLI::ParseError& e) {
        print_to(err, fmt::format("{}\n{}", e.what(), app.help()));
        return e.get_exit_code() ? e.get_exit_code() : EXIT_FAILURE_STATUS;
    }
    return std::nullopt;
}

const std::vector<CommandEntry>& first_stage_commands() {
    static const std::vector<CommandEntry> commands = {
        {&Options::dashboard, dashboard_command},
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
        co_return 0;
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
        app::load_env_file(app::project_root() / ".env", false);

        Context ctx;
        try {
            ctx.config = app::read_yaml_file(CONFIG_FILE);
            ctx.chats = app::read_yaml_file(CHATS_FILE);
        } catch (const std::exception& e) {
            print_to(stderr, fmt::format("{}\n", e.what()));
            return EXIT_FAILURE_STATUS;
        }

        app::setup_logger();

        ctx.db_path = app::config_string(ctx.config, "database.path", DEFAULT_DB);
        if (ctx.db_path.empty()) ctx.db_path = DEFAULT_DB;
        store::init_db(ctx.db_path);
        store::ensure_lead_view_indexes(ctx.db_path);

        if (const auto status = parse_command_line(argc, argv, ctx.options)) return *status;
        if (!ctx.options.any()) ctx.options.run = true;

        ZK_LOG_INFO("=== Korvana запущен ===");
        asio::io_context loop;
        int status = EXIT_FAILURE_STATUS;
        std::exception_ptr failure;
        asio::co_spawn(loop, dispatch(ctx), [&](std::exception_ptr e, int result) {
            failure = e;
            status = result;
        });
        loop.run();
        if (failure) std::rethrow_exception(failure);
        return status;
    } catch (const std::exception& e) {
        print_to(stderr, fmt::format("{}\n", e.what()));
        return EXIT_FAILURE_STATUS;
    }
}

}  // namespace cli
