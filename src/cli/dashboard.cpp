#include "cli/dashboard.h"

#include "base/console.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/process_env.h"
#include "base/text.h"
#include "base/time.h"
#include "cli/console_table.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

namespace cli {
namespace {

using fmt::emphasis;
using fmt::fg;
using fmt::terminal_color;

constexpr std::size_t PAIN_MAX = 32;
constexpr std::size_t PAIN_KEEP = 30;
// A title over 38 code points is cut to 35 plus "...", which is 38 again and leaves two spare in
// the 40-cell column when characters are one cell wide.
constexpr std::size_t TITLE_MAX = 38;
constexpr std::size_t TITLE_KEEP = 35;

// Text made up of white space alone counts as absent, so it gets the same placeholder as a null.
bool present(const std::optional<std::string>& v) {
    return v && !base::trim(*v).empty();
}

// "%d.%m.%Y" (and " %H:%M") of a stored local time, read from its text so that
// no time zone conversion can shift the day.
std::optional<std::string> stored_date(const std::optional<std::string>& v, bool with_time) {
    // The parse serves as a format check: once it succeeds, the text has at least 19 characters
    // with digits at the fixed places, so the cuts below are in range. "2024-03-05 14:07:09"
    // becomes "05.03.2024", or "05.03.2024 14:07" with the time.
    if (!v || !base::parse_wall_time(*v)) return std::nullopt;
    const std::string& s = *v;
    std::string out = s.substr(8, 2) + "." + s.substr(5, 2) + "." + s.substr(0, 4);
    if (with_time) out += " " + s.substr(11, 5);
    return out;
}

std::string count_text(std::int64_t n) {
    return fmt::format("{}", n);
}

}  // namespace

std::string pain_point_cell(const std::optional<std::string>& pain_points) {
    if (!pain_points) return "—";
    const auto list = base::read_json_list(*pain_points);
    if (list.items.empty()) return "—";
    std::string first = list.items.front();
    if (base::trim(first).empty()) return "—";
    if (base::length(first) > PAIN_MAX) first = base::cut(first, PAIN_KEEP) + "...";
    return first;
}

std::string chat_title_cell(const std::optional<std::string>& title) {
    if (!present(title)) return "Без названия";
    if (base::length(*title) > TITLE_MAX) return base::cut(*title, TITLE_KEEP) + "...";
    return *title;
}

// Fills three blocks in order: the count panel, the lead table and the chat table. It reads
// nothing but its arguments, so the same data and colour flag give the same text.
std::string render_dashboard(const store::DashboardData& d, bool colour) {
    std::string out = "\n" +
                      styled("=== Korvana Dashboard ===", emphasis::bold | fg(terminal_color::cyan), colour) +
                      "\n\n";

    struct Stat {
        const char* label;
        std::int64_t value;
        fmt::text_style style;
    };
    const Stat rows[] = {
        {"Всего найдено:", d.total, fg(terminal_color::yellow)},
        {"Новых (не проанализированы):", d.new_leads, fg(terminal_color::cyan)},
        {"Проанализировано:", d.queued + d.skipped, fg(terminal_color::green)},
        {"Лиды по новой шкале:", d.queued, fg(terminal_color::yellow)},
        {"Пропущено:", d.skipped, emphasis::faint},
    };
    std::size_t label_w = 0;
    for (const auto& r : rows) label_w = std::max(label_w, display_width(r.label));
    std::vector<Line> lines;
    lines.push_back({{"СТАТИСТИКА ЛИДОВ:", fg(terminal_color::white)}});
    for (const auto& r : rows) {
        std::string label = r.label;
        // Pads by cells, not bytes, because Cyrillic letters take two bytes each. The longest
        // label has 28 cells, so "Пропущено:" with 10 gets 19 blanks, the last one separating it
        // from the number.
        label.append(label_w - display_width(label) + 1, ' ');
        lines.push_back({{label, {}}, {count_text(r.value), r.style}});
    }
    out += render_panel("Статистика", lines, fg(terminal_color::cyan), colour);

    out += "\n" + styled("Топ 10 лидов:", emphasis::bold, colour) + "\n\n";
    const std::vector<Column> lead_cols = {
        {"#", emphasis::faint, 4},
        {"Username", fg(terminal_color::cyan), 20},
        {"Score", fg(terminal_color::yellow), 6},
        {"Ниша", fg(terminal_color::magenta), 14},
        // The cut text is 33 characters (30 and "..."); a column of 32 would
        // wrap every such row onto a second line.
        {"Топ боль", fg(terminal_color::white), PAIN_MAX + 1},
        {"Найден", fg(terminal_color::green), 12},
    };
    std::vector<std::vector<std::string>> lead_rows;
    std::size_t pos = 0;
    for (const auto& l : d.top) {
        // The cells must follow the order of lead_cols, since render_table matches them by
        // position.
        lead_rows.push_back({
            count_text(static_cast<std::int64_t>(++pos)),
            present(l.username) ? "@" + *l.username : "N/A",
            l.score ? count_text(*l.score) : "—",
            present(l.niche) ? *l.niche : "unknown",
            pain_point_cell(l.pain_points),
            stored_date(l.created_at, false).value_or("—"),
        });
    }
    // A placeholder row keeps the table from ending right after its header.
    if (lead_rows.empty()) lead_rows.push_back({"—", "Нет лидов", "—", "—", "—", "—"});
    out += render_table(lead_cols, lead_rows, colour);

    out += "\n" + styled("Активные чаты:", emphasis::bold, colour) + "\n\n";
    const std::vector<Column> chat_cols = {
        {"Название", fg(terminal_color::cyan), 40},
        {"Участников", fg(terminal_color::yellow), 12},
        {"Последний парсинг", fg(terminal_color::green), 18},
        {"Добавлен", emphasis::faint, 8},
    };
    std::vector<std::vector<std::string>> chat_rows;
    for (const auto& c : d.chats) {
        chat_rows.push_back({
            chat_title_cell(c.title),
            c.members_count && *c.members_count != 0 ? count_text(*c.members_count) : "—",
            present(c.last_parsed_at) ? stored_date(c.last_parsed_at, true).value_or(*c.last_parsed_at)
                                      : "Никогда",
            present(c.added_by) ? *c.added_by : "auto",
        });
    }
    if (chat_rows.empty()) chat_rows.push_back({"Нет чатов", "—", "—", "—"});
    out += render_table(chat_cols, chat_rows, colour);
    out += "\n";
    return out;
}

bool colour_terminal(std::FILE* out) {
    if (!base::is_terminal(out)) return false;
    if (!base::get_process_env("NO_COLOR").value_or("").empty()) return false;
    return base::get_process_env("TERM").value_or("") != "dumb";
}

void show_dashboard(const std::filesystem::path& db, std::FILE* out) {
    const std::string text = render_dashboard(store::dashboard_data(db), colour_terminal(out));
    // The length is passed explicitly and the stream flushed, so the whole screen has been handed
    // over before the log call.
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    ZK_LOG_INFO("Дашборд отображён");
}

}  // namespace cli
