#include "cli/people.h"

#include "base/paths.h"
#include "cli/console_table.h"
#include "store/export.h"

#include <fmt/color.h>

#include <fstream>

namespace cli {

using fmt::emphasis;
using fmt::terminal_color;

bool people_status_valid(const std::string& status) {
    return status == "all" || store::is_person_status(status);
}

std::string people_status_help() {
    std::string keys = "all";
    for (const auto& s : store::person_statuses()) keys += std::string(", ") + s.key;
    return keys;
}

std::string render_people(const std::vector<store::PersonRow>& people, bool colour) {
    const std::vector<Column> cols = {
        {"Username", fg(terminal_color::cyan), 22},
        {"Имя", {}, 20},
        {"Статус", fg(terminal_color::yellow), 14},
        {"Оценка", fg(terminal_color::green), 7},
        {"Лидов", emphasis::faint, 6},
        {"Последний раз", emphasis::faint, 17},
        {"Заметка", {}, 30},
    };
    std::vector<std::vector<std::string>> rows;
    for (const auto& p : people)
        rows.push_back({p.username, p.name, p.status_label, p.score ? std::to_string(*p.score) : "—",
                        std::to_string(p.leads), p.last_seen, p.note.empty() ? "—" : p.note});
    if (rows.empty()) rows.push_back({"—", "Никого нет", "—", "—", "—", "—", "—"});
    return render_table(cols, rows, colour) + fmt::format("Людей: {}\n", people.size());
}

std::string render_person_status_counts(
    const std::vector<std::pair<store::PersonStatus, std::int64_t>>& counts, bool colour) {
    std::size_t label_w = 0;
    for (const auto& [s, n] : counts) label_w = std::max(label_w, display_width(s.label) + 1);
    std::vector<Line> lines;
    lines.push_back({{"ЛЮДИ ПО СТАТУСАМ:", fg(terminal_color::white)}});
    for (const auto& [s, n] : counts) {
        std::string label = std::string(s.label) + ":";
        label.append(label_w - display_width(label) + 1, ' ');
        lines.push_back({{label, {}}, {std::to_string(n), fg(terminal_color::yellow)}});
    }
    return render_panel("Люди", lines, fg(terminal_color::cyan), colour) + "\n";
}

std::size_t write_people_csv(const std::filesystem::path& db, const std::string& status,
                             const std::filesystem::path& file) {
    const auto people = store::list_persons(db, status == "all" ? std::string() : status);
    std::string out = "\xEF\xBB\xBFUsername,Имя,Статус,Оценка,Лидов,Последний раз,Заметка\r\n";
    std::size_t written = 0;
    for (const auto& p : people) {
        if (status == "all" && p.status == store::PERSON_DO_NOT_CONTACT) continue;
        out += store::csv_field(p.username) + "," + store::csv_field(p.name) + "," +
               store::csv_field(p.status_label) + "," + (p.score ? std::to_string(*p.score) : "") + "," +
               std::to_string(p.leads) + "," + store::csv_field(p.last_seen) + "," +
               store::csv_field(p.note) + "\r\n";
        ++written;
    }
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    f.close();
    if (!f) throw store::ExportError("Не удалось записать файл " + base::path_text(file));
    return written;
}

}  // namespace cli
