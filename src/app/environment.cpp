#include "app/environment.h"

#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace app {
namespace fs = std::filesystem;

namespace {

// NB: a minimal .env reader and writer until base/env_file lands; remove
// then and call it instead.
std::string unquote(std::string v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        return v.substr(1, v.size() - 2);
    }
    auto hash = v.find(" #");
    if (hash != std::string::npos) v = base::trim(v.substr(0, hash));
    return v;
}

// Key and value of one line; false for blanks, comments and a key written
// without any value.
bool parse_line(const std::string& raw, std::string& key, std::string& value) {
    std::string line = base::trim(raw);
    if (line.empty() || line[0] == '#') return false;
    if (line.rfind("export ", 0) == 0) line = base::trim(line.substr(7));
    auto eq = line.find('=');
    if (eq == std::string::npos) return false;
    key = base::trim(line.substr(0, eq));
    if (key.empty()) return false;
    value = unquote(base::trim(line.substr(eq + 1)));
    return true;
}

void read_env_file(const fs::path& file, EnvValues& into) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return;
    std::string line, key, value;
    bool first = true;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);
        first = false;
        if (parse_line(line, key, value)) into[key] = value;
    }
}

std::string quote_if_needed(const std::string& v) {
    bool plain = v.find_first_of(" \t#'\"\\") == std::string::npos;
    if (plain) return v;
    std::string out = "'";
    for (char c : v) {
        if (c == '\'') out += "\\'";
        else out += c;
    }
    return out + "'";
}

void set_key(const fs::path& file, const std::string& key, const std::string& value) {
    std::vector<std::string> lines;
    {
        std::ifstream in(file, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
        }
    }
    std::string entry = key + "=" + quote_if_needed(value);
    bool replaced = false;
    for (auto& line : lines) {
        std::string k, v;
        std::string probe = line.find('=') == std::string::npos ? line + "=" : line;
        if (parse_line(probe, k, v) && k == key) {
            line = entry;
            replaced = true;
            break;
        }
    }
    if (!replaced) lines.push_back(entry);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const auto& line : lines) out << line << '\n';
    out.flush();
    if (!out) throw std::runtime_error("Не удалось записать " + file.string());
}

fs::path data_dir_fallback() {
    if (const char* d = std::getenv("KORVANA_DATA_DIR"); d && *d) return fs::path(d);
    if (const char* a = std::getenv("APPDATA"); a && *a) return fs::path(a) / "Korvana";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : ".") / ".korvana";
}

fs::path project_root_fallback() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path() : exe.parent_path();
}

}  // namespace

EnvLocations current_env_locations() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return EnvLocations{project_root_fallback(), ec ? fs::path(".") : cwd, data_dir_fallback()};
}

EnvValues _env_values(const EnvLocations& where) {
    EnvValues values;
    std::vector<fs::path> seen;
    for (const auto& dir : {where.project_root, where.working_dir, where.data_dir}) {
        fs::path file = (dir / ".env").lexically_normal();
        bool dup = false;
        std::error_code ec;
        for (const auto& s : seen) {
            if (s == file || fs::equivalent(s, file, ec)) dup = true;
        }
        if (dup) continue;
        seen.push_back(file);
        if (fs::is_regular_file(file, ec)) read_env_file(file, values);
    }
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        values[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    return values;
}

std::string env_get(const EnvValues& values, const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

fs::path _env_path(const EnvLocations& where) {
    std::error_code ec;
    for (const auto& dir : {where.working_dir, where.project_root}) {
        fs::path file = dir / ".env";
        if (fs::exists(file, ec)) return file;
    }
    return where.data_dir / ".env";
}

void write_env_values(const fs::path& file,
                      const std::vector<std::pair<std::string, std::string>>& values) {
    std::error_code ec;
    if (file.has_parent_path()) {
        fs::create_directories(file.parent_path(), ec);
        if (ec) throw std::runtime_error(ec.message());
    }
    // Credentials live here: a new file is created owner-only, and an
    // existing one is narrowed to owner-only before anything is written.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), file.string());
    ::fchmod(fd, 0600);
    ::close(fd);
    for (const auto& [key, value] : values) set_key(file, key, value);
}

void load_env_file(const fs::path& file, bool override) {
    EnvValues values;
    read_env_file(file, values);
    for (const auto& [key, value] : values) ::setenv(key.c_str(), value.c_str(), override ? 1 : 0);
}

std::string _mask_secret(std::string_view value) {
    if (value.empty()) return "";
    std::size_t n = base::length(value);
    std::string tail = n <= 4 ? std::string(value) : base::substr(value, n - 4);
    return "•••• " + tail;
}

std::string _mask_phone(std::string_view phone) {
    std::string trimmed = base::trim(phone);
    std::string digits;
    for (char c : trimmed) {
        if (c >= '0' && c <= '9') digits += c;
    }
    if (digits.size() < 4) return trimmed.empty() ? "-" : trimmed;
    return "+" + digits.substr(0, 1) + "***" + digits.substr(digits.size() - 4);
}

}  // namespace app
