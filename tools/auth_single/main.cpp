// _auth_single API_ID API_HASH PHONE SESSION_NAME
// _auth_single SESSION_NAME   (the rest in KORVANA_AUTH_API_ID, _API_HASH, _PHONE)
//
// Signs a Telegram account in interactively in its own console and leaves
// SESSION_NAME.session in the working directory, where the account settings
// find it. Started by the settings page in a console window of its own.
#include "base/console.h"
#include "telegram/authorization_launch.h"
#include "telegram/console_sign_in.h"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    base::prepare_console();
    base::Utf8Args args(argc, argv);
    const auto creds =
        telegram::helper_credentials(std::vector<std::string>(args.argv() + 1, args.argv() + args.argc()));
    if (!creds) {
        std::cerr
            << "Использование: _auth_single API_ID API_HASH PHONE SESSION_NAME\n"
               "          или: _auth_single SESSION_NAME (API ID, API Hash и номер телефона в переменных "
            << telegram::AUTH_ENV_API_ID << ", " << telegram::AUTH_ENV_API_HASH << ", "
            << telegram::AUTH_ENV_PHONE << ")\n";
        return 2;
    }
    std::error_code ec;
    telegram::SignInTarget target{creds->api_id,
                                  creds->api_hash,
                                  creds->phone,
                                  creds->session,
                                  std::filesystem::current_path(ec),
                                  app::current_env_locations()};
    int rc = telegram::run_console_sign_in(target, std::cin, std::cout,
                                           telegram::terminal_secret_reader(std::cin, std::cout));
    std::cout << "Нажмите Enter, чтобы закрыть окно." << std::flush;
    std::string line;
    std::getline(std::cin, line);
    return rc;
}
