#include "app/app_paths.h"

#include "base/env_file.h"
#include "base/file_modes.h"
#include "base/paths.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace app {
namespace fs = std::filesystem;

namespace {

// An empty path means the executable could not be located: GetModuleFileNameW returns 0 on
// failure, and a failed read_symlink gives the same result.
fs::path executable_path() {
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    const auto n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    buf.resize(n);
    return fs::path(buf);
#else
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
#endif
}

std::string env(const char* name) {
    return base::get_process_env(name).value_or("");
}

fs::path home_dir() {
#ifdef _WIN32
    if (auto h = env("USERPROFILE"); !h.empty()) return base::u8path(h);
#else
    if (auto h = env("HOME"); !h.empty()) return base::u8path(h);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
#endif
    throw fs::filesystem_error("не удалось определить домашнюю папку пользователя",
                               std::make_error_code(std::errc::no_such_file_or_directory));
}

}  // namespace

fs::path program_dir() {
    const auto exe = executable_path();
    return exe.empty() ? fs::path() : exe.parent_path();
}

fs::path bundled_root() {
    const auto exe = executable_path();
    const auto dir = exe.empty() ? fs::current_path() : exe.parent_path();
    std::error_code ec;
    if (fs::is_directory(dir / "config", ec)) return dir;
    if (dir.has_parent_path() && fs::is_directory(dir.parent_path() / "config", ec)) return dir.parent_path();
    // A system package puts the programs in bin/ and their own files in share/.
    if (const auto shared = dir.parent_path() / "share" / "zentrik"; fs::is_directory(shared / "config", ec))
        return shared;
    return dir;
}

const fs::path& project_root() {
    static const fs::path root = bundled_root();
    return root;
}

fs::path user_data_dir() {
    if (auto d = env("KORVANA_DATA_DIR"); !d.empty()) return base::u8path(d);
    if (auto a = env("APPDATA"); !a.empty()) return base::u8path(a) / "Korvana";
    return home_dir() / ".korvana";
}

namespace {

// The folder, or a failure that says in Russian which folder and why.
void create_folder(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        throw std::runtime_error("Не удалось создать папку " + base::path_text(dir) + ": " +
                                 base::fs_failure_reason(ec));
}

}  // namespace

bool _copy_if_missing(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    if (fs::exists(destination, ec) || !fs::is_regular_file(source, ec)) return false;
    if (destination.has_parent_path()) create_folder(destination.parent_path());
    if (!fs::copy_file(source, destination, fs::copy_options::skip_existing, ec) || ec) return false;
    fs::last_write_time(destination, fs::last_write_time(source, ec), ec);
    return true;
}

fs::path ensure_user_data() {
    const auto dir = user_data_dir();
    create_folder(dir);
    for (const char* sub : {"logs", "exports", "config"}) create_folder(dir / sub);
    const auto& root = project_root();
    _copy_if_missing(root / "config" / "config.yaml", dir / "config" / "config.yaml");
    _copy_if_missing(root / "config" / "chats.yaml", dir / "config" / "chats.yaml");
    return dir;
}

void protect_user_data(const std::vector<fs::path>& extra) {
    base::restrict_new_files();
    std::vector<fs::path> targets = extra;
    targets.push_back(user_data_dir());
    for (const auto& t : targets) {
        for (const auto& failed : base::narrow_to_owner(t))
            std::fprintf(stderr, "Не удалось закрыть доступ другим пользователям к %s\n",
                         base::path_text(failed).c_str());
    }
}

fs::path db_path() {
    return ensure_user_data() / "korvana.db";
}
fs::path config_path() {
    return ensure_user_data() / "config" / "config.yaml";
}
fs::path chats_path() {
    return ensure_user_data() / "config" / "chats.yaml";
}

fs::path exports_dir() {
    auto d = ensure_user_data() / "exports";
    create_folder(d);
    return d;
}

}  // namespace app
