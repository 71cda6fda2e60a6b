#include "store/lead_views_indexes.h"

#include "base/log.h"
#include "store/lead_views_reader.h"

#include <sqlite3.h>

namespace store {

bool ensure_lead_view_indexes(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    const int rc =
        sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    bool ok = rc == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(db, views::READ_BUSY_TIMEOUT_MS);
        char* err = nullptr;
        ok = sqlite3_exec(db, "CREATE INDEX IF NOT EXISTS ix_leads_status_score ON leads (status, score)",
                          nullptr, nullptr, &err) == SQLITE_OK;
        if (!ok) ZK_LOG_WARN("Не удалось создать индекс статусов лидов: {}", err ? err : "?");
        sqlite3_free(err);
    } else {
        ZK_LOG_WARN("Не удалось открыть базу данных {}: {}", file.string(), sqlite3_errstr(rc));
    }
    sqlite3_close(db);
    return ok;
}

}  // namespace store
