// The rows of an export, read once from the database and formatted where
// SQLite hands them over. Internal to store/.
#pragma once

#include "store/lead_views.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace store::detail {

inline constexpr std::size_t EXPORT_COLUMNS = 11;

// One lead as the export writes it: the table's cells in header order, and
// what the JSON record and the hashed names add. Views into the row being
// read or into scratch text; valid while the formatter runs.
struct ExportCells {
    std::array<std::string_view, EXPORT_COLUMNS> cells;
    std::optional<std::int64_t> score;
    std::optional<std::int64_t> run_id;
    std::int64_t person_id = 0;
    bool has_username = false;
};

// Appends one lead's bytes to `out`. Runs on several threads at once.
using CellsFormatter = std::function<void(std::string& out, const ExportCells& cells)>;
// Takes the bytes of the `index`-th lead of the page, in order, on the
// calling thread. They stay valid until `finished` has returned.
using RowSink = std::function<void(std::string_view bytes, std::size_t index)>;

// The leads of list_leads from the start of the order, at most `limit`:
// each row is read and formatted once, on a few connections at once, and
// handed to `sink` in the list's order; then `finished` is called. Returns
// the number of leads that matched.
std::int64_t stream_leads(const std::filesystem::path& db, const LeadFilters& filters, std::int64_t limit,
                          const CellsFormatter& format, const RowSink& sink,
                          const std::function<void()>& finished = {});

// The cells of a lead item; `found` keeps the day it shows.
void item_cells(const LeadItem& it, ExportCells& out);

// What the list reads of a lead's context record: the post and comment ids
// of its link and its forum topic. Answers only for records whose reading
// is certain (flat objects of plain values); false leaves the record to
// SQLite's own JSON functions.
struct ContextFields {
    std::optional<std::int64_t> post_id;
    std::optional<std::int64_t> comment_id;
    // The topic as the channel's title shows it: nothing, or non-empty text.
    std::optional<std::string_view> topic;
};
bool read_context(std::string_view json, ContextFields& out);

}  // namespace store::detail
