// UTF-8 text helpers. Every string in the system is UTF-8 in std::string;
// lengths and cuts count code points, never bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// Replaces every ill-formed sequence with U+FFFD. Text from peers passes here
// before anything else looks at it.
std::string valid_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

std::u32string to_u32(std::string_view s);  // ill-formed bytes become U+FFFD
std::string to_utf8(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

// Decodes one code point at s[i] (i < s.size()) and advances i. Ill-formed
// input (overlongs, surrogates, truncated sequences, > U+10FFFF) yields
// U+FFFD and consumes one byte, as every function here treats it.
char32_t decode_one(std::string_view s, std::size_t& i);

// White space as Python's str.isspace() sees it (Unicode Zs, and the C0/C1
// separators), which is what the stored data was written against.
bool is_space(char32_t cp);

std::string trim(std::string_view s);
// Runs of white space become one blank; leading and trailing space is dropped.
std::string collapse_whitespace(std::string_view s);

// Full Unicode lower case (including the two-code-point result for U+0130).
std::string to_lower(std::string_view s);
// Unicode case folding, for caseless comparison.
std::string case_fold(std::string_view s);

// Lower case, "ё" as "е", white space collapsed and trimmed.
std::string normalize_text(std::string_view s);

std::size_t length(std::string_view s);              // in code points
std::string cut(std::string_view s, std::size_t n);  // the first n code points
std::string substr(std::string_view s, std::size_t from, std::size_t n = std::string::npos);

// Characters with which a stranger's text could drive a terminal or make a
// line read other than it is: C0 controls but tab and line feed, DEL, C1
// controls, and the bidirectional embeddings, overrides and isolates.
bool is_unsafe_control(char32_t cp);
// Each such character as a visible escape ("\x1b", "\u202e"), ill-formed
// bytes as U+FFFD: for log lines.
std::string escape_controls(std::string_view s);
// Each such character replaced by `with` (nothing by default): for text cells
// and the console.
std::string strip_controls(std::string_view s, std::string_view with = "");

bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

}  // namespace base
