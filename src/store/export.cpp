#include "store/export.h"

#include "base/text.h"

#include <fmt/format.h>
#include <xlsxwriter.h>

#include <atomic>
#include <functional>
#include <iterator>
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

// A file written through a buffer of about a megabyte; a failed write names
// the target and the system's reason.
class OutFile {
public:
    OutFile(const fs::path& temp, const fs::path& target) : target_(target) {
        f_ = std::fopen(temp.string().c_str(), "wb");
        if (!f_) fail_write(target_, std::generic_category().message(errno));
        buf_.reserve(BUFFER + BUFFER / 4);
    }
    ~OutFile() {
        if (f_) std::fclose(f_);
    }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    // Small pieces gather in the buffer; big ones go out as they are.
    void write(std::string_view bytes) {
        if (buf_.size() + bytes.size() < BUFFER) {
            buf_.append(bytes);
            return;
        }
        flush();
        put(bytes);
    }
    void close() {
        flush();
        std::FILE* f = f_;
        f_ = nullptr;
        if (std::fclose(f) != 0) fail_write(target_, std::generic_category().message(errno));
    }

private:
    static constexpr std::size_t BUFFER = std::size_t{1} << 20;
    void flush() {
        put(buf_);
        buf_.clear();
    }
    void put(std::string_view bytes) {
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size())
            fail_write(target_, std::generic_category().message(errno));
    }
    fs::path target_;
    std::FILE* f_ = nullptr;
    std::string buf_;
};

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

// A JSON string as the pretty dump writes it. Plain text (well-formed, nothing
// to escape) is copied; anything else goes through the JSON library.
// Well-formed UTF-8 with nothing the JSON writer would escape, in one pass.
bool plain_json_text(std::string_view v) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    const std::size_t n = v.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if (c < 0x20 || c == '"' || c == '\\') return false;
            ++i;
        } else if (c >= 0xC2 && c < 0xE0) {
            if (n - i < 2 || (p[i + 1] & 0xC0) != 0x80) return false;
            i += 2;
        } else {
            // Longer sequences are rare here; the shared check decides them.
            std::size_t len = c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 1;
            if (len == 1 || n - i < len || !base::is_valid_utf8(v.substr(i, len))) return false;
            i += len;
        }
    }
    return true;
}

// A JSON string as the pretty dump writes it. Plain text is copied; anything
// else goes through the JSON library.
void put_json_string(std::string& out, std::string_view v) {
    if (plain_json_text(v)) {
        out.push_back('"');
        out.append(v);
        out.push_back('"');
    } else {
        out += base::dump_json_pretty(base::Json(std::string(v)));
    }
}

void put_json_int(std::string& out, const std::optional<std::int64_t>& v) {
    if (v)
        fmt::format_to(std::back_inserter(out), "{}", *v);
    else
        out += "null";
}

// One record of the array, byte for byte as the pretty dump (indent 2) lays
// out an object at the second level.
void put_json_record(std::string& out, const LeadItem& it) {
    auto text = [&out](const char* key, std::string_view v, bool last = false) {
        out += "    \"";
        out += key;
        out += "\": ";
        put_json_string(out, v);
        out += last ? "\n" : ",\n";
    };
    auto number = [&out](const char* key, const std::optional<std::int64_t>& v, bool last = false) {
        out += "    \"";
        out += key;
        out += "\": ";
        put_json_int(out, v);
        out += last ? "\n" : ",\n";
    };
    out += "  {\n";
    text("name", it.name);
    text("username", it.username);
    text("state", it.stateLabel);
    text("quality", it.qualityLabel);
    number("score", it.score);
    text("reason", it.reason);
    text("message", it.message);
    text("source", it.sourceLabel);
    text("found_at", it.foundAt);
    number("run_id", it.runId, true);
    out += "  }";
}

bool needs_quotes(std::string_view value) {
    for (const char c : value)
        if (c == ',' || c == '"' || c == '\r' || c == '\n') return true;
    return false;
}

void put_csv_field(std::string& out, std::string_view value) {
    const bool quote = needs_quotes(value);
    if (quote) out.push_back('"');
    if (starts_formula(value)) out.push_back('\'');
    if (!quote) {
        out.append(value);
        return;
    }
    std::size_t from = 0;
    for (std::size_t q = value.find('"'); q != std::string_view::npos; q = value.find('"', q + 1)) {
        out.append(value.substr(from, q + 1 - from));
        out.push_back('"');
        from = q + 1;
    }
    out.append(value.substr(from));
    out.push_back('"');
}

template <class Fields>
void put_csv_row(std::string& out, const Fields& fields) {
    bool first = true;
    for (const auto& f : fields) {
        if (!first) out.push_back(',');
        first = false;
        put_csv_field(out, f);
    }
    out += "\r\n";
}

// The writers take their rows from a source that calls the given function
// once per lead, in order; both a list and the view's visit fit.
using LeadSource = std::function<void(const std::function<void(const LeadItem&)>&)>;

// Rows as bytes, for the text formats: `format` makes one lead's bytes (on
// any thread), `write` takes them in order.
using RowBytes = std::function<void(const LeadFormatter& format, const std::function<void(std::string_view)>& write)>;

void csv_row(std::string& out, const LeadItem& it, std::size_t /*index*/) {
    bool first = true;
    for (const auto* f : row_of(it)) {
        if (!first) out.push_back(',');
        first = false;
        put_csv_field(out, *f);
    }
    out += "\r\n";
}

void json_row(std::string& out, const LeadItem& it, std::size_t index) {
    out += index == 0 ? "[\n" : ",\n";
    put_json_record(out, it);
}

void write_csv(const fs::path& path, const RowBytes& rows) {
    write_atomically(path, [&](const fs::path& temp) {
        OutFile file(temp, path);
        std::string header = "\xEF\xBB\xBF";
        put_csv_row(header, HEADERS);
        file.write(header);
        rows(csv_row, [&file](std::string_view bytes) { file.write(bytes); });
        file.close();
    });
}

void write_json(const fs::path& path, const RowBytes& rows) {
    write_atomically(path, [&](const fs::path& temp) {
        OutFile file(temp, path);
        bool any = false;
        rows(json_row, [&](std::string_view bytes) {
            any = any || !bytes.empty();
            file.write(bytes);
        });
        file.write(any ? "\n]" : "[]");
        file.close();
    });
}

// The rows of a list, formatted here in pieces of about a megabyte.
RowBytes list_bytes(const std::vector<LeadItem>& items) {
    return [&items](const LeadFormatter& format, const std::function<void(std::string_view)>& write) {
        std::string out;
        for (std::size_t i = 0; i < items.size(); ++i) {
            format(out, items[i], i);
            if (out.size() >= (std::size_t{1} << 20)) {
                write(out);
                out.clear();
            }
        }
        write(out);
    };
}

// The cell text as the sheet can hold it: well-formed UTF-8 of at most
// XLSX_CELL_MAX characters. Nothing when the text is fine as it is.
std::optional<std::string> xlsx_safe(const std::string& text) {
    // Fewer bytes than the limit cannot be more characters than it.
    const bool short_enough = text.size() <= XLSX_CELL_MAX;
    if (short_enough && base::is_valid_utf8(text)) return std::nullopt;
    std::string s = base::valid_utf8(text);
    if (!short_enough && base::length(s) > XLSX_CELL_MAX) s = base::cut(s, XLSX_CELL_MAX);
    return s;
}

void write_xlsx(const fs::path& path, const LeadSource& source) {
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
            const auto fixed = xlsx_safe(text);
            const lxw_error e = worksheet_write_string(ws, r, c, fixed ? fixed->c_str() : text.c_str(), fmt);
            if (e != LXW_NO_ERROR && err == LXW_NO_ERROR) err = e;
        };
        for (lxw_col_t c = 0; c < 8; ++c) put(0, c, HEADERS[c], header);
        lxw_row_t r = 1;
        try {
            source([&](const LeadItem& it) {
                const auto fields = row_of(it);
                for (lxw_col_t c = 0; c < 8; ++c) put(r, c, *fields[c], nullptr);
                ++r;
            });
        } catch (...) {
            workbook_close(wb);
            throw;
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

LeadSource list_source(const std::vector<LeadItem>& items) {
    return [&items](const std::function<void(const LeadItem&)>& visit) {
        for (const auto& it : items) visit(it);
    };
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
    out.reserve(value.size() + 4);
    put_csv_field(out, value);
    return out;
}

void write_leads_csv(const fs::path& path, const std::vector<LeadItem>& items) { write_csv(path, list_bytes(items)); }

void write_leads_json(const fs::path& path, const std::vector<LeadItem>& items) {
    write_json(path, list_bytes(items));
}

void write_leads_xlsx(const fs::path& path, const std::vector<LeadItem>& items) {
    write_xlsx(path, list_source(items));
}

ExportResult export_leads(const fs::path& db, const fs::path& exports_folder, const LeadFilters& filters,
                          std::string_view file_format, const std::optional<fs::path>& output_path) {
    ExportResult result;
    result.format = export_format(file_format);
    result.path = output_path && !output_path->empty()
                      ? *output_path
                      : default_export_path(exports_folder, result.format, std::chrono::system_clock::now());
    // The leads go straight from the view into the file, never all held as items.
    const LeadSource leads = [&](const std::function<void(const LeadItem&)>& visit) {
        result.count = visit_leads(db, filters, EXPORT_LIMIT, 0, visit);
    };
    const RowBytes bytes = [&](const LeadFormatter& format, const std::function<void(std::string_view)>& write) {
        result.count = format_leads(db, filters, EXPORT_LIMIT, 0, format, write);
    };
    if (result.format == "xlsx")
        write_xlsx(result.path, leads);
    else if (result.format == "json")
        write_json(result.path, bytes);
    else
        write_csv(result.path, bytes);
    return result;
}

}  // namespace store
