// The small JSON texts kept in columns and files (a run's keywords, a lead's
// reasons), read and written without the full library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// A JSON text read as a flat mapping.
struct JsonFields {
    bool is_json = false;
    bool is_object = false;
    // Not a mapping: the value as a text (a string as it is, else its one-line JSON).
    std::string text;
    // A mapping: each key in order with its value as a text the same way, none for null.
    std::vector<std::pair<std::string, std::optional<std::string>>> fields;

    // The field's value (none inside for null); nullptr when the key is not there.
    const std::optional<std::string>* find(std::string_view key) const;
};
JsonFields read_json_fields(std::string_view text);

// A number as the one-line JSON form writes it (2.5, 3.0, 1e+20).
std::string json_number(double value);
// Only the string items of a JSON array, in order; nothing for anything else.
std::vector<std::string> json_array_strings(std::string_view text);

}  // namespace base
