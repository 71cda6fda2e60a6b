// console_probe OUT_FILE [ARGS...]
//
// Started by the launch test in a console of its own: writes, as UTF-8 lines,
// its arguments, its working folder, the test's variables, whether it has a
// console and that console's code pages after prepare_console, then prints a
// Russian line to that console. Written under a temporary name and renamed,
// so the test never reads half a file.
#include "base/console.h"
#include "base/paths.h"
#include "base/process_env.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include <windows.h>

int main(int argc, char** argv) {
    base::prepare_console();
    base::Utf8Args args(argc, argv);
    if (args.argc() < 2) return 2;
    const std::filesystem::path out = base::u8path(args.argv()[1]);
    std::string text;
    for (int i = 2; i < args.argc(); ++i) text += std::string("arg:") + args.argv()[i] + "\n";
    std::error_code ec;
    text += "cwd:" + base::path_text(std::filesystem::current_path(ec)) + "\n";
    for (const char* name : {"ZK_PROBE_NAME", "ZK_PROBE_PATH"})
        text += std::string(name) + ":" + base::get_process_env(name).value_or("<unset>") + "\n";
    text += std::string("console:") +
            (GetConsoleWindow() != nullptr || base::is_terminal(stdout) ? "own" : "none") + "\n";
    text += "codepages:" + std::to_string(GetConsoleOutputCP()) + "," + std::to_string(GetConsoleCP()) + "\n";
    std::fputs("Вход в Telegram: окно помощника открыто\n", stdout);
    std::fflush(stdout);
    const std::filesystem::path tmp = base::u8path(base::path_text(out) + ".part");
    std::FILE* f = base::open_file(tmp, "wb");
    if (!f) return 3;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return base::replace_file(tmp, out) ? 4 : 0;
}
