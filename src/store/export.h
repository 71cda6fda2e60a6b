// Writes the leads a results view shows into XLSX, CSV or JSON, with the same
// filters, order and display labels as the view.
//
// The file appears under its name only when it is complete: it is written to a
// temporary file in the same folder and renamed over the target. Lead texts
// come from strangers, so no cell can run as a spreadsheet formula: XLSX cells
// are strings, and CSV fields that a spreadsheet would read as a formula get a
// leading apostrophe.
#pragma once

#include "base/json_fwd.h"
#include "store/lead_views.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// The file could not be written; the message carries the system's error text.
class ExportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The page size of the export: what the results view shows, without paging.
inline constexpr std::int64_t EXPORT_LIMIT = 100000;

struct ExportResult {
    std::filesystem::path path;
    std::int64_t count = 0;  // leads that matched the filters
    std::string format;

    base::Json to_json() const;
};

// "csv", "json" or "xlsx" from any spelling; anything else is "csv".
std::string export_format(std::string_view file_format);

// korvana_export_YYYYMMDD_HHMMSS.{format} in `folder`, local time.
std::filesystem::path default_export_path(const std::filesystem::path& folder, std::string_view format,
                                          std::chrono::system_clock::time_point now);

struct ExportOptions {
    // People marked "do not contact" are left out unless asked for.
    bool include_do_not_contact = false;
    // Names and usernames replaced by a hash keyed anew for each export: one
    // person reads the same throughout one file and cannot be matched across files.
    bool hash_names = false;
};

// Lists the leads of `db` with `filters` and writes them. Without an output
// path the file goes to `exports_folder` under its default name. Throws
// ExportError when the folder or file cannot be written, ViewError on a
// database failure.
ExportResult export_leads(const std::filesystem::path& db, const std::filesystem::path& exports_folder,
                          const LeadFilters& filters = {}, std::string_view file_format = "csv",
                          const std::optional<std::filesystem::path>& output_path = std::nullopt,
                          const ExportOptions& options = {});

// The writers, for a list of lead items already in display order.
void write_leads_csv(const std::filesystem::path& path, const std::vector<LeadItem>& items);
void write_leads_json(const std::filesystem::path& path, const std::vector<LeadItem>& items);
void write_leads_xlsx(const std::filesystem::path& path, const std::vector<LeadItem>& items);

// Any other table as a one-sheet workbook named `sheet`, its cells strings as
// in the leads' workbook; the first row, and a row after an empty one, in the
// header's style. Throws ExportError when the file cannot be written.
void write_table_xlsx(const std::filesystem::path& path, std::string_view sheet,
                      const std::vector<std::vector<std::string>>& rows);

// One CSV field: neutralised against formulas, then quoted only when needed.
std::string csv_field(std::string_view value);

}  // namespace store
