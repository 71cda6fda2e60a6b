#include "telegram/session_files.h"

#include "base/log.h"
#include "base/paths.h"

#include <sqlite3.h>

#include <array>
#include <fstream>
#include <system_error>

namespace telegram {
namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 4> SESSION_SUFFIXES = {".session", ".session-journal", ".session-shm",
                                                         ".session-wal"};

// SQLite's URI syntax wants '%', '?' and '#' escaped in the path.
std::string file_uri(const fs::path& file, const char* query) {
    std::string uri = "file:";
    for (char c : base::path_text(fs::absolute(file).generic_u8string())) {
        if (c == '%' || c == '?' || c == '#') {
            static const char* hex = "0123456789ABCDEF";
            uri += '%';
            uri += hex[(static_cast<unsigned char>(c) >> 4) & 0xF];
            uri += hex[static_cast<unsigned char>(c) & 0xF];
        } else {
            uri += c;
        }
    }
    return uri + "?" + query;
}

// The client writes the file in short transactions, and another thread of
// the process may be probing it (the window's poll beside the run): a probe
// that met one of those answered "not signed in" and failed the run. It waits
// this long for the lock, no longer, so a file held open for writing still
// gets its answer soon.
constexpr int PROBE_BUSY_MS = 500;

bool has_signed_in_user(const std::string& uri) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    bool valid = false;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, PROBE_BUSY_MS);
        sqlite3_stmt* stmt = nullptr;
        rc = sqlite3_prepare_v2(db, "SELECT user_id FROM sessions WHERE user_id IS NOT NULL LIMIT 1", -1,
                                &stmt, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(stmt);
            valid = rc == SQLITE_ROW;
        }
        sqlite3_finalize(stmt);
    }
    // A file that could not be read is not a file without a user: say why.
    if (!valid && rc != SQLITE_DONE && rc != SQLITE_OK)
        ZK_LOG_WARN("Не удалось прочитать файл сессии: {}", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close(db);
    return valid;
}

// A writer killed in the middle of a transaction leaves a hot journal that
// only a read-write connection may roll back: a read-only probe fails on it,
// and a signed-in session would read as not signed in until something else
// opened the file. The rollback restores the file as it was before that
// transaction, which is what SQLite would do for the next writer anyway.
void recover_hot_journal(const fs::path& file) {
    std::error_code ec;
    const fs::path journal = base::u8path(base::path_text(file) + "-journal");
    const auto size = fs::file_size(journal, ec);
    if (ec || size == 0) return;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file_uri(file, "mode=rw").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI,
                        nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, PROBE_BUSY_MS);
        sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
}

}  // namespace

std::vector<fs::path> session_roots(const app::EnvLocations& where) {
    std::vector<fs::path> roots;
    for (const auto& dir : {where.data_dir, where.working_dir, where.project_root}) {
        fs::path norm = dir.lexically_normal();
        bool dup = false;
        std::error_code ec;
        for (const auto& r : roots) {
            if (r == norm || fs::equivalent(r, norm, ec)) dup = true;
        }
        if (!dup) roots.push_back(norm);
    }
    return roots;
}

fs::path session_file_path(const std::string& session_name, const app::EnvLocations& where) {
    std::error_code ec;
    for (const auto& root : session_roots(where)) {
        fs::path file = root / (session_name + ".session");
        if (fs::exists(file, ec)) return file;
    }
    return where.data_dir / (session_name + ".session");
}

bool session_file_exists(const std::string& session_name, const app::EnvLocations& where) {
    std::error_code ec;
    return fs::exists(session_file_path(session_name, where), ec);
}

bool probe_session_file(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;

    // Look at the header first: an empty file or one that is not a database
    // is answered without SQLite ever opening it.
    std::array<unsigned char, 100> header{};
    {
        std::ifstream in(file, std::ios::binary);
        in.read(reinterpret_cast<char*>(header.data()), header.size());
        if (in.gcount() != static_cast<std::streamsize>(header.size())) return false;
    }
    static constexpr char MAGIC[] = "SQLite format 3";
    for (std::size_t i = 0; i < sizeof MAGIC; ++i) {
        if (header[i] != static_cast<unsigned char>(MAGIC[i])) return false;
    }
    // NB: a read-only connection to a WAL database creates the -shm and -wal
    // files when they are missing. With no -wal there is nothing beyond the
    // main file to read, so it is opened immutable, which takes no locks and
    // creates nothing.
    bool wal_mode = header[18] == 2 || header[19] == 2;
    if (!wal_mode) recover_hot_journal(file);
    bool wal_present = fs::exists(base::u8path(base::path_text(file) + "-wal"), ec);
    const char* query = (wal_mode && !wal_present) ? "immutable=1" : "mode=ro";
    return has_signed_in_user(file_uri(file, query));
}

bool is_session_valid(const std::string& session_name, const app::EnvLocations& where) {
    return probe_session_file(session_file_path(session_name, where));
}

void _remove_session_files(const std::string& session_name, const app::EnvLocations& where) {
    for (const auto& root : session_roots(where)) {
        for (const char* suffix : SESSION_SUFFIXES) {
            std::error_code ec;
            fs::remove(root / (session_name + suffix), ec);
        }
    }
}

}  // namespace telegram
