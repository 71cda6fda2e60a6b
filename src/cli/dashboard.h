// The console statistics screen of `korvana --dashboard`: lead counts by
// qualification state, the ten best qualified leads and the first active chats.
// Reads the database only.
#pragma once

#include "store/lead_views_dashboard.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace cli {

// The whole screen as text; ANSI colours only when `colour` is set.
std::string render_dashboard(const store::DashboardData& data, bool colour);

// Prints the screen of the database at `db` to `out` (coloured when `out` is a
// terminal) and logs "Дашборд отображён". Throws store::ViewError when the
// database cannot be read.
void show_dashboard(const std::filesystem::path& db, std::FILE* out = stdout);

// True when the stream is a terminal that takes colours (NO_COLOR unset, TERM not "dumb").
bool colour_terminal(std::FILE* out);

// Cell texts, exposed for their tests.
std::string pain_point_cell(const std::optional<std::string>& pain_points);
std::string chat_title_cell(const std::optional<std::string>& title);

}  // namespace cli
