// YAML configuration files (config.yaml, chats.yaml) as ordered JSON values.
//
// Reading resolves plain scalars the way YAML 1.1 loaders do (null, booleans
// including yes/no/on/off, integers, floats); quoted scalars stay text.
// Writing produces block-style YAML, non-ASCII written as is, keys in their
// order, and replaces the file atomically (temporary file beside it, then a
// rename), so a failure never leaves a partial file.
#pragma once

#include "base/json_fwd.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace app {

// Carries a Russian message that names the file.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An empty file reads as an empty mapping. A missing or unreadable file (a
// folder, a read error), text that is not valid YAML, or a file whose aliases
// expand beyond a sane size throws ConfigError naming the file.
base::Json read_yaml_file(const std::filesystem::path& path);
// A missing file reads as an empty mapping; anything else as read_yaml_file.
base::Json read_yaml_file_or_empty(const std::filesystem::path& path);
// The same, for callers that keep the value without the full JSON library.
base::JsonValue load_yaml_file(const std::filesystem::path& path);
base::JsonValue load_yaml_file_or_empty(const std::filesystem::path& path);
void write_yaml_file(const std::filesystem::path& path, const base::Json& value);

// YAML text <-> JSON value, for callers that hold the text.
base::Json parse_yaml(std::string_view text);  // throws ConfigError (without a file name)
std::string dump_yaml(const base::Json& value);

// Whether runs read public groups besides channels (a bool; missing: no).
inline constexpr const char* SOURCES_GROUPS_KEY = "sources.groups";

// Dotted-path getters on a parsed mapping ("telegram.posts_limit_per_channel").
// A missing key, a null, or a value of the wrong kind gives the default;
// numbers given as text ("30") are accepted.
const base::Json* config_value(const base::Json& cfg, std::string_view dotted);
long long config_int(const base::Json& cfg, std::string_view dotted, long long fallback);
double config_double(const base::Json& cfg, std::string_view dotted, double fallback);
std::string config_string(const base::Json& cfg, std::string_view dotted, std::string fallback);
bool config_bool(const base::Json& cfg, std::string_view dotted, bool fallback);
// A value that names a file (database.path): as config_string, but a value
// holding a NUL byte throws ConfigError naming the key and `source`.
std::string config_file_name(const base::Json& cfg, std::string_view dotted, std::string fallback,
                             const std::filesystem::path& source);
// Sets a dotted path, creating the intermediate mappings (replacing non-mappings).
void config_set(base::Json& cfg, std::string_view dotted, base::Json value);

// One configured value as what it holds, for settings whose reading depends
// on the kind of value a person wrote.
struct ConfigScalar {
    enum class Kind {
        Missing,  // not there, or a level above it is not a mapping
        Null,     // the key written without a value
        Boolean,
        Integer,
        Float,
        Text,
        Other,  // a list or a mapping
    };
    Kind kind = Kind::Missing;
    bool boolean = false;
    // Integer: the value, and whether it was read without a sign (then
    // `unsigned_integer` holds it whole and `integer` wraps beyond 2^63).
    std::int64_t integer = 0;
    std::uint64_t unsigned_integer = 0;
    bool is_unsigned = false;
    double number = 0;  // Float
    std::string text;   // Text

    bool given() const { return kind != Kind::Missing; }
};
ConfigScalar config_scalar(const base::Json& cfg, std::string_view dotted);
// The same for a value itself (Missing never).
ConfigScalar scalar_of(const base::Json& value);

// A list setting (or a single value) as the texts a person wrote: items
// without a value left out, booleans as True/False, numbers as written.
std::vector<std::string> config_texts(const base::Json& cfg, std::string_view dotted);
// Only the text items of a list setting; nothing when it is not a list.
std::vector<std::string> config_strings(const base::Json& cfg, std::string_view dotted);
// The mappings of a list setting by the texts they hold: for each item of the
// list, the trimmed text under each of `keys` (empty when missing or not a
// text), and whether each is a text at all. Nothing when it is not a list.
struct ConfigRecord {
    std::vector<std::string> texts;  // trimmed
    std::vector<std::string> raw;    // as written
    std::vector<bool> is_text;
};
std::vector<ConfigRecord> config_records(const base::Json& cfg, std::string_view dotted,
                                         const std::vector<std::string>& keys);
// Typed setters of a dotted path (as config_set).
void config_set_int(base::Json& cfg, std::string_view dotted, std::int64_t value);
void config_set_bool(base::Json& cfg, std::string_view dotted, bool value);
void config_set_text(base::Json& cfg, std::string_view dotted, const std::string& value);
void config_set_null(base::Json& cfg, std::string_view dotted);
// Sets a dotted path to a list of texts (as config_set).
void config_set_texts(base::Json& cfg, std::string_view dotted, const std::vector<std::string>& texts);

}  // namespace app
