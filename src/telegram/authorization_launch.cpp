#include "telegram/authorization_launch.h"

#include "base/log.h"
#include "base/process.h"
#include "telegram/telegram_account.h"

#include <stdexcept>
#include <system_error>

namespace telegram {
namespace fs = std::filesystem;

LaunchResult launch_telegram_authorization(const app::EnvLocations& where) {
    PrimaryCredentials creds = primary_credentials(where);
    if (!creds.ready()) throw std::runtime_error("Сначала сохраните API ID, API Hash и номер телефона");
#ifdef _WIN32
    const std::string helper_file = std::string(AUTH_HELPER_NAME) + ".exe";
#else
    const std::string helper_file = AUTH_HELPER_NAME;
#endif
    // The helper leaves its session in its working directory: the application
    // root, where the helper stands beside the shipped files. An installed
    // program keeps the helper beside itself in a folder the user cannot write
    // to, so there the helper works in the data directory, a session root too.
    std::error_code ec;
    fs::path helper = where.project_root / helper_file;
    fs::path helper_cwd = where.project_root;
    if (!fs::is_regular_file(helper, ec) && !where.program_dir.empty()) {
        helper = where.program_dir / helper_file;
        helper_cwd = where.data_dir;
        fs::create_directories(helper_cwd, ec);
    }
    if (!fs::is_regular_file(helper, ec)) throw std::runtime_error("Файл авторизации не найден");

    std::string error;
    // Not on the command line: every local user can read that in the process
    // list while the helper waits for the code.
    const std::vector<std::pair<std::string, std::string>> secrets{
        {AUTH_ENV_API_ID, creds.api_id}, {AUTH_ENV_API_HASH, creds.api_hash}, {AUTH_ENV_PHONE, creds.phone}};
    if (!base::start_in_new_console(helper, {PRIMARY_SESSION}, helper_cwd, error, secrets)) {
        ZK_LOG_WARN("Не удалось открыть окно авторизации Telegram: {}", error);
        return LaunchResult{false,
                            "Не удалось открыть окно терминала для авторизации Telegram. "
                            "Войдите по QR-коду или по коду из Telegram в настройках."};
    }
    return LaunchResult{true, "Открылось окно авторизации Telegram"};
}

}  // namespace telegram
