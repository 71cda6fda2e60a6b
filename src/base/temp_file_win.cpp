#include "base/temp_file.h"

#include "base/file_modes.h"
#include "base/paths.h"

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <windows.h>

namespace base {
namespace {

std::error_code last_error() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

// Failures name the target, with what the system met as on Linux
// (paths.h, path_failure).
[[noreturn]] void fail_on(const std::error_code& ec, const std::filesystem::path& on,
                          const std::filesystem::path& target) {
    throw std::system_error(path_failure(ec, on), path_text(target));
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, const std::string& content, unsigned mode) {
    namespace fs = std::filesystem;
    static std::atomic<unsigned> counter{0};
    const auto dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto fail = [&](const std::string& what) -> std::runtime_error {
        return std::runtime_error("Не удалось записать файл " + path_text(path) + ": " + what);
    };
    std::wstring name = L".";
    name += path.filename().wstring();
    name += L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter.fetch_add(1));
    const fs::path tmp = dir / name;
    // Credentials: the temporary file is owner-only before the first byte.
    if ((mode & 077u) == 0) {
        try {
            make_owner_only(tmp);
        } catch (const std::system_error& e) {
            throw fail(fs_failure_reason(e.code()));
        }
    }
    HANDLE h =
        CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr,
                    (mode & 077u) == 0 ? TRUNCATE_EXISTING : CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const std::string err = fs_failure_reason(last_error(), tmp);
        DeleteFileW(tmp.c_str());
        throw fail(err);
    }
    DWORD written = 0;
    const bool ok = (content.empty() ||
                     WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr)) &&
                    written == content.size() && FlushFileBuffers(h);
    const std::string err = ok ? std::string() : fs_failure_reason(last_error());
    CloseHandle(h);
    if (!ok) {
        DeleteFileW(tmp.c_str());
        throw fail(err);
    }
    if (const std::error_code replaced = replace_file(tmp, path)) {
        DeleteFileW(tmp.c_str());
        throw fail(fs_failure_reason(replaced, path));
    }
}

TempOutput::TempOutput(std::filesystem::path target, std::filesystem::path named)
    : target_(std::move(target)), named_(std::move(named)) {}

TempOutput::~TempOutput() {
    if (created_named_) DeleteFileW(named_.c_str());
}

std::FILE* TempOutput::open_stream() {
    std::FILE* f = open_file(named_, "wb");
    if (!f) fail_on({errno, std::generic_category()}, named_, target_);
    created_named_ = true;
    return f;
}

void TempOutput::commit() {
    if (const std::error_code replaced = replace_file(named_, target_)) fail_on(replaced, target_, target_);
    created_named_ = false;
}

}  // namespace base
