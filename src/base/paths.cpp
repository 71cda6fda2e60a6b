#include "base/paths.h"

#include <cerrno>

namespace base {

std::filesystem::path u8path(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string path_text(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

}  // namespace base

namespace base {

std::string fs_failure_reason(const std::error_code& ec) {
    const auto is = [&ec](std::errc e) { return ec == std::make_error_condition(e); };
    if (is(std::errc::read_only_file_system)) return "диск доступен только для чтения";
    if (is(std::errc::permission_denied) || is(std::errc::operation_not_permitted))
        return "нет прав на запись";
    if (is(std::errc::no_space_on_device)) return "нет места на диске";
    if (is(std::errc::not_a_directory) || is(std::errc::file_exists))
        return "на этом месте лежит файл, а не папка";
    if (is(std::errc::is_a_directory)) return "на этом месте папка, а не файл";
    if (is(std::errc::no_such_file_or_directory)) return "такой папки нет";
    if (is(std::errc::filename_too_long)) return "слишком длинный путь";
    if (is(std::errc::too_many_files_open)) return "открыто слишком много файлов";
    if (is(std::errc::io_error)) return "ошибка чтения или записи диска";
    return "ошибка файловой системы: " + ec.message();
}

std::string fs_failure_reason(int errno_value) {
    return fs_failure_reason(std::error_code(errno_value ? errno_value : EIO, std::generic_category()));
}

std::error_code path_failure(const std::error_code& ec, const std::filesystem::path& target) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    if (ec == std::errc::no_such_file_or_directory) {
        // The nearest part of the path that exists: a file there means the
        // folders below it cannot be.
        for (fs::path p = target.parent_path(); !p.empty(); p = p.parent_path()) {
            const auto st = fs::status(p, ignored);
            if (fs::exists(st)) {
                if (!fs::is_directory(st)) return std::make_error_code(std::errc::not_a_directory);
                break;
            }
            if (p == p.parent_path()) break;
        }
    } else if (ec == std::errc::permission_denied && fs::is_directory(target, ignored)) {
        return std::make_error_code(std::errc::is_a_directory);
    }
    return ec;
}

std::string fs_failure_reason(const std::error_code& ec, const std::filesystem::path& target) {
    return fs_failure_reason(path_failure(ec, target));
}

std::string fs_failure_reason(int errno_value, const std::filesystem::path& target) {
    return fs_failure_reason(
        path_failure(std::error_code(errno_value ? errno_value : EIO, std::generic_category()), target));
}

}  // namespace base
