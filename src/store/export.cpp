#include "store/export.h"

#include "base/text.h"

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace store {
namespace {

namespace fs = std::filesystem;

constexpr const char* HEADERS[] = {"Контакт", "Username", "Состояние", "Качество",
                                   "Причина", "Сообщение", "Источник", "Найден"};
constexpr double COLUMN_WIDTHS[] = {24, 22, 22, 18, 34, 52, 22, 16};
constexpr lxw_color_t HEADER_FILL = 0x20201F;
// A cell holds at most this many characters; longer text would make the
// writer drop the cell.
constexpr std::size_t XLSX_CELL_MAX = 32767;

std::array<const std::string*, 8> row_of(const LeadItem& it) {
    return {&it.name, &it.username, &it.stateLabel, &it.qualityLabel,
            &it.reason, &it.message, &it.sourceLabel, &it.foundAt};
}

std::string system_error_text(const std::error_code& ec) { return ec.message(); }

[[noreturn]] void fail_write(const fs::path& target, const std::string& why) {
    throw ExportError(fmt::format("Не удалось записать файл {}: {}", target.string(), why));
}

// A sibling of the target that no other export in this process picks at the
// same time; the process id keeps two processes apart.
fs::path temp_path_for(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    const long pid = 0;
#else
    const long pid = static_cast<long>(::getpid());
#endif
    return target.parent_path() / fmt::format(".{}.{}-{}.tmp", target.filename().string(), pid, counter++);
}

void ensure_folder(const fs::path& target) {
    const fs::path folder = target.parent_path();
    if (folder.empty()) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) fail_write(target, system_error_text(ec));
    if (!fs::is_directory(folder, ec)) fail_write(target, std::make_error_code(std::errc::not_a_directory).message());
}

// Writes through `write_temp` into a temporary sibling, then renames it over
// the target. Nothing is left under either name when any step fails.
template <class WriteTemp>
void write_atomically(const fs::path& target, WriteTemp&& write_temp) {
    ensure_folder(target);
    std::error_code ec;
    if (fs::is_directory(target, ec)) fail_write(target, std::make_error_code(std::errc::is_a_directory).message());
    const fs::path temp = temp_path_for(target);
    try {
        write_temp(temp);
        fs::rename(temp, target, ec);
        if (ec) fail_write(target, system_error_text(ec));
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

void write_bytes(const fs::path& temp, const fs::path& target, const std::string& bytes) {
    std::FILE* f = std::fopen(temp.string().c_str(), "wb");
    if (!f) fail_write(target, std::generic_category().message(errno));
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    const int write_errno = errno;
    if (std::fclose(f) != 0 || !ok) fail_write(target, std::generic_category().message(ok ? errno : write_errno));
}

bool starts_formula(std::string_view v) {
    if (v.empty()) return false;
    switch (v.front()) {
        case '=':
        case '+':
        case '-':
        case '@':
        case '\t':
        case '\r':
            return true;
        default:
            return false;
    }
}

base::Json json_record(const LeadItem& it) {
    base::Json j = base::Json::object();
    j["name"] = it.name;
    j["username"] = it.username;
    j["state"] = it.stateLabel;
    j["quality"] = it.qualityLabel;
    j["score"] = it.score ? base::Json(*it.score) : base::Json(nullptr);
    j["reason"] = it.reason;
    j["message"] = it.message;
    j["source"] = it.sourceLabel;
    j["found_at"] = it.foundAt;
    j["run_id"] = it.runId ? base::Json(*it.runId) : base::Json(nullptr);
    return j;
}

}  // namespace

base::Json ExportResult::to_json() const {
    return base::Json{{"path", path.string()}, {"count", count}, {"format", format}};
}

std::string export_format(std::string_view file_format) {
    const std::string f = base::to_lower(file_format);
    if (f == "csv" || f == "json" || f == "xlsx") return f;
    return "csv";
}

fs::path default_export_path(const fs::path& folder, std::string_view format,
                             std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return folder / fmt::format("korvana_export_{:04}{:02}{:02}_{:02}{:02}{:02}.{}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, format);
}

std::string csv_field(std::string_view value) {
    std::string out;
    const bool quote = value.find_first_of(",\"\r\n") != std::string_view::npos;
    out.reserve(value.size() + 4);
    if (quote) out.push_back('"');
    if (starts_formula(value)) out.push_back('\'');
    if (!quote) return out.append(value);
    std::size_t from = 0;
    for (std::size_t q = value.find('"'); q != std::string_view::npos; q = value.find('"', q + 1)) {
        out.append(value.substr(from, q + 1 - from));
        out.push_back('"');
        from = q + 1;
    }
    out.append(value.substr(from));
    out.push_back('"');
    return out;
}

void write_leads_csv(const fs::path& path, const std::vector<LeadItem>& items) {
    std::string out = "\xEF\xBB\xBF";
    out.reserve(items.size() * 256 + 128);
    auto row = [&out](const auto& fields) {
        bool first = true;
        for (const auto& f : fields) {
            if (!first) out.push_back(',');
            first = false;
            out += csv_field(f);
        }
        out += "\r\n";
    };
    row(HEADERS);
    std::array<std::string_view, 8> fields;
    for (const auto& it : items) {
        const auto r = row_of(it);
        for (std::size_t i = 0; i < r.size(); ++i) fields[i] = *r[i];
        row(fields);
    }
    write_atomically(path, [&](const fs::path& temp) { write_bytes(temp, path, out); });
}

void write_leads_json(const fs::path& path, const std::vector<LeadItem>& items) {
    base::Json arr = base::Json::array();
    for (const auto& it : items) arr.push_back(json_record(it));
    const std::string out = base::dump_json_pretty(arr);
    write_atomically(path, [&](const fs::path& temp) { write_bytes(temp, path, out); });
}

void write_leads_xlsx(const fs::path& path, const std::vector<LeadItem>& items) {
    write_atomically(path, [&](const fs::path& temp) {
        lxw_workbook_options options{};
        // Rows go out in order, so the writer can stream them instead of holding
        // a shared-string table of every cell.
        options.constant_memory = LXW_TRUE;
        const std::string temp_dir = temp.parent_path().string();
        options.tmpdir = const_cast<char*>(temp_dir.c_str());
        lxw_workbook* wb = workbook_new_opt(temp.string().c_str(), &options);
        if (!wb) fail_write(path, std::generic_category().message(errno ? errno : ENOMEM));
        lxw_worksheet* ws = workbook_add_worksheet(wb, "Лиды");
        lxw_format* header = workbook_add_format(wb);
        format_set_bold(header);
        format_set_font_color(header, LXW_COLOR_WHITE);
        format_set_pattern(header, LXW_PATTERN_SOLID);
        format_set_bg_color(header, HEADER_FILL);
        for (lxw_col_t c = 0; c < 8; ++c) worksheet_set_column(ws, c, c, COLUMN_WIDTHS[c], nullptr);
        worksheet_freeze_panes(ws, 1, 0);

        lxw_error err = LXW_NO_ERROR;
        auto put = [&](lxw_row_t r, lxw_col_t c, const std::string& text, lxw_format* fmt) {
            // The writer needs well-formed UTF-8 for its XML; peers' text may not be.
            std::string s = base::valid_utf8(text);
            if (base::length(s) > XLSX_CELL_MAX) s = base::cut(s, XLSX_CELL_MAX);
            const lxw_error e = worksheet_write_string(ws, r, c, s.c_str(), fmt);
            if (e != LXW_NO_ERROR && err == LXW_NO_ERROR) err = e;
        };
        for (lxw_col_t c = 0; c < 8; ++c) put(0, c, HEADERS[c], header);
        lxw_row_t r = 1;
        for (const auto& it : items) {
            const auto fields = row_of(it);
            for (lxw_col_t c = 0; c < 8; ++c) put(r, c, *fields[c], nullptr);
            ++r;
        }
        const lxw_error closed = workbook_close(wb);
        if (err != LXW_NO_ERROR) fail_write(path, lxw_strerror(err));
        if (closed != LXW_NO_ERROR) {
            const int e = errno;
            std::string why = lxw_strerror(closed);
            if (closed == LXW_ERROR_CREATING_XLSX_FILE && e != 0) why = std::generic_category().message(e);
            fail_write(path, why);
        }
    });
}

ExportResult export_leads(const fs::path& db, const fs::path& exports_folder, const LeadFilters& filters,
                          std::string_view file_format, const std::optional<fs::path>& output_path) {
    const LeadPage page = list_leads(db, filters, EXPORT_LIMIT, 0);
    ExportResult result;
    result.format = export_format(file_format);
    result.path = output_path && !output_path->empty()
                      ? *output_path
                      : default_export_path(exports_folder, result.format, std::chrono::system_clock::now());
    result.count = page.total;
    if (result.format == "xlsx")
        write_leads_xlsx(result.path, page.items);
    else if (result.format == "json")
        write_leads_json(result.path, page.items);
    else
        write_leads_csv(result.path, page.items);
    return result;
}

}  // namespace store
