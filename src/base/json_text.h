// The small JSON texts kept in columns and files (a run's keywords, a lead's
// reasons), read and written without the full library.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// The one-line form (as dump_json) of an array of strings.
std::string json_string_array(const std::vector<std::string>& items);

// A JSON text read as a list.
struct JsonList {
    bool is_json = false;  // the text is JSON at all
    bool is_array = false;
    // Each item of an array: a string as it is, anything else as its one-line
    // JSON text (dump_json); `nulls` marks the items that are null ("null").
    std::vector<std::string> items;
    std::vector<bool> nulls;
};
JsonList read_json_list(std::string_view text);
// Only the string items of a JSON array, in order; nothing for anything else.
std::vector<std::string> json_array_strings(std::string_view text);

}  // namespace base
