// A small console renderer: rounded-border tables and a titled panel, coloured
// with ANSI styles, or plain text when colour is off (output not a terminal).
//
// Widths count terminal cells (wide East Asian characters and most emoji take
// two, combining marks none). A cell longer than its column wraps onto further
// lines of the row. Control characters in cell text are shown as blanks, so
// text from strangers cannot move the cursor or recolour the console.
#pragma once

#include <fmt/color.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct Segment {
    std::string text;
    fmt::text_style style;
};
using Line = std::vector<Segment>;

struct Column {
    std::string header;
    fmt::text_style style;
    std::size_t width;
};

// Terminal cells taken by the text.
std::size_t display_width(std::string_view text);
// Control characters as blanks, ill-formed UTF-8 as U+FFFD.
std::string printable(std::string_view text);
// Lines of at most `width` cells, broken at blanks where possible.
std::vector<std::string> wrap(std::string_view text, std::size_t width);

// Applies the style when colour is on.
std::string styled(std::string_view text, const fmt::text_style& style, bool colour);

std::string render_table(const std::vector<Column>& columns,
                         const std::vector<std::vector<std::string>>& rows, bool colour);
std::string render_panel(std::string_view title, const std::vector<Line>& lines,
                         const fmt::text_style& border, bool colour);

}  // namespace cli
