#include "app/environment.h"

#include "app/app_paths.h"
#include "base/env_file.h"
#include "base/file_modes.h"
#include "base/paths.h"
#include "base/text.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace app {
namespace fs = std::filesystem;

EnvLocations current_env_locations() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return EnvLocations{project_root(), ec ? fs::path(".") : cwd, user_data_dir(), program_dir()};
}

EnvValues merge_env(const std::vector<EnvSource>& sources) {
    EnvValues values;
    for (const auto& source : sources) {
        std::error_code ec;
        // A missing file adds nothing and is no error.
        if (source.file && !fs::is_regular_file(*source.file, ec)) continue;
        const base::EnvPairs pairs =
            source.file ? base::read_env_file(*source.file) : base::process_env_pairs();
        for (const auto& [key, value] : pairs) values[key] = value;
    }
    return values;
}

std::vector<EnvSource> settings_env_sources(const EnvLocations& where) {
    std::vector<EnvSource> sources;
    std::vector<fs::path> seen;
    for (const auto& dir : {where.project_root, where.working_dir, where.data_dir}) {
        fs::path file = (dir / ".env").lexically_normal();
        bool dup = false;
        std::error_code ec;
        for (const auto& s : seen) {
            // Comparing paths catches equal names even when no file exists; equivalent() also
            // catches symlinks to the same file. A duplicate keeps its first, lower-ranking place.
            if (s == file || fs::equivalent(s, file, ec)) dup = true;
        }
        if (dup) continue;
        seen.push_back(file);
        sources.push_back(EnvSource::env_file(file));
    }
    sources.push_back(EnvSource::process());
    return sources;
}

// Here the data folder's .env beats the process. With KEY=1 in the root, 2 in the process and 3 in
// the data folder, this order gives 3, while settings_env_sources() gives 2.
std::vector<EnvSource> run_env_sources(const EnvLocations& where) {
    return {EnvSource::env_file(where.project_root / ".env"), EnvSource::process(),
            EnvSource::env_file(where.data_dir / ".env")};
}

EnvValues settings_env_values(const EnvLocations& where) {
    return merge_env(settings_env_sources(where));
}

void load_run_environment(const EnvLocations& where) {
    for (const auto& [key, value] : merge_env(run_env_sources(where))) {
        if (base::get_process_env(key) != value) base::set_process_env(key, value);
    }
}

std::string env_get(const EnvValues& values, const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
}

fs::path settings_env_path(const EnvLocations& where) {
    std::error_code ec;
    for (const auto& dir : {where.working_dir, where.project_root}) {
        fs::path file = dir / ".env";
        if (fs::exists(file, ec)) return file;
    }
    // This file may not exist yet; write_env_values() creates it and its folder.
    return where.data_dir / ".env";
}

void write_env_values(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& values) {
    std::error_code ec;
    if (file.has_parent_path()) {
        fs::create_directories(file.parent_path(), ec);
        if (ec)
            throw std::runtime_error("Не удалось создать папку " + base::path_text(file.parent_path()) +
                                     ": " + base::fs_failure_reason(ec));
    }
    // Credentials live here: a new file is created owner-only, and an
    // existing one is narrowed to owner-only before anything is written.
    try {
        base::make_owner_only(file);
    } catch (const std::system_error& e) {
        throw std::runtime_error("Не удалось записать файл " + base::path_text(file) + ": " +
                                 base::fs_failure_reason(e.code()));
    }
    for (const auto& [key, value] : values) base::set_env_key(file, key, value);
}

void save_settings_env(const std::vector<std::pair<std::string, std::string>>& values,
                       const EnvLocations& where) {
    if (values.empty()) return;
    write_env_values(settings_env_path(where), values);
    // Reached only after the file was written, so a failed save leaves the process environment as
    // it was.
    for (const auto& [key, value] : values) base::set_process_env(key, value);
}

void load_env_file(const fs::path& file, bool override) {
    base::load_env_file(file, override);
}

std::string mask_secret(std::string_view value) {
    if (value.empty()) return "";
    std::size_t n = base::length(value);
    std::string tail = n <= 4 ? std::string(value) : base::substr(value, n - 4);
    return "•••• " + tail;
}

// "+7 912 345-67-89" keeps its first and last four digits and becomes "+7***6789".
std::string mask_phone(std::string_view phone) {
    std::string trimmed = base::trim(phone);
    std::string digits;
    for (char c : trimmed) {
        if (c >= '0' && c <= '9') digits += c;
    }
    // Keeps size() - 4 below from wrapping around on short input; blank input shows as "-".
    if (digits.size() < 4) return trimmed.empty() ? "-" : trimmed;
    return "+" + digits.substr(0, 1) + "***" + digits.substr(digits.size() - 4);
}

}  // namespace app
