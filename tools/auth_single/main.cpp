// _auth_single API_ID API_HASH PHONE SESSION_NAME
//
// Signs a Telegram account in interactively in its own console and leaves
// SESSION_NAME.session in the working directory, where the account settings
// find it. Started by the settings page in a console window of its own.
#include "telegram/console_sign_in.h"

#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "Использование: _auth_single API_ID API_HASH PHONE SESSION_NAME\n";
        return 2;
    }
    std::error_code ec;
    telegram::SignInTarget target{
        argv[1], argv[2], argv[3], argv[4], std::filesystem::current_path(ec), app::current_env_locations()};
    int rc = telegram::run_console_sign_in(target, std::cin, std::cout,
                                           telegram::terminal_secret_reader(std::cin, std::cout));
    std::cout << "Нажмите Enter, чтобы закрыть окно." << std::flush;
    std::string line;
    std::getline(std::cin, line);
    return rc;
}
