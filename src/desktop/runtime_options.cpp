#include "desktop/runtime_options.h"

#include "base/json.h"
#include "base/paths.h"

#include "app/app_paths.h"
#include "app/config_files.h"
#include "desktop/desktop_constants.h"
#include "run/run_plan.h"

#include <algorithm>

namespace desktop {

namespace {

constexpr int MIN_SCORE_TO_QUALIFY = 45;

// Makes `key` a mapping unless it is one already.
base::Json& section(base::Json& data, const char* key) {
    // Indexing adds a missing key as null, which the next line turns into a mapping. A scalar or
    // list found here is replaced.
    auto& value = data[key];
    if (!value.is_object()) value = base::Json::object();
    return value;
}

}  // namespace

base::Json _read_runtime_config(const std::filesystem::path& path) {
    base::Json data = app::read_yaml_file_or_empty(path);
    if (data.is_null()) return base::Json::object();
    if (!data.is_object()) {
        throw app::ConfigError("Файл настроек " + base::path_text(path) + " не содержит набора ключей");
    }
    return data;
}

void _write_runtime_config(const std::filesystem::path& path, const base::Json& data) {
    app::write_yaml_file(path, data);
}

bool stored_include_groups() {
    try {
        return app::config_bool(_read_runtime_config(app::config_path()), app::SOURCES_GROUPS_KEY, false);
    } catch (const std::exception&) {
        return false;
    }
}

void save_parser_runtime_options(const std::filesystem::path& path, std::optional<bool> include_groups) {
    base::Json data = _read_runtime_config(path);
    // An older configuration stays without the key while groups stay off.
    if (include_groups && (*include_groups || app::config_value(data, app::SOURCES_GROUPS_KEY)))
        app::config_set(data, app::SOURCES_GROUPS_KEY, *include_groups);
    auto& telegram = section(data, "telegram");
    telegram["collection_depth"] = "normal";
    telegram["comments_per_post"] = DEFAULT_COMMENTS_PER_POST;
    auto& scoring = section(data, "scoring");
    scoring["min_score_to_qualify"] = MIN_SCORE_TO_QUALIFY;
    if (app::config_int(data, "scoring.ai_batch_limit", 0) == 0)
        scoring["ai_batch_limit"] = DEFAULT_AI_BATCH_LIMIT;
    _write_runtime_config(path, data);
}

void _save_runtime_ai_batch_limit(const std::filesystem::path& path, std::optional<std::int64_t> limit) {
    const std::int64_t wanted = limit.value_or(0) == 0 ? DEFAULT_AI_BATCH_LIMIT : *limit;
    base::Json data = _read_runtime_config(path);
    // An absent or zero limit has already become the default; a negative one, such as -5, is
    // raised to 1.
    section(data, "scoring")["ai_batch_limit"] = std::max<std::int64_t>(1, wanted);
    _write_runtime_config(path, data);
}

std::vector<run::PriceRow> stored_price_rows() {
    base::Json config = base::Json::object();
    try {
        config = app::read_yaml_file_or_empty(app::config_path());
    } catch (const std::exception&) {
        // An unreadable config.yaml is named where it is saved.
    }
    return run::price_rows(config);
}

void save_price_rows(const std::vector<run::PriceRow>& rows) {
    base::Json config = app::read_yaml_file_or_empty(app::config_path());
    if (!config.is_object()) config = base::Json::object();
    config["ai_prices"] = run::prices_config(rows);
    app::write_yaml_file(app::config_path(), config);
}

}  // namespace desktop
