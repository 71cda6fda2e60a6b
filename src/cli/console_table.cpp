#include "cli/console_table.h"

#include "base/text.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <algorithm>

namespace cli {
namespace {

// utf8proc can report zero or less for code points that take no cell; these count as 0, which
// keeps the unsigned sums from wrapping round.
std::size_t cp_width(char32_t cp) {
    const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
    return w > 0 ? static_cast<std::size_t>(w) : 0;
}

// Tab and line feed would break a cell's line; the rest could drive the terminal.
bool is_control(char32_t cp) {
    return cp == U'\t' || cp == U'\n' || base::is_unsafe_control(cp);
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    // n counts copies, not bytes: "─" is three bytes in UTF-8, so ten copies need thirty.
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// text_width is the width of the text before styling, because the escape codes in styled_text add
// bytes but take no cells. Text already at or over width is returned unpadded, never cut.
std::string pad_to(std::string_view styled_text, std::size_t text_width, std::size_t width) {
    std::string out(styled_text);
    if (text_width < width) out.append(width - text_width, ' ');
    return out;
}

// Splits a word that alone is wider than the line into pieces of `width` cells.
void split_long(std::u32string_view word, std::size_t width, std::vector<std::string>& out) {
    std::u32string piece;
    std::size_t w = 0;
    for (const char32_t cp : word) {
        const std::size_t cw = cp_width(cp);
        // The check for an empty piece lets a code point wider than the whole line stand alone:
        // with width 1, a two-cell character becomes its own piece and no empty piece is pushed
        // before it.
        if (w + cw > width && !piece.empty()) {
            out.push_back(base::to_utf8(piece));
            piece.clear();
            w = 0;
        }
        piece.push_back(cp);
        w += cw;
    }
    if (!piece.empty()) out.push_back(base::to_utf8(piece));
}

std::string border_line(const std::vector<Column>& cols, std::string_view left, std::string_view mid,
                        std::string_view right) {
    std::string out(left);
    for (std::size_t i = 0; i < cols.size(); ++i) {
        if (i) out += mid;
        // The extra 2 matches the blank that render_table puts on either side of a cell; change
        // both together or the borders stop lining up.
        out += repeat("─", cols[i].width + 2);
    }
    out += right;
    return out;
}

}  // namespace

std::size_t display_width(std::string_view text) {
    std::size_t w = 0;
    for (const char32_t cp : base::to_u32(text)) w += cp_width(cp);
    return w;
}

std::string printable(std::string_view text) {
    std::u32string u = base::to_u32(text);
    // Replaces one code point with one blank, so a line feed or tab in a cell becomes a place
    // where wrap() may break.
    for (auto& cp : u)
        if (is_control(cp)) cp = U' ';
    return base::to_utf8(u);
}

// Fills lines greedily, word by word. With width 5, "ab cdefghij k" gives "ab", "cdefg" and "hij
// k". Runs of blanks shrink to one, and blanks at the start or end are dropped.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    // A width of 0 would fit no visible character, so it is treated as 1.
    if (width == 0) width = 1;
    const std::u32string u = base::to_u32(text);
    std::u32string line;
    std::size_t line_w = 0;
    std::size_t i = 0;
    while (i < u.size()) {
        std::size_t j = i;
        while (j < u.size() && u[j] != U' ') ++j;
        const std::u32string_view word(u.data() + i, j - i);
        std::size_t word_w = 0;
        for (const char32_t cp : word) word_w += cp_width(cp);
        // The 1 is the blank joining the word to the line; a word that starts a line needs none.
        const std::size_t need = line.empty() ? word_w : line_w + 1 + word_w;
        if (need <= width) {
            if (!line.empty()) line.push_back(U' ');
            line += word;
            line_w = need;
        } else {
            if (!line.empty()) lines.push_back(base::to_utf8(line));
            line.clear();
            line_w = 0;
            if (word_w <= width) {
                line = word;
                line_w = word_w;
            } else {
                std::vector<std::string> pieces;
                split_long(word, width, pieces);
                // The last piece is held back as the open line, so following words can still join
                // it. pieces cannot be empty here, since the word is wider than a width of at
                // least 1.
                for (std::size_t k = 0; k + 1 < pieces.size(); ++k) lines.push_back(pieces[k]);
                line = base::to_u32(pieces.back());
                line_w = display_width(pieces.back());
            }
        }
        i = j;
        while (i < u.size() && u[i] == U' ') ++i;
    }
    // Empty or all-blank text still gives one empty line, so callers get at least one element.
    if (!line.empty() || lines.empty()) lines.push_back(base::to_utf8(line));
    return lines;
}

std::string styled(std::string_view text, const fmt::text_style& style, bool colour) {
    // Empty text gets no escape codes even with colour on, so blank cells stay plain.
    if (!colour || text.empty()) return std::string(text);
    // The text is passed as an argument, not as the format string, so braces in it are printed as
    // they are.
    return fmt::format(style, "{}", text);
}

std::string render_table(const std::vector<Column>& columns,
                         const std::vector<std::vector<std::string>>& rows, bool colour) {
    std::string out = border_line(columns, "╭", "┬", "╮") + "\n";
    auto emit_row = [&](const std::vector<std::string>& cells, bool header) {
        std::vector<std::vector<std::string>> wrapped(columns.size());
        std::size_t height = 1;
        for (std::size_t c = 0; c < columns.size(); ++c) {
            // A row shorter than the column list is filled up with empty cells; cells past the
            // last column are ignored.
            const std::string cell = c < cells.size() ? printable(cells[c]) : std::string();
            wrapped[c] = wrap(cell, columns[c].width);
            height = std::max(height, wrapped[c].size());
        }
        for (std::size_t l = 0; l < height; ++l) {
            out += "│";
            for (std::size_t c = 0; c < columns.size(); ++c) {
                const std::string text = l < wrapped[c].size() ? wrapped[c][l] : std::string();
                // Each wrapped line is styled separately, so the style ends before the padding and
                // the border and starts again on the next line.
                const auto style = header ? fmt::emphasis::bold : columns[c].style;
                out +=
                    " " + pad_to(styled(text, style, colour), display_width(text), columns[c].width) + " │";
            }
            out += "\n";
        }
    };
    std::vector<std::string> headers;
    for (const auto& c : columns) headers.push_back(c.header);
    emit_row(headers, true);
    out += border_line(columns, "├", "┼", "┤") + "\n";
    for (const auto& r : rows) emit_row(r, false);
    out += border_line(columns, "╰", "┴", "╯") + "\n";
    return out;
}

std::string render_panel(std::string_view title, const std::vector<Line>& lines,
                         const fmt::text_style& border, bool colour) {
    const std::string title_text = " " + printable(title) + " ";
    std::size_t inner = 0;
    for (const auto& line : lines) {
        std::size_t w = 0;
        for (const auto& seg : line) w += display_width(printable(seg.text));
        inner = std::max(inner, w);
    }
    // The title needs at least one "─" on either side, so the panel widens for a long title. This
    // also keeps the subtractions below from going under zero.
    inner = std::max(inner, display_width(title_text) + 2);
    const std::size_t span = inner + 2;
    // An odd cell left over goes to the right: a 12-cell title in a span of 17 gets 2 on the left
    // and 3 on the right.
    const std::size_t left = (span - display_width(title_text)) / 2;
    const std::size_t right = span - display_width(title_text) - left;
    std::string out = styled("╭" + repeat("─", left), border, colour) + styled(title_text, border, colour) +
                      styled(repeat("─", right) + "╮", border, colour) + "\n";
    for (const auto& line : lines) {
        std::string body;
        std::size_t w = 0;
        for (const auto& seg : line) {
            const std::string text = printable(seg.text);
            body += styled(text, seg.style, colour);
            w += display_width(text);
        }
        // Panel lines are not wrapped; inner is already the width of the widest one, and shorter
        // ones are padded to it.
        out += styled("│", border, colour) + " " + pad_to(body, w, inner) + " " +
               styled("│", border, colour) + "\n";
    }
    out += styled("╰" + repeat("─", span) + "╯", border, colour) + "\n";
    return out;
}

}  // namespace cli
