#include "store/export.h"

#include "base/json.h"
#include "base/local_time.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/temp_file.h"
#include "base/text.h"
#include "base/time.h"
#include "store/export_rows.h"
#include "store/persons.h"
#include "store/zip_writer.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <iterator>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#ifdef __linux__
#include <fcntl.h>
#endif

namespace store {
namespace {

namespace fs = std::filesystem;
using detail::CellsFormatter;
using detail::EXPORT_COLUMNS;
using detail::ExportCells;
using detail::item_cells;
using detail::stream_leads;

// The first eight columns are the ones readers know by header and position;
// where the lead was found follows them.
constexpr const char* HEADERS[] = {"Контакт",  "Username", "Состояние", "Качество", "Причина", "Сообщение",
                                   "Источник", "Найден",   "Канал",     "Дата",     "Ссылка"};
constexpr double COLUMN_WIDTHS[] = {24, 22, 22, 18, 34, 52, 22, 16, 28, 17, 44};
// A cell holds at most this many characters; longer text would make the
// writer drop the cell.
constexpr std::size_t XLSX_CELL_MAX = 32767;

[[noreturn]] void fail_write(const fs::path& target, const std::string& why) {
    throw ExportError(fmt::format("Не удалось записать файл {}: {}", base::path_text(target), why));
}

constexpr const char* TEMP_SUFFIX = ".tmp";

// A sibling of the target that no other export in this process picks at the
// same time; the process id keeps two processes apart and tells whose it is.
fs::path temp_path_for(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    return target.parent_path() /
           base::u8path(fmt::format(".{}.{}-{}{}", base::path_text(target.filename()),
                                    base::current_process_id(), counter++, TEMP_SUFFIX));
}

// The process id in a name of ours (".{name}.{pid}-{n}.tmp"), or nothing.
std::optional<std::int64_t> owner_of_temp(const std::string& name) {
    if (name.size() < 8 || name[0] != '.' || !base::ends_with(name, TEMP_SUFFIX)) return std::nullopt;
    const std::string stem = name.substr(0, name.size() - std::strlen(TEMP_SUFFIX));
    const auto dash = stem.rfind('-');
    const auto dot = stem.rfind('.', dash == std::string::npos ? 0 : dash);
    if (dash == std::string::npos || dot == std::string::npos || dot == 0 || dot + 1 >= dash ||
        dash + 1 >= stem.size())
        return std::nullopt;
    for (std::size_t i = dot + 1; i < stem.size(); ++i)
        if (i != dash && (stem[i] < '0' || stem[i] > '9')) return std::nullopt;
    try {
        return std::stoll(stem.substr(dot + 1, dash - dot - 1));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Temporary files of exports whose process died mid-way (killed, power cut).
// Only names of our own pattern are touched, and only when their process is
// gone; a live export's file is never removed.
void remove_stale_temps(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const auto owner = owner_of_temp(base::path_text(it->path().filename()));
        if (!owner || *owner == base::current_process_id() || base::process_alive(*owner)) continue;
        std::error_code ignored;
        if (it->is_regular_file(ignored)) fs::remove(it->path(), ignored);
    }
}

// The file an export writes: unnamed where the system allows, else a named
// sibling that remove_stale_temps clears after a crash (base/temp_file.h).
class TempOutput {
  public:
    explicit TempOutput(const fs::path& target) : target_(target), file_(target, temp_path_for(target)) {}
    std::FILE* open_stream() {
        try {
            return file_.open_stream();
        } catch (const std::system_error& e) {
            fail_write(target_, base::fs_failure_reason(e.code()));
        }
    }
    void commit() {
        try {
            file_.commit();
        } catch (const std::system_error& e) {
            fail_write(target_, base::fs_failure_reason(e.code()));
        }
    }

  private:
    fs::path target_;
    base::TempOutput file_;
};

void ensure_folder(const fs::path& target) {
    const fs::path folder = target.parent_path();
    if (folder.empty()) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) fail_write(target, base::fs_failure_reason(ec));
    if (!fs::is_directory(folder, ec))
        fail_write(target, base::fs_failure_reason(std::make_error_code(std::errc::not_a_directory)));
}

// A target that exists must be one we may write: replacing it by a rename
// would otherwise succeed over a file the user (or another program) made
// read-only.
void ensure_writable(const fs::path& target) {
    std::error_code ec;
    const auto st = fs::status(target, ec);
    if (ec || !fs::exists(st)) return;
    if (fs::is_directory(st))
        fail_write(target, base::fs_failure_reason(std::make_error_code(std::errc::is_a_directory)));
    constexpr auto any_write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
    if ((st.permissions() & any_write) == fs::perms::none)
        fail_write(target, "файл доступен только для чтения");
#ifndef _WIN32
    if (::access(target.c_str(), W_OK) != 0) fail_write(target, base::fs_failure_reason(errno));
#endif
}

// Writes through `write_temp` into a temporary file, then puts it in the
// target's place. Nothing is left under either name when any step fails.
template <class WriteTemp>
void write_atomically(const fs::path& target, WriteTemp&& write_temp) {
    ensure_folder(target);
    ensure_writable(target);
    remove_stale_temps(target.parent_path());
    TempOutput temp(target);
    write_temp(temp.open_stream());
    temp.commit();
}

// A file written through a buffer of about a megabyte; a failed write names
// the target and the system's reason.
class OutFile {
  public:
    // Takes over `file`.
    OutFile(std::FILE* file, const fs::path& target) : target_(target), f_(file) {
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
        if (std::fclose(f) != 0) fail_write(target_, base::fs_failure_reason(errno));
    }

  private:
    static constexpr std::size_t BUFFER = std::size_t{1} << 20;
    void flush() {
        put(buf_);
        buf_.clear();
    }
    void put(std::string_view bytes) {
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size())
            fail_write(target_, base::fs_failure_reason(errno));
        written_ += bytes.size();
        if (written_ - sent_ >= WRITEBACK) start_writeback();
    }
    // The system's own flush of a file that replaces another by a rename
    // writes the whole file out inside that rename, after the last byte;
    // asked for piece by piece as they are written, it runs beside the rest
    // of the export instead. Only a request: a failure shows at the close.
    void start_writeback() {
#ifdef __linux__
        if (std::fflush(f_) != 0) fail_write(target_, base::fs_failure_reason(errno));
        ::sync_file_range(fileno(f_), static_cast<off_t>(sent_), static_cast<off_t>(written_ - sent_),
                          SYNC_FILE_RANGE_WRITE);
#endif
        sent_ = written_;
    }
    static constexpr std::size_t WRITEBACK = std::size_t{4} << 20;
    fs::path target_;
    std::FILE* f_ = nullptr;
    std::string buf_;
    std::size_t written_ = 0;
    std::size_t sent_ = 0;
};

// Whether any byte of the eight in `w` equals `b` (exact for the word as a whole).
constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
inline std::uint64_t has_byte(std::uint64_t w, unsigned char b) {
    const std::uint64_t x = w ^ (ONES * b);
    return (x - ONES) & ~x & HIGHS;
}
inline std::uint64_t load8(const char* p) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    return w;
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

#if defined(__SSE2__)
using Block = __m128i;
#else
// Without SSE2 the text is read sequence by sequence, never in blocks.
struct Block {};
#endif

// Text that a format writes as it is: well-formed UTF-8 whose ASCII bytes
// are none that `odd` flags (a lane mask of a block) or `odd_byte` tells.
// Sixteen bytes at a time where they are ASCII and two-byte letters;
// sequence by sequence, with `longer` deciding the longer sequences, elsewhere.
template <class Odd, class OddByte, class Longer>
bool plain_text(std::string_view v, Odd odd, OddByte odd_byte, Longer longer) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    const std::size_t n = v.size();
    std::size_t i = 0;
    // The sequence at `i` when it is plain: its length, else 0.
    const auto sequence = [&]() -> std::size_t {
        const unsigned char c = p[i];
        if (c < 0x80) return odd_byte(c) ? 0 : 1;
        if (c >= 0xC2 && c < 0xE0) return n - i >= 2 && (p[i + 1] & 0xC0) == 0x80 ? 2 : 0;
        const std::size_t len = c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
        if (len == 0 || n - i < len || !base::is_valid_utf8(v.substr(i, len)) || !longer(p + i, len))
            return 0;
        return len;
    };
#if defined(__SSE2__)
    const auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
    const __m128i high_bit = _mm_set1_epi8(static_cast<char>(0x80));
    while (i + 16 <= n) {
        const Block b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const unsigned high = mask(b);
        std::size_t done = 0;
        if ((odd(b) & ~high & 0xFFFF) == 0) {
            if (high == 0) {
                done = 16;
            } else {
                const unsigned cont =
                    mask(_mm_cmpeq_epi8(_mm_and_si128(b, _mm_set1_epi8(static_cast<char>(0xC0))), high_bit));
                const __m128i x = _mm_xor_si128(b, high_bit);
                const unsigned lead = mask(_mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x41)),
                                                         _mm_cmplt_epi8(x, _mm_set1_epi8(0x60))));
                if ((lead | cont) == high && ((lead << 1) & 0xFFFF) == cont) done = lead & 0x8000 ? 15 : 16;
            }
        }
        if (done != 0) {
            i += done;
            continue;
        }
        for (const std::size_t end = i + 16; i < end;) {
            const std::size_t len = sequence();
            if (len == 0) return false;
            i += len;
        }
    }
#else
    (void)odd;
#endif
    while (i < n) {
        const std::size_t len = sequence();
        if (len == 0) return false;
        i += len;
    }
    return true;
}

#if defined(__SSE2__)
inline unsigned lanes(__m128i m) {
    return static_cast<unsigned>(_mm_movemask_epi8(m));
}
inline unsigned lanes_equal(__m128i b, char c) {
    return lanes(_mm_cmpeq_epi8(b, _mm_set1_epi8(c)));
}
#endif

// Well-formed UTF-8 with nothing the JSON writer would escape.
bool plain_json_text(std::string_view v) {
    return plain_text(
        v,
        [](Block b) {
#if defined(__SSE2__)
            return lanes(_mm_cmplt_epi8(b, _mm_set1_epi8(0x20))) | lanes_equal(b, '"') | lanes_equal(b, '\\');
#else
            (void)b;
            return 0u;
#endif
        },
        [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; },
        [](const unsigned char*, std::size_t) { return true; });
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
    if (!v) {
        out += "null";
        return;
    }
    char digits[24];
    out.append(digits,
               static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, *v).ptr - digits));
}

// One record of the array, byte for byte as the pretty dump (indent 2) lays
// out an object at the second level.
void put_json_record(std::string& out, const ExportCells& c) {
    // Each field's lead ends the one before: the key after a comma and line break.
    auto text = [&out](std::string_view lead, std::string_view v) {
        out.append(lead);
        put_json_string(out, v);
    };
    auto number = [&out](std::string_view lead, const std::optional<std::int64_t>& v) {
        out.append(lead);
        put_json_int(out, v);
    };
    text("  {\n    \"name\": ", c.cells[0]);
    text(",\n    \"username\": ", c.cells[1]);
    text(",\n    \"state\": ", c.cells[2]);
    text(",\n    \"quality\": ", c.cells[3]);
    number(",\n    \"score\": ", c.score);
    text(",\n    \"reason\": ", c.cells[4]);
    text(",\n    \"message\": ", c.cells[5]);
    text(",\n    \"source\": ", c.cells[6]);
    text(",\n    \"found_at\": ", c.cells[7]);
    number(",\n    \"run_id\": ", c.run_id);
    text(",\n    \"channel\": ", c.cells[8]);
    text(",\n    \"date\": ", c.cells[9]);
    text(",\n    \"link\": ", c.cells[10]);
    out += "\n  }";
}

// Eight bytes at a time: most fields are long plain text.
bool needs_quotes(std::string_view value) {
    const char* p = value.data();
    const std::size_t n = value.size();
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = load8(p + i);
        if (has_byte(w, ',') | has_byte(w, '"') | has_byte(w, '\r') | has_byte(w, '\n')) return true;
    }
    for (; i < n; ++i)
        if (p[i] == ',' || p[i] == '"' || p[i] == '\r' || p[i] == '\n') return true;
    return false;
}

bool ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "@" and letters, digits and "_" only: a Telegram username, which no
// spreadsheet takes for a formula, so it is written as it is. NB: one that
// reads as a cell address ("@abc12": up to three letters, then digits) could
// be taken for a reference and keeps its apostrophe.
bool is_at_username(std::string_view v) {
    if (v.size() < 2 || v[0] != '@') return false;
    std::size_t letters = 0;
    for (const char c : v.substr(1))
        if (!(ascii_letter(c) || (c >= '0' && c <= '9') || c == '_')) return false;
    while (letters + 1 < v.size() && ascii_letter(v[letters + 1])) ++letters;
    const std::string_view rest = v.substr(letters + 1);
    const bool cell_address = letters >= 1 && letters <= 3 && !rest.empty() &&
                              rest.find_first_not_of("0123456789") == std::string_view::npos;
    return !cell_address;
}

// The length of the sequence at `i` when base::strip_controls keeps it
// unchanged: well-formed UTF-8 that is no control character (but tab and
// line feed), C1 control, direction mark, override or isolate. 0 otherwise.
std::size_t clean_sequence(const unsigned char* p, std::size_t i, std::size_t n) {
    const unsigned char c = p[i];
    if (c < 0x80) return (c < 0x20 ? c != '\t' && c != '\n' : c == 0x7f) ? 0 : 1;
    if (c < 0xC2) return 0;
    if (c < 0xE0) {
        if (n - i < 2) return 0;
        const unsigned char c1 = p[i + 1];
        if ((c1 & 0xC0) != 0x80) return 0;
        // U+0080-U+009F and U+061C.
        if ((c == 0xC2 && c1 < 0xA0) || (c == 0xD8 && c1 == 0x9C)) return 0;
        return 2;
    }
    const std::size_t len = c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
    if (len == 0 || n - i < len) return 0;
    for (std::size_t k = 1; k < len; ++k)
        if ((p[i + k] & 0xC0) != 0x80) return 0;
    const unsigned char c1 = p[i + 1];
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) || (c == 0xF0 && c1 < 0x90) ||
        (c == 0xF4 && c1 >= 0x90))
        return 0;
    if (c == 0xE2) {
        // U+200E, U+200F, U+202A-U+202E, U+2066-U+2069.
        const unsigned char c2 = p[i + 2];
        if (c1 == 0x80 && (c2 == 0x8E || c2 == 0x8F || (c2 >= 0xAA && c2 <= 0xAE))) return 0;
        if (c1 == 0x81 && c2 >= 0xA6 && c2 <= 0xA9) return 0;
    }
    return len;
}

// A field in one pass: whether base::strip_controls keeps it unchanged and
// whether it needs quotes. Sixteen bytes at a time where they are ASCII and
// two-byte letters, as nearly all of an export is; sequence by sequence
// elsewhere.
struct CsvScan {
    bool clean = true;
    bool quote = false;
};
CsvScan scan_csv(std::string_view v) {
    const auto* p = reinterpret_cast<const unsigned char*>(v.data());
    const std::size_t n = v.size();
    std::size_t i = 0;
    bool quote = false;
    auto slow = [&](std::size_t end) {
        while (i < end) {
            const std::size_t len = clean_sequence(p, i, n);
            if (len == 0) return false;
            quote = quote || p[i] == ',' || p[i] == '"' || p[i] == '\n';
            i += len;
        }
        return true;
    };
#if defined(__SSE2__)
    // The lanes of `valid` of one block, `last` the highest: how many bytes
    // from the first are clean, in whole sequences (all, or all but a lead
    // byte in the last lane, whose sequence the next block holds); 0 when
    // the block needs a closer look.
    const auto block = [&quote](__m128i b, unsigned valid, unsigned last) -> std::size_t {
        const auto mask = [](__m128i m) { return static_cast<unsigned>(_mm_movemask_epi8(m)); };
        const __m128i high_bit = _mm_set1_epi8(static_cast<char>(0x80));
        const unsigned high = mask(b) & valid;
        const unsigned lf = mask(_mm_cmpeq_epi8(b, _mm_set1_epi8('\n'))) & valid;
        const unsigned below = mask(_mm_cmplt_epi8(b, _mm_set1_epi8(0x20))) & ~high & valid;
        const unsigned odd = (below & ~(lf | mask(_mm_cmpeq_epi8(b, _mm_set1_epi8('\t'))))) |
                             (mask(_mm_cmpeq_epi8(b, _mm_set1_epi8(0x7f))) & valid);
        if (odd != 0) return 0;
        unsigned lead = 0;
        if (high) {
            const unsigned cont =
                mask(_mm_cmpeq_epi8(_mm_and_si128(b, _mm_set1_epi8(static_cast<char>(0xC0))), high_bit)) &
                valid;
            // Leads C2-DF but D8, C2 only before A0-BF: letters and signs,
            // no C1 control, no U+061C.
            const __m128i x = _mm_xor_si128(b, high_bit);
            lead = mask(_mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x41)),
                                      _mm_cmplt_epi8(x, _mm_set1_epi8(0x60)))) &
                   ~mask(_mm_cmpeq_epi8(b, _mm_set1_epi8(static_cast<char>(0xD8)))) & valid;
            const unsigned c2 = mask(_mm_cmpeq_epi8(b, _mm_set1_epi8(static_cast<char>(0xC2)))) & valid;
            const unsigned a0 = mask(_mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x1F)),
                                                   _mm_cmplt_epi8(x, _mm_set1_epi8(0x40))));
            if ((lead | cont) != high || ((lead << 1) & valid) != cont || ((c2 << 1) & valid & ~a0) != 0)
                return 0;
        }
        quote = quote || (lf | (mask(_mm_cmpeq_epi8(b, _mm_set1_epi8(','))) & valid) |
                          (mask(_mm_cmpeq_epi8(b, _mm_set1_epi8('"'))) & valid)) != 0;
        return (lead & last) != 0 ? 15 : 16;
    };
    while (i + 16 <= n) {
        const std::size_t done =
            block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), 0xFFFF, 0x8000);
        if (done != 0) {
            i += done;
            continue;
        }
        if (!slow(i + 16)) return {false, quote};
    }
    if (i < n) {
        // The rest in one block: the last sixteen bytes, of which those
        // before `i` are checked already (and end a sequence), or a copy of
        // a short field. A lead in the last lane ends the field unfinished.
        if (n >= 16) {
            const std::size_t skip = i - (n - 16);
            if (block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)),
                      0xFFFFu & ~((1u << skip) - 1), 0x8000) == 16)
                return {true, quote};
        } else {
            unsigned char copy[16] = {};
            std::memcpy(copy, p, n);
            if (block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(copy)), (1u << n) - 1,
                      1u << (n - 1)) == 16)
                return {true, quote};
        }
    }
#endif
    if (!slow(n)) return {false, quote};
    return {true, quote};
}

void put_csv_field(std::string& out, std::string_view raw) {
    // Text from outside may be ill-formed; it is written as the JSON export
    // writes it, with U+FFFD in place of bad bytes.
    // Control characters are dropped: a spreadsheet or a terminal showing the
    // file would otherwise obey a stranger's escape sequences or reversals.
    std::string repaired;
    std::string_view value = raw;
    const CsvScan scan = scan_csv(raw);
    bool quote = scan.quote;
    if (!scan.clean) {
        repaired = base::strip_controls(raw);
        value = repaired;
        quote = needs_quotes(value);
    }
    if (quote) out.push_back('"');
    if (starts_formula(value) && !is_at_username(value)) out.push_back('\'');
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

// How one format lays out its rows: `row` makes a lead's bytes on any
// thread, `finish` puts them in their place in the file given their index
// (the array's separators, the sheet's row numbers).
struct RowFormat {
    void (*row)(std::string& out, const ExportCells& cells);
    void (*finish)(std::string& out, std::string_view row, std::size_t index);
};

// Where the rows go: `write` takes finished bytes in order. Where `later`
// is set it may take rows as `RowFormat::row` made them instead, with their
// index, to finish and write on another thread; they stay valid until
// `settle` has returned.
using RowsLater = std::vector<std::pair<std::string_view, std::size_t>>;
struct RowOutput {
    std::function<void(std::string_view)> write;
    std::function<void(RowsLater&&)> later;
    std::function<void()> settle;
    // Where set, it takes the rows in order as `RowFormat::row` made them,
    // for a format that adds nothing to them; valid until it returns.
    std::function<void(const RowsLater&)> as_they_are;
};

// The rows in order, handed to `out` in pieces.
using RowBytes = std::function<void(const RowFormat& format, const RowOutput& out)>;

constexpr std::size_t PIECE = std::size_t{1} << 20;

void csv_row(std::string& out, const ExportCells& c) {
    put_csv_row(out, c.cells);
}

void as_is(std::string& out, std::string_view row, std::size_t /*index*/) {
    out.append(row);
}

void json_row(std::string& out, const ExportCells& c) {
    put_json_record(out, c);
}

void json_finish(std::string& out, std::string_view row, std::size_t index) {
    out += index == 0 ? "[\n" : ",\n";
    out.append(row);
}

// Parts of a list formatted at once on helper threads, and their size.
constexpr std::size_t FORMAT_PART_ROWS = 4096;
constexpr std::size_t MAX_PARTS_IN_FLIGHT = 6;

// Rows kept by their source, finished in pieces on helper threads and
// written in order on the calling thread.
class FinishInOrder {
  public:
    FinishInOrder(RowFormat format, std::function<void(std::string_view)> write)
        : format_(format), write_(std::move(write)) {}
    ~FinishInOrder() { running_.clear(); }  // waits for what still runs
    FinishInOrder(const FinishInOrder&) = delete;
    FinishInOrder& operator=(const FinishInOrder&) = delete;

    RowOutput output() {
        return {write_, [this](RowsLater&& batch) { add(std::move(batch)); }, [this] { settle(); }, {}};
    }

  private:
    void add(RowsLater&& batch) {
        while (running_.size() >= MAX_PARTS_IN_FLIGHT) take_oldest();
        running_.push_back(
            std::async(std::launch::async, [finish = format_.finish, batch = std::move(batch)] {
                std::string out;
                for (const auto& [row, index] : batch) finish(out, row, index);
                return out;
            }));
    }
    void settle() {
        while (!running_.empty()) take_oldest();
    }
    void take_oldest() {
        const std::string bytes = running_.front().get();
        running_.pop_front();
        write_(bytes);
    }
    RowFormat format_;
    std::function<void(std::string_view)> write_;
    std::deque<std::future<std::string>> running_;
};

// Rows copied in order into a big buffer while a helper thread writes the
// one filled before: the copy and the system's write of the file overlap.
// (Writing each row from where it lies costs the system more than the copy.)
class WriteBehind {
  public:
    explicit WriteBehind(OutFile& file) : file_(file) {}
    ~WriteBehind() {
        if (done_.valid()) done_.wait();
    }
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    void add(const RowsLater& rows) {
        if (filling_.capacity() < BUFFER) filling_.reserve(BUFFER);
        for (const auto& [row, index] : rows) {
            if (filling_.size() + row.size() > BUFFER && !filling_.empty()) hand_over();
            filling_.append(row);
        }
    }
    void finish() {
        hand_over();
        if (done_.valid()) done_.get();
    }

  private:
    static constexpr std::size_t BUFFER = std::size_t{4} << 20;
    void hand_over() {
        if (done_.valid()) done_.get();  // a failed write ends the export here
        std::swap(filling_, writing_);
        filling_.clear();
        if (writing_.empty()) return;
        done_ = std::async(std::launch::async, [this] { file_.write(writing_); });
    }
    OutFile& file_;
    std::string filling_, writing_;
    std::future<void> done_;
};

void write_csv(const fs::path& path, const RowBytes& rows) {
    write_atomically(path, [&](std::FILE* temp) {
        OutFile file(temp, path);
        std::string header = "\xEF\xBB\xBF";
        put_csv_row(header, HEADERS);
        file.write(header);
        const RowFormat format{csv_row, as_is};
        FinishInOrder pieces(format, [&file](std::string_view bytes) { file.write(bytes); });
        WriteBehind behind(file);
        RowOutput output = pieces.output();
        output.as_they_are = [&behind](const RowsLater& batch) { behind.add(batch); };
        rows(format, output);
        behind.finish();
        file.close();
    });
}

void write_json(const fs::path& path, const RowBytes& rows) {
    write_atomically(path, [&](std::FILE* temp) {
        OutFile file(temp, path);
        bool any = false;
        const RowFormat format{json_row, json_finish};
        FinishInOrder pieces(format, [&](std::string_view bytes) {
            any = any || !bytes.empty();
            file.write(bytes);
        });
        rows(format, pieces.output());
        file.write(any ? "\n]" : "[]");
        file.close();
    });
}

// The rows of a list, formatted in parts on a few threads and written in order.
RowBytes list_bytes(const std::vector<LeadItem>& items) {
    return [&items](const RowFormat& format, const RowOutput& output) {
        const auto& write = output.write;
        auto part = [&items, &format](std::size_t from, std::size_t to) {
            std::string out;
            std::string row;
            ExportCells cells;
            for (std::size_t k = from; k < to; ++k) {
                item_cells(items[k], cells);
                row.clear();
                format.row(row, cells);
                format.finish(out, row, k);
            }
            return out;
        };
        const std::size_t n = items.size();
        if (n <= FORMAT_PART_ROWS) {
            write(part(0, n));
            return;
        }
        std::deque<std::future<std::string>> running;
        for (std::size_t from = 0; from < n; from += FORMAT_PART_ROWS) {
            if (running.size() >= MAX_PARTS_IN_FLIGHT) {
                auto f = std::move(running.front());
                running.pop_front();
                write(f.get());
            }
            running.push_back(
                std::async(std::launch::async, part, from, std::min(from + FORMAT_PART_ROWS, n)));
        }
        while (!running.empty()) {
            auto f = std::move(running.front());
            running.pop_front();
            write(f.get());
        }
    };
}

// The rows of the database, formatted as they are read and finished here in
// pieces of about a megabyte. With `hash_key`, names and usernames are
// replaced by a keyed hash of the person.
RowBytes stored_bytes(const fs::path& db, const LeadFilters& filters, const std::string* hash_key,
                      std::int64_t& count) {
    return [&db, &filters, hash_key, &count](const RowFormat& format, const RowOutput& output) {
        const CellsFormatter row = [&format, hash_key](std::string& out, const ExportCells& c) {
            if (!hash_key) return format.row(out, c);
            ExportCells hashed = c;
            const std::string person = keyed_hash(*hash_key, std::to_string(c.person_id));
            const std::string name = "Контакт " + person.substr(0, 12);
            const std::string username = "@u" + person.substr(12, 12);
            hashed.cells[0] = name;
            if (c.has_username) hashed.cells[1] = username;
            format.row(out, hashed);
        };
        std::string out;
        RowsLater batch;
        std::size_t batched = 0;
        const auto sink = [&](std::string_view bytes, std::size_t index) {
            if (output.as_they_are) {
                batch.emplace_back(bytes, index);
                batched += bytes.size();
                if (batched >= PIECE) {
                    output.as_they_are(batch);
                    batch.clear();
                    batched = 0;
                }
                return;
            }
            if (output.later) {
                batch.emplace_back(bytes, index);
                batched += bytes.size();
                if (batched >= PIECE) {
                    output.later(std::move(batch));
                    batch = {};
                    batched = 0;
                }
                return;
            }
            format.finish(out, bytes, index);
            if (out.size() >= PIECE) {
                output.write(out);
                out.clear();
            }
        };
        const auto finished = [&] {
            if (output.as_they_are) return output.as_they_are(batch);
            if (!output.later) return output.write(out);
            if (!batch.empty()) output.later(std::move(batch));
            output.settle();
        };
        count = stream_leads(db, filters, EXPORT_LIMIT, row, sink, finished);
    };
}

// The cell text as the sheet can hold it: well-formed UTF-8 of at most
// XLSX_CELL_MAX characters. Nothing when the text is fine as it is.
std::optional<std::string> xlsx_safe(std::string_view text) {
    // Fewer bytes than the limit cannot be more characters than it.
    const bool short_enough = text.size() <= XLSX_CELL_MAX;
    if (short_enough && base::is_valid_utf8(text)) return std::nullopt;
    std::string s = base::valid_utf8(text);
    if (!short_enough && base::length(s) > XLSX_CELL_MAX) s = base::cut(s, XLSX_CELL_MAX);
    return s;
}

// The fixed parts of the workbook: one sheet "Лиды", a header style of white
// bold text on 20201F, and nothing else.
constexpr std::string_view XML_HEAD = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
                                      "\n";
constexpr std::string_view CONTENT_TYPES =
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
    R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
    R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
    R"(</Types>)";
constexpr std::string_view ROOT_RELS =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";
constexpr std::string_view WORKBOOK =
    R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<bookViews><workbookView/></bookViews><sheets><sheet name="Лиды" sheetId="1" r:id="rId1"/></sheets></workbook>)";
constexpr std::string_view WORKBOOK_RELS =
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(</Relationships>)";
constexpr std::string_view STYLES =
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="2"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font>)"
    R"(<font><b/><sz val="11"/><color rgb="FFFFFFFF"/><name val="Calibri"/><family val="2"/></font></fonts>)"
    R"(<fills count="3"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill>)"
    R"(<fill><patternFill patternType="solid"><fgColor rgb="FF20201F"/><bgColor indexed="64"/></patternFill></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="2"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>)"
    R"(<xf numFmtId="0" fontId="1" fillId="2" borderId="0" xfId="0" applyFont="1" applyFill="1"/></cellXfs>)"
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles></styleSheet>)";
constexpr std::string_view SHEET_TAIL =
    R"(</sheetData><pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/></worksheet>)";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Cell text as sheet markup. Spreadsheets read "_xHHHH_" as an escaped
// character, which is how control characters (not allowed in XML) are kept;
// an underscore that would start such a sequence is itself escaped.
void put_xml_text(std::string& out, std::string_view v) {
    const std::size_t n = v.size();
    std::size_t plain = 0;
    auto flush = [&](std::size_t i) {
        out.append(v.substr(plain, i - plain));
        plain = i + 1;
    };
    for (std::size_t i = 0; i < n; ++i) {
        // Runs of eight bytes that need nothing are passed over at once: no
        // markup character, no underscore, no EF lead byte, nothing below a
        // blank (a tab or line feed sends its run down the byte path).
        while (i + 8 <= n) {
            const std::uint64_t w = load8(v.data() + i);
            const std::uint64_t control = (w - ONES * 0x20) & ~w & HIGHS;
            if (has_byte(w, '&') | has_byte(w, '<') | has_byte(w, '>') | has_byte(w, '_') |
                has_byte(w, 0xEF) | control)
                break;
            i += 8;
        }
        if (i >= n) break;
        const auto c = static_cast<unsigned char>(v[i]);
        switch (c) {
            case '&':
                flush(i);
                out += "&amp;";
                break;
            case '<':
                flush(i);
                out += "&lt;";
                break;
            case '>':
                flush(i);
                out += "&gt;";
                break;
            case '_':
                if (i + 6 < n && v[i + 1] == 'x' && is_hex(v[i + 2]) && is_hex(v[i + 3]) &&
                    is_hex(v[i + 4]) && is_hex(v[i + 5]) && v[i + 6] == '_') {
                    flush(i);
                    out += "_x005F_";
                }
                break;
            case 0xEF:
                // U+FFFE and U+FFFF are not XML characters either.
                if (i + 2 < n && v[i + 1] == '\xBF' && (v[i + 2] == '\xBE' || v[i + 2] == '\xBF')) {
                    flush(i);
                    out += v[i + 2] == '\xBE' ? "_xFFFE_" : "_xFFFF_";
                    i += 2;
                    plain = i + 1;
                }
                break;
            default:
                if (c < 0x20 && c != '\t' && c != '\n') {
                    flush(i);
                    fmt::format_to(std::back_inserter(out), "_x{:04X}_", c);
                }
        }
    }
    out.append(v.substr(plain));
}

// `row` is the row number as text, formatted once for the row's cells.
// Cell text that goes into the sheet as it is: well-formed, short enough,
// no markup character, underscore, control character (but tab and line
// feed) or non-character.
bool plain_xml_text(std::string_view v) {
    if (v.size() > XLSX_CELL_MAX) return false;
    return plain_text(
        v,
        [](Block b) {
#if defined(__SSE2__)
            const unsigned below = lanes(_mm_cmplt_epi8(b, _mm_set1_epi8(0x20))) &
                                   ~(lanes_equal(b, '\t') | lanes_equal(b, '\n'));
            return below | lanes_equal(b, '&') | lanes_equal(b, '<') | lanes_equal(b, '>') |
                   lanes_equal(b, '_');
#else
            (void)b;
            return 0u;
#endif
        },
        [](unsigned char c) {
            return (c < 0x20 && c != '\t' && c != '\n') || c == '&' || c == '<' || c == '>' || c == '_';
        },
        [](const unsigned char* q, std::size_t len) {
            return !(len == 3 && q[0] == 0xEF && q[1] == 0xBF && (q[2] == 0xBE || q[2] == 0xBF));
        });
}

void put_cell(std::string& out, char column, std::string_view row, std::string_view text, bool header) {
    const bool plain = plain_xml_text(text);
    const auto fixed = plain ? std::nullopt : xlsx_safe(text);
    const std::string_view v = fixed ? std::string_view(*fixed) : std::string_view(text);
    out += "<c r=\"";
    out.push_back(column);
    out.append(row);
    out.push_back('"');
    out += header ? " s=\"1\" t=\"inlineStr\"><is><t" : " t=\"inlineStr\"><is><t";
    // Leading or trailing white space survives only when asked for.
    const bool keep_space = !v.empty() && (base::is_space(static_cast<unsigned char>(v.front())) ||
                                           base::is_space(static_cast<unsigned char>(v.back())));
    out += keep_space ? " xml:space=\"preserve\">" : ">";
    if (plain)
        out.append(v);
    else
        put_xml_text(out, v);
    out += "</t></is></c>";
}

// A row's number is not known while it is formatted (the rows are read in
// the file's order, not the list's): the row is kept without it, led by
// where its twelve copies go.
constexpr std::size_t ROW_NUMBERS = 1 + EXPORT_COLUMNS;
constexpr std::size_t ROW_LEAD = ROW_NUMBERS * sizeof(std::uint32_t);

void xlsx_row(std::string& out, const ExportCells& c) {
    const std::size_t lead = out.size();
    out.append(ROW_LEAD, '\0');
    const std::size_t body = out.size();
    std::uint32_t at[ROW_NUMBERS];
    out += "<row r=\"";
    at[0] = static_cast<std::uint32_t>(out.size() - body);
    out += "\">";
    for (std::size_t k = 0; k < c.cells.size(); ++k) {
        at[k + 1] = static_cast<std::uint32_t>(out.size() - body + 7);  // after <c r="A
        put_cell(out, static_cast<char>('A' + k), {}, c.cells[k], false);
    }
    out += "</row>";
    std::memcpy(out.data() + lead, at, sizeof at);
}

void xlsx_finish(std::string& out, std::string_view row, std::size_t index) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, index + 2).ptr;
    const std::string_view number(digits, static_cast<std::size_t>(end - digits));
    std::uint32_t at[ROW_NUMBERS];
    std::memcpy(at, row.data(), sizeof at);
    const std::string_view body = row.substr(ROW_LEAD);
    std::size_t from = 0;
    for (const auto to : at) {
        out.append(body.substr(from, to - from));
        out.append(number);
        from = to;
    }
    out.append(body.substr(from));
}

void write_xlsx(const fs::path& path, const RowBytes& rows) {
    write_atomically(path, [&](std::FILE* temp) {
        ZipWriter zip(temp, [&path](const std::string& why) { fail_write(path, why); });
        auto member = [&zip](const char* name, std::string_view body) {
            zip.begin(name);
            zip.write(XML_HEAD);
            zip.write(body);
            zip.end();
        };
        member("[Content_Types].xml", CONTENT_TYPES);
        member("_rels/.rels", ROOT_RELS);
        member("xl/workbook.xml", WORKBOOK);
        member("xl/_rels/workbook.xml.rels", WORKBOOK_RELS);
        member("xl/styles.xml", STYLES);

        std::string head(XML_HEAD);
        head +=
            R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
            R"(<sheetViews><sheetView tabSelected="1" workbookViewId="0">)"
            R"(<pane ySplit="1" topLeftCell="A2" activePane="bottomLeft" state="frozen"/>)"
            R"(<selection pane="bottomLeft" activeCell="A2" sqref="A2"/></sheetView></sheetViews>)"
            R"(<sheetFormatPr defaultRowHeight="15"/><cols>)";
        for (std::size_t c = 0; c < std::size(COLUMN_WIDTHS); ++c) {
            // The width as spreadsheets store it: characters plus the cell's
            // padding, in 1/256 of a character.
            const double stored = static_cast<int>((COLUMN_WIDTHS[c] * 7 + 5) / 7 * 256) / 256.0;
            fmt::format_to(std::back_inserter(head),
                           R"(<col min="{0}" max="{0}" width="{1}" customWidth="1"/>)", c + 1, stored);
        }
        head += "</cols><sheetData><row r=\"1\">";
        for (std::size_t c = 0; c < std::size(HEADERS); ++c)
            put_cell(head, static_cast<char>('A' + c), "1", HEADERS[c], true);
        head += "</row>";
        zip.begin("xl/worksheets/sheet1.xml");
        zip.write(head);
        // Rows kept by their source are numbered on the threads that deflate them.
        const auto later = [&zip](RowsLater&& batch) {
            zip.write_later([batch = std::move(batch)] {
                std::string out;
                for (const auto& [row, index] : batch) xlsx_finish(out, row, index);
                return out;
            });
        };
        rows({xlsx_row, xlsx_finish},
             {[&zip](std::string_view bytes) { zip.write(bytes); }, later, [&zip] { zip.settle(); }, {}});
        zip.write(SHEET_TAIL);
        zip.end();
        zip.close();
    });
}

std::string random_key() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw ExportError("Не удалось получить случайный ключ");
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace

base::Json ExportResult::to_json() const {
    return base::Json{{"path", base::path_text(path)}, {"count", count}, {"format", format}};
}

std::string export_format(std::string_view file_format) {
    const std::string f = base::to_lower(file_format);
    if (f == "csv" || f == "json" || f == "xlsx") return f;
    return "csv";
}

fs::path default_export_path(const fs::path& folder, std::string_view format,
                             std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    const std::tm tm = base::local_tm(t);
    return folder / fmt::format("korvana_export_{:04}{:02}{:02}_{:02}{:02}{:02}.{}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, format);
}

std::string csv_field(std::string_view value) {
    std::string out;
    out.reserve(value.size() + 4);
    put_csv_field(out, value);
    return out;
}

void write_leads_csv(const fs::path& path, const std::vector<LeadItem>& items) {
    write_csv(path, list_bytes(items));
}

void write_leads_json(const fs::path& path, const std::vector<LeadItem>& items) {
    write_json(path, list_bytes(items));
}

void write_leads_xlsx(const fs::path& path, const std::vector<LeadItem>& items) {
    write_xlsx(path, list_bytes(items));
}

void write_table_xlsx(const fs::path& path, std::string_view sheet,
                      const std::vector<std::vector<std::string>>& rows) {
    std::string workbook(WORKBOOK);
    std::string name;
    put_xml_text(name, sheet);
    const std::string_view leads_sheet = "name=\"Лиды\"";
    workbook.replace(workbook.find(leads_sheet), leads_sheet.size(), "name=\"" + name + "\"");
    write_atomically(path, [&](std::FILE* temp) {
        ZipWriter zip(temp, [&path](const std::string& why) { fail_write(path, why); });
        auto member = [&zip](const char* part, std::string_view body) {
            zip.begin(part);
            zip.write(XML_HEAD);
            zip.write(body);
            zip.end();
        };
        member("[Content_Types].xml", CONTENT_TYPES);
        member("_rels/.rels", ROOT_RELS);
        member("xl/workbook.xml", workbook);
        member("xl/_rels/workbook.xml.rels", WORKBOOK_RELS);
        member("xl/styles.xml", STYLES);
        std::string body =
            R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const std::string number = std::to_string(r + 1);
            body += "<row r=\"" + number + "\">";
            for (std::size_t c = 0; c < rows[r].size() && c < 26; ++c)
                put_cell(body, static_cast<char>('A' + c), number, rows[r][c], r == 0 || rows[r - 1].empty());
            body += "</row>";
        }
        body += SHEET_TAIL;
        member("xl/worksheets/sheet1.xml", body);
        zip.close();
    });
}

ExportResult export_leads(const fs::path& db, const fs::path& exports_folder, const LeadFilters& filters,
                          std::string_view file_format, const std::optional<fs::path>& output_path,
                          const ExportOptions& options) {
    ExportResult result;
    result.format = export_format(file_format);
    result.path = output_path && !output_path->empty()
                      ? *output_path
                      : default_export_path(exports_folder, result.format, base::now());
    // The leads go straight from the database into the file, never all held as items.
    LeadFilters chosen = filters;
    chosen.hideDoNotContact = !options.include_do_not_contact;
    const std::string key = options.hash_names ? random_key() : std::string();
    const RowBytes bytes = stored_bytes(db, chosen, options.hash_names ? &key : nullptr, result.count);
    if (result.format == "xlsx")
        write_xlsx(result.path, bytes);
    else if (result.format == "json")
        write_json(result.path, bytes);
    else
        write_csv(result.path, bytes);
    return result;
}

}  // namespace store
