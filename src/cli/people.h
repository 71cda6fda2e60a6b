// korvana's people: the specialist's decisions as a console table, a CSV
// file, and the status counts that follow the dashboard.
#pragma once

#include "store/persons.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace cli {

// "all" or a status key; anything else is refused with the keys in the text.
bool people_status_valid(const std::string& status);
std::string people_status_help();

std::string render_people(const std::vector<store::PersonRow>& people, bool colour);
std::string render_person_status_counts(
    const std::vector<std::pair<store::PersonStatus, std::int64_t>>& counts, bool colour);
// UTF-8 with a byte-order mark, as the lead exports; people not to be written
// to are left out unless `status` asks for them. Returns how many were written.
std::size_t write_people_csv(const std::filesystem::path& db, const std::string& status,
                             const std::filesystem::path& file);

}  // namespace cli
