// What the console dashboard shows, read in one go from the database file:
// lead counts by qualification state, the best qualified leads and the first
// active chats. Reads only, on its own read-only connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace store {

inline constexpr std::size_t DASHBOARD_TOP_LEADS = 10;
inline constexpr std::size_t DASHBOARD_CHATS = 20;

struct DashboardLead {
    std::optional<std::string> username;
    std::optional<std::int64_t> score;
    std::optional<std::string> niche;
    std::optional<std::string> pain_points;
    std::optional<std::string> created_at;
};

struct DashboardChat {
    std::optional<std::string> title;
    std::optional<std::int64_t> members_count;
    std::optional<std::string> last_parsed_at;
    std::optional<std::string> added_by;
};

struct DashboardData {
    std::int64_t total = 0;
    std::int64_t new_leads = 0;        // status "new": not yet qualified
    std::int64_t queued = 0;           // qualified, reached the minimum score
    std::int64_t skipped = 0;          // qualified, below the minimum score
    std::vector<DashboardLead> top;    // "queued" leads, best score first, then lower id
    std::vector<DashboardChat> chats;  // active chats in stored order
};

// Throws ViewError on a database failure.
DashboardData dashboard_data(const std::filesystem::path& db);

}  // namespace store
