#include "store/run_lock.h"

#include "base/process.h"
#include "base/text.h"
#include "store/sql.h"

#include <fmt/format.h>

#include <system_error>

namespace store {
namespace {

namespace fs = std::filesystem;

fs::path canonical_db(const fs::path& db_path) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(db_path, ec), ec);
    if (p.empty()) p = fs::absolute(db_path, ec);
    return p;
}

}  // namespace

fs::path run_lock_path(const fs::path& db_path) {
    fs::path p = canonical_db(db_path);
    p += ".run.lock";
    return p;
}

std::optional<RunLock> RunLock::try_acquire(const fs::path& db_path, std::string_view holder) {
    const fs::path file = run_lock_path(db_path);
    std::optional<base::FileLock> lock;
    try {
        lock = base::FileLock::try_lock(file);
    } catch (const std::system_error& e) {
        throw StoreError("Не удалось создать файл блокировки " + file.string() + ": " + e.code().message());
    }
    if (!lock) return std::nullopt;
    // The note: the holder's words on the first line, its process id on the second.
    lock->write_note(fmt::format("{}\n{}\n", holder, base::current_process_id()));
    return RunLock(std::move(*lock), file);
}

std::string run_lock_refusal(const fs::path& db_path) {
    const auto note = base::read_lock_note(run_lock_path(db_path));
    const auto eol = note.find('\n');
    const std::string holder = base::trim(note.substr(0, eol));
    std::string pid;
    if (eol != std::string::npos) pid = base::trim(note.substr(eol + 1));
    std::string who;
    if (!holder.empty())
        who = pid.empty() ? " (" + holder + ")" : fmt::format(" ({}, процесс {})", holder, pid);
    return fmt::format(
        "С базой {} уже работает другой запуск{}. Одновременно в одной папке данных может идти только один "
        "поиск: дождитесь его окончания или остановите его.",
        canonical_db(db_path).string(), who);
}

}  // namespace store
