// Indexes that keep the dashboard's reads fast on big databases: its counts by
// lead status and its best qualified leads would otherwise read every lead.
// init_db creates them too; this is for a database opened without it.
#pragma once

#include <filesystem>

namespace store {

// Creates the missing indexes (once: later calls find them). Never throws: a
// database that cannot take them (read-only file, locked past the busy
// timeout) stays as it is, the reads are only slower; answers whether they exist.
bool ensure_lead_view_indexes(const std::filesystem::path& db);

}  // namespace store
