// Paths and the UTF-8 text the rest of the system keeps. std::filesystem
// converts narrow strings through the ANSI code page on Windows, which turns a
// user folder like "C:\Users\Анна" into question marks; every conversion
// between a path and text therefore goes through these.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace base {

// A path from UTF-8 text.
std::filesystem::path u8path(std::string_view utf8);
// A path as UTF-8 text (for messages, SQLite, Qt, JSON).
std::string path_text(const std::filesystem::path& p);

// std::fopen on a path that may hold any character (_wfopen on Windows).
std::FILE* open_file(const std::filesystem::path& p, const char* mode);

// Puts `from` in the place of `to` in one step, replacing an existing file.
// Answers the failure, or an empty code.
std::error_code replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Why a file-system call failed, in Russian ("диск доступен только для
// чтения", "нет места на диске"); the system's own text for the rare rest.
std::string fs_failure_reason(const std::error_code& ec);
// The same for an errno value (0 reads as an I/O error).
std::string fs_failure_reason(int errno_value);

// What a failed call on `target` (a file opened, created or replaced) really
// met. Windows says "path not found" where a file stands in place of one of
// the path's folders, and "access denied" where a folder stands in place of
// the file; the path, looked at, tells these apart, so they read as on Linux
// (not a directory, is a directory). Every other failure passes unchanged.
std::error_code path_failure(const std::error_code& ec, const std::filesystem::path& target);
// fs_failure_reason of path_failure.
std::string fs_failure_reason(const std::error_code& ec, const std::filesystem::path& target);
std::string fs_failure_reason(int errno_value, const std::filesystem::path& target);

#ifdef _WIN32
std::wstring to_wide(std::string_view utf8);
std::string from_wide(std::wstring_view wide);
#endif

}  // namespace base
