#include "app/keywords.h"

#include "app/app_paths.h"
#include "app/config_files.h"
#include "base/json_fwd.h"
#include "base/text.h"

namespace app {
namespace {

constexpr const char* KEY = "keywords_for_search";

}  // namespace

std::vector<std::string> get_keywords() {
    return config_texts(load_yaml_file(chats_path()), KEY);
}

std::vector<std::string> set_keywords(const std::vector<std::string>& keywords) {
    std::vector<std::string> cleaned;
    for (const auto& k : keywords)
        if (auto t = base::trim(k); !t.empty()) cleaned.push_back(std::move(t));
    const auto path = chats_path();
    auto doc = load_yaml_file(path);
    config_set_texts(doc.get(), KEY, cleaned);
    write_yaml_file(path, doc);
    return cleaned;
}

}  // namespace app
