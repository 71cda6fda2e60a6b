/*
 * Opens an existing database for writing and creates the index on lead status and score, turning a
 * StoreError from either step into a logged warning and a false result.
 */
#include "store/lead_views_indexes.h"

#include "base/log.h"
#include "store/sql.h"

namespace store {

bool ensure_lead_view_indexes(const std::filesystem::path& file) {
    try {
        auto conn = Connection::open(file, Connection::Mode::ReadWriteExisting);
        try {
            // An index that already has this name is left alone, whatever its columns.
            conn.exec("CREATE INDEX IF NOT EXISTS ix_leads_status_score ON leads (status, score)");
        } catch (const StoreError& e) {
            ZK_LOG_WARN("Не удалось создать индекс статусов лидов: {}", e.what());
            return false;
        }
    } catch (const StoreError& e) {
        ZK_LOG_WARN("{}", e.what());
        return false;
    }
    return true;
}

}  // namespace store
