// The keyword list that drives every search: `keywords_for_search` of
// chats.yaml in the data directory.
#pragma once

#include <string>
#include <vector>

namespace app {

// An empty file, a missing key or an empty value gives an empty list. A
// missing chats.yaml (no default to seed it) or invalid YAML throws
// ConfigError.
std::vector<std::string> get_keywords();

// Trims every item and drops the empty ones (order and duplicates kept), stores
// the list in chats.yaml keeping every other key and the key order, and
// returns the stored list. Writes nothing when chats.yaml is missing or
// unreadable (throws ConfigError).
std::vector<std::string> set_keywords(const std::vector<std::string>& keywords);

}  // namespace app
