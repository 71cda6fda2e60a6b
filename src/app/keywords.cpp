/*
 * Reads one entry of the chats YAML file as a list of strings and stores it back. Each call reads
 * the file again, so no state is shared between calls.
 */
#include "app/keywords.h"

#include "app/app_paths.h"
#include "app/config_files.h"
#include "base/json.h"
#include "base/text.h"

namespace app {
namespace {

constexpr const char* KEY = "keywords_for_search";

// YAML may turn an unquoted item into a number or a boolean; here 2024 becomes "2024" and true
// becomes "True".
std::string item_text(const base::Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

}  // namespace

std::vector<std::string> get_keywords() {
    const auto doc = read_yaml_file(chats_path());
    std::vector<std::string> out;
    const auto it = doc.find(KEY);
    if (it == doc.end() || it->is_null()) return out;
    if (it->is_array()) {
        // Null items are skipped, but an empty string inside the list is kept.
        for (const auto& v : *it)
            if (!v.is_null()) out.push_back(item_text(v));
    } else if (auto s = item_text(*it); !s.empty()) {
        // A single value in place of a list counts as a list of one.
        out.push_back(s);
    }
    return out;
}

std::vector<std::string> set_keywords(const std::vector<std::string>& keywords) {
    std::vector<std::string> cleaned;
    for (const auto& k : keywords)
        if (auto t = base::trim(k); !t.empty()) cleaned.push_back(std::move(t));
    const auto path = chats_path();
    auto doc = read_yaml_file(path);
    doc[KEY] = cleaned;
    write_yaml_file(path, doc);
    return cleaned;
}

}  // namespace app
