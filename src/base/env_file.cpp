#include "base/env_file.h"

#include "base/log.h"
#include "base/paths.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace base {
namespace {

// One logical entry of the file: the physical text it spans (with its line
// ends) and the key it assigns, if it is an assignment.
struct Entry {
    // Entries are adjacent and cover the whole text, so joining every raw gives the parsed text
    // back.
    std::string raw;
    std::string key;  // empty for blank lines, comments and anything unparsed
    std::string value;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string read_text(const std::filesystem::path& path, bool& exists) {
    std::ifstream in(path, std::ios::binary);
    exists = static_cast<bool>(in);
    if (!in) return {};
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Windows Notepad saves a byte-order mark in front of UTF-8; left there it
// would become part of the first key, and that key would go unread. Text in
// UTF-16 (with a mark, or ASCII interleaved with NUL bytes) is not read at all.
bool strip_bom_or_find_utf16(std::string& text) {
    const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The mark is removed from the caller's string, so set_env_key also writes the file back
    // without it.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
        text.erase(0, 3);
        return false;
    }
    if (text.size() >= 2 && ((byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == 0xFE && byte(1) == 0xFF)))
        return true;
    // Without a mark, UTF-16 text that starts with an ASCII character has a NUL as its first or
    // second byte, depending on the byte order.
    return text.size() >= 2 && (text[0] == '\0' || text[1] == '\0');
}

std::string utf16_message(const std::filesystem::path& path) {
    return "Файл " + path_text(path) +
           " сохранён в кодировке UTF-16, его значения не прочитаны. Сохраните его в кодировке UTF-8";
}

// Read before main, before any .env file can reach the process environment.
const EnvPairs& startup_pairs() {
    // Being local to the function, the copy is made on the first call, even if that comes from
    // another file's static initialiser.
    static const EnvPairs pairs = process_env_pairs();
    return pairs;
}
// Nothing reads this flag; its initialiser exists to force the call above during start-up.
[[maybe_unused]] const bool STARTUP_TAKEN = (startup_pairs(), true);

// Splits the text into entries. A quoted value may span several lines.
std::vector<Entry> parse_entries(const std::string& text) {
    std::vector<Entry> out;
    std::size_t pos = 0;
    const std::size_t n = text.size();
    // Returns the position just past the line feed, or the text size for a last line without one,
    // so raw text includes its line end.
    auto line_end = [&](std::size_t from) {
        const auto e = text.find('\n', from);
        return e == std::string::npos ? n : e + 1;
    };
    while (pos < n) {
        const std::size_t start = pos;
        std::size_t end = line_end(pos);
        Entry e;
        std::size_t i = pos;
        while (i < end && is_blank(text[i])) ++i;
        // Stores the line without a key: read_env_file skips it and set_env_key copies it
        // unchanged.
        auto finish_plain = [&] {
            e.raw = text.substr(start, end - start);
            out.push_back(std::move(e));
            pos = end;
        };
        if (i >= end || text[i] == '#' || text[i] == '\n' || text[i] == '\r') {
            finish_plain();
            continue;
        }
        if (text.compare(i, 7, "export ") == 0) {
            i += 7;
            while (i < end && is_blank(text[i])) ++i;
        }
        // The search may run into later lines, hence the check against end: an equals sign there
        // belongs to another entry.
        const std::size_t eq = text.find('=', i);
        if (eq == std::string::npos || eq >= end) {
            finish_plain();
            continue;
        }
        std::size_t kend = eq;
        while (kend > i && is_blank(text[kend - 1])) --kend;
        std::string key = text.substr(i, kend - i);
        // A name with a blank inside, as in "foo bar=1", is not taken as an assignment.
        if (key.empty() || key.find_first_of(" \t") != std::string::npos) {
            finish_plain();
            continue;
        }
        std::size_t v = eq + 1;
        while (v < end && is_blank(text[v])) ++v;
        std::string value;
        // The check against n covers a text that ends right after the equals sign.
        if (v < n && (text[v] == '\'' || text[v] == '"')) {
            const char q = text[v];
            std::size_t j = v + 1;
            bool closed = false;
            while (j < n) {
                const char c = text[j];
                // Escapes count inside double quotes only, so an escaped quote does not end the
                // value. In single quotes a backslash is an ordinary character.
                if (q == '"' && c == '\\' && j + 1 < n) {
                    const char x = text[j + 1];
                    switch (x) {
                        case 'n':
                            value += '\n';
                            break;
                        case 't':
                            value += '\t';
                            break;
                        case 'r':
                            value += '\r';
                            break;
                        case '"':
                            value += '"';
                            break;
                        case '\'':
                            value += '\'';
                            break;
                        case '\\':
                            value += '\\';
                            break;
                        default:
                            // An unknown escape keeps its backslash: \d stays two characters.
                            value += '\\';
                            value += x;
                            break;
                    }
                    j += 2;
                    continue;
                }
                if (c == q) {
                    closed = true;
                    break;
                }
                value += c;
                ++j;
            }
            if (!closed) {  // an unterminated quote: take the rest of the line as is
                // The value collected so far is dropped and only the first line is consumed.
                // Parsing resumes at the next line, so a stray quote does not swallow the keys
                // after it.
                finish_plain();
                continue;
            }
            // The entry now reaches the end of the line with the closing quote. Text after that
            // quote stays in raw but not in the value.
            end = line_end(j);
        } else {
            std::size_t vend = end;
            while (vend > v && (text[vend - 1] == '\n' || text[vend - 1] == '\r')) --vend;
            value = text.substr(v, vend - v);
            // A '#' starts a comment only after a blank: "a#b" stays whole, "a #b" gives "a". As
            // the first character of the value it is kept.
            for (std::size_t k = 0; k < value.size(); ++k)
                if (value[k] == '#' && k > 0 && is_blank(value[k - 1])) {
                    value.resize(k);
                    break;
                }
            while (!value.empty() && is_blank(value.back())) value.pop_back();
        }
        e.key = std::move(key);
        e.value = std::move(value);
        e.raw = text.substr(start, end - start);
        out.push_back(std::move(e));
        pos = end;
    }
    return out;
}

bool is_plain_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("_./:@+,-", c) != nullptr;
}

}  // namespace

// Uses the simplest form the parser reads back: abc stays bare, a b becomes 'a b', it's becomes
// "it's", and an empty value becomes ''.
std::string quote_env_value(const std::string& value) {
    bool plain = !value.empty();
    for (const char c : value) plain = plain && is_plain_char(c);
    if (plain) return value;
    // Single quotes need no escaping, but cannot hold a single quote. Line breaks go to the
    // escaped form, which keeps the entry on one physical line.
    if (value.find_first_of("'\n\r") == std::string::npos) return "'" + value + "'";
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

EnvPairs read_env_file(const std::filesystem::path& path) {
    bool exists = false;
    auto text = read_text(path, exists);
    if (strip_bom_or_find_utf16(text)) {
        ZK_LOG_ERROR("{}", utf16_message(path));
        return {};
    }
    EnvPairs out;
    for (auto& e : parse_entries(text)) {
        if (e.key.empty()) continue;
        if (is_startup_only_env(e.key)) {
            ZK_LOG_WARN(
                "Ключ {} в файле {} не учитывается: он действует только из окружения, с которым запущена "
                "программа",
                e.key, path_text(path));
            continue;
        }
        bool found = false;
        for (auto& [k, v] : out)
            if (k == e.key) {
                v = e.value;
                found = true;
            }
        if (!found) out.emplace_back(e.key, e.value);
    }
    return out;
}

std::optional<std::string> env_pairs_get(const EnvPairs& pairs, const std::string& key) {
    for (const auto& [k, v] : pairs)
        if (k == key) return v;
    return std::nullopt;
}

bool load_env_file(const std::filesystem::path& path, bool override) {
    std::error_code ec;
    // With the error_code form, a missing or unreachable path gives false instead of an exception.
    // A result of true says that the file was there, not that it set anything.
    if (!std::filesystem::is_regular_file(path, ec)) return false;
    for (const auto& [k, v] : read_env_file(path)) {
        // A variable set to an empty string counts as set and is kept.
        if (!override && get_process_env(k)) continue;
        set_process_env(k, v);
    }
    return true;
}

bool is_startup_only_env(std::string_view key) {
    // substr shortens the length for a key shorter than the prefix, so the comparison is simply
    // false.
    const auto starts = [key](std::string_view prefix) { return key.substr(0, prefix.size()) == prefix; };
    return starts("KORVANA_AI_ORIGIN_") || key == "KORVANA_GIGACHAT_OAUTH_ORIGIN" ||
           starts("KORVANA_TELEGRAM_") || key == "KORVANA_DEMO_SPEED";
}

std::optional<std::string> startup_env(const std::string& key) {
    return env_pairs_get(startup_pairs(), key);
}

void set_env_key(const std::filesystem::path& path, const std::string& key, const std::string& value) {
    // With one of these characters in the name, the parser would read the line back as another
    // key, a comment or no assignment.
    if (key.empty() || key.find_first_of(" \t\r\n=#") != std::string::npos)
        throw std::runtime_error("недопустимое имя переменной: " + key);
    bool exists = false;
    auto text = read_text(path, exists);
    // Adding a UTF-8 line to UTF-16 text would mix two encodings, so the file is left as it is.
    if (strip_bom_or_find_utf16(text)) throw std::runtime_error(utf16_message(path));
    const std::string line = key + "=" + quote_env_value(value);
    std::string out;
    bool replaced = false;
    for (const auto& e : parse_entries(text)) {
        // Every entry of the key is replaced, so duplicates end up with the same value. A value
        // that spanned several lines shrinks to one.
        if (e.key == key) {
            out += line;
            // Keep the entry's own line end, so the rest of the file is untouched.
            if (!e.raw.empty() && e.raw.back() == '\n')
                out += (e.raw.size() > 1 && e.raw[e.raw.size() - 2] == '\r') ? "\r\n" : "\n";
            replaced = true;
        } else {
            out += e.raw;
        }
    }
    if (!replaced) {
        // Without this, the new assignment would be glued to an unfinished last line.
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += line + "\n";
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    write_file_atomically(path, out, 0600);
}

}  // namespace base
