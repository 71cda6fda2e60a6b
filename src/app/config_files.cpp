#include "app/config_files.h"

#include "base/paths.h"

#include "base/env_file.h"
#include "base/json.h"
#include "base/text.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

namespace app {
namespace {

bool one_of(const std::string& s, std::initializer_list<const char*> words) {
    for (const char* w : words)
        if (s == w) return true;
    return false;
}

std::string without_underscores(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '_') out += c;
    return out;
}

bool is_digit_in(char c, int base_) {
    if (base_ == 8) return c >= '0' && c <= '7';
    if (base_ == 16) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    return c >= '0' && c <= '9';
}

// `s` from `pos` holds only digits of `base_` and underscores, and at least
// one digit when `need_digit`.
bool digits_only(std::string_view s, std::size_t pos, int base_, bool need_digit = true) {
    bool any = false;
    for (std::size_t i = pos; i < s.size(); ++i) {
        if (s[i] == '_') continue;
        if (!is_digit_in(s[i], base_)) return false;
        any = true;
    }
    // Underscores alone make no number, so "0x__" fails. For decimals the caller has already
    // checked the first digit and passes need_digit as false, which lets a lone "7" through.
    return any || !need_digit;
}

// YAML 1.1 float: [-+]?(digits? "." digits* exponent? | digits exponent),
// where digits may hold underscores and the exponent is [eE][-+]?[0-9]+.
// One pass, no backtracking, so no input length can exhaust the stack.
bool is_plain_float(std::string_view s) {
    std::size_t i = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    const std::size_t int_start = i;
    while (i < s.size() && (is_digit_in(s[i], 10) || (s[i] == '_' && i > int_start))) ++i;
    const bool has_int = i > int_start;
    bool has_point = false;
    if (i < s.size() && s[i] == '.') {
        has_point = true;
        ++i;
        while (i < s.size() && (is_digit_in(s[i], 10) || s[i] == '_')) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
        const std::size_t exp_start = i;
        while (i < s.size() && is_digit_in(s[i], 10)) ++i;
        // An exponent needs a digit, so "1e" and "1e+" stay text.
        if (i == exp_start) return false;
    } else if (!has_point) {
        return false;  // digits alone are an integer
    }
    // "1.2.3" stops at the second point, short of the end, and is no float. A lone "." passes
    // here; resolve_plain() turns it away by asking for a digit.
    return i == s.size() && (has_int || has_point);
}

// Resolves a plain scalar as YAML 1.1 loaders do; nothing when it is text.
std::optional<base::Json> resolve_plain(const std::string& s) {
    if (one_of(s, {"", "~", "null", "Null", "NULL"})) return base::Json(nullptr);
    // Matched exactly in these spellings: "yEs" stays text.
    if (one_of(s, {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"})) return base::Json(true);
    if (one_of(s, {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"}))
        return base::Json(false);
    // The sign comes off first because from_chars takes no plus and the 0x prefix must be at the
    // front to be cut. Underscores go because from_chars would stop at them. "-0x1_F" is reduced
    // to "1F", read as 31 and returned as -31.
    auto parse_int = [&](std::string digits, int base_) -> std::optional<base::Json> {
        bool neg = false;
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
            neg = digits[0] == '-';
            digits.erase(0, 1);
        }
        if (base_ == 16) digits.erase(0, 2);
        digits = without_underscores(digits);
        long long v = 0;
        const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base_);
        if (ec != std::errc() || p != digits.data() + digits.size())
            return std::nullopt;  // too large: keep text
        return base::Json(neg ? -v : v);
    };
    const std::size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    const std::string_view body = std::string_view(s).substr(sign);
    // Decimal: 0, or a non-zero digit followed by digits and underscores.
    if (body == "0" || (!body.empty() && body[0] >= '1' && body[0] <= '9' && digits_only(body, 1, 10, false)))
        return parse_int(s, 10);
    if (body.size() > 2 && body[0] == '0' && body[1] == 'x' && digits_only(body, 2, 16))
        return parse_int(s, 16);
    // A leading zero means octal, so "010" is 8. "08" fails here and, having neither point nor
    // exponent, stays text.
    if (body.size() > 1 && body[0] == '0' && digits_only(body, 1, 8)) return parse_int(s, 8);
    if (is_plain_float(s) && s.find_first_of("0123456789") != std::string::npos) {
        try {
            return base::Json(std::stod(without_underscores(s)));
        } catch (const std::exception&) {
            // ".e5" and "1e999" have the shape of a float, but stod throws on them: the first has
            // no digits before the exponent, the second is out of range. Both stay text.
            return std::nullopt;
        }
    }
    const std::string lower = base::to_lower(s);
    if (one_of(lower, {".inf", "+.inf"})) return base::Json(INFINITY);
    if (lower == "-.inf") return base::Json(-INFINITY);
    if (lower == ".nan") return base::Json(NAN);
    return std::nullopt;
}

// Bounds on what one configuration file may expand to. Aliases let a few
// hundred bytes name billions of nodes; real files hold a few hundred.
constexpr std::size_t MAX_EXPANDED_NODES = 1'000'000;
constexpr std::size_t MAX_EXPANDED_BYTES = 64 * 1024 * 1024;
// to_json() recurses once per level, so this also bounds its use of the stack.
constexpr int MAX_NESTING = 200;

// Running totals for one parse. An aliased node counts again each time it is reached, since each
// visit copies its whole subtree into the JSON.
struct Expansion {
    std::size_t nodes = 0;
    std::size_t bytes = 0;
};

class TooLarge : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The same budget object runs through the whole recursion, so the totals cover the tree and not
// one branch. The root has depth 0: depth 200 is accepted and 201 throws.
base::Json to_json(const YAML::Node& node, Expansion& budget, int depth) {
    if (++budget.nodes > MAX_EXPANDED_NODES)
        throw TooLarge("после раскрытия ссылок YAML больше " + std::to_string(MAX_EXPANDED_NODES) +
                       " элементов");
    if (depth > MAX_NESTING) throw TooLarge("вложенность больше " + std::to_string(MAX_NESTING) + " уровней");
    switch (node.Type()) {
        case YAML::NodeType::Undefined:
        case YAML::NodeType::Null:
            return nullptr;
        case YAML::NodeType::Sequence: {
            base::Json arr = base::Json::array();
            for (const auto& item : node) arr.push_back(to_json(item, budget, depth + 1));
            return arr;
        }
        case YAML::NodeType::Map: {
            base::Json obj = base::Json::object();
            for (const auto& kv : node) {
                // Keys are not resolved: an unquoted yes stays the key "yes". A sequence or
                // mapping used as a key becomes its YAML text. A repeated key overwrites the
                // earlier value.
                const auto key = kv.first.IsScalar() ? kv.first.Scalar() : YAML::Dump(kv.first);
                budget.bytes += key.size();
                obj[key] = to_json(kv.second, budget, depth + 1);
            }
            return obj;
        }
        case YAML::NodeType::Scalar: {
            budget.bytes += node.Scalar().size();
            if (budget.bytes > MAX_EXPANDED_BYTES)
                throw TooLarge("после раскрытия ссылок YAML больше " +
                               std::to_string(MAX_EXPANDED_BYTES / (1024 * 1024)) + " МБ текста");
            // Explicit tags skip resolving as well: !!int 5 arrives as the text "5".
            const auto& tag = node.Tag();
            // "?" marks a plain scalar; "!" a quoted one, which is always text.
            if (tag == "?") {
                if (auto v = resolve_plain(node.Scalar())) return *v;
            }
            return node.Scalar();
        }
    }
    return nullptr;
}

void emit(YAML::Emitter& out, const base::Json& v);

// Quotes "yes" and "010", which would come back as true and 8, and text with blanks at either end,
// which a plain scalar loses. Other special characters are left to the emitter's own quoting.
// Mapping keys take this path too.
void emit_string(YAML::Emitter& out, const std::string& s) {
    // Text that a loader would read back as something else must be quoted.
    if (resolve_plain(s) || s != base::trim(s))
        out << YAML::DoubleQuoted << s;
    else
        out << s;
}

void emit(YAML::Emitter& out, const base::Json& v) {
    switch (v.type()) {
        case base::Json::value_t::object:
            if (v.empty()) {
                // Block style has no form for an empty mapping, so it is written as {}; empty
                // arrays below become [] for the same reason.
                out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
                break;
            }
            out << YAML::BeginMap;
            for (const auto& [k, item] : v.items()) {
                out << YAML::Key;
                emit_string(out, k);
                out << YAML::Value;
                emit(out, item);
            }
            out << YAML::EndMap;
            break;
        case base::Json::value_t::array:
            if (v.empty()) {
                out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
                break;
            }
            out << YAML::BeginSeq;
            for (const auto& item : v) emit(out, item);
            out << YAML::EndSeq;
            break;
        case base::Json::value_t::string:
            emit_string(out, v.get_ref<const std::string&>());
            break;
        case base::Json::value_t::boolean:
            out << (v.get<bool>() ? "true" : "false");
            break;
        case base::Json::value_t::number_integer:
            out << v.get<long long>();
            break;
        case base::Json::value_t::number_unsigned:
            out << v.get<unsigned long long>();
            break;
        case base::Json::value_t::number_float: {
            const double d = v.get<double>();
            // to_chars would write "nan" and "inf", which resolve_plain() reads as text; only the
            // forms with a point come back as numbers.
            if (std::isnan(d)) {
                out << ".nan";
            } else if (std::isinf(d)) {
                out << (d > 0 ? ".inf" : "-.inf");
            } else {
                char buf[64];
                // Gives the shortest digits that read back as the same double, whatever the
                // locale.
                const auto r = std::to_chars(buf, buf + sizeof buf, d);
                std::string s(buf, r.ptr);
                // 5.0 comes out as "5" and would return as an integer without the added ".0";
                // "1e+20" is already read as a float.
                if (s.find_first_of(".eE") == std::string::npos) s += ".0";
                out << s;
            }
            break;
        }
        case base::Json::value_t::null:
        default:
            out << YAML::Null;
            break;
    }
}

}  // namespace

base::Json parse_yaml(std::string_view text) {
    // The reader takes a raw NUL for the end of the text and would hand back
    // what came before it ("k<NUL>evil.db" as "k"); YAML allows none anyway.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        const auto before = text.substr(0, nul);
        const auto line = std::count(before.begin(), before.end(), '\n') + 1;
        const auto line_start = before.rfind('\n');
        const auto column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
        throw ConfigError(fmt::format("строка {}, столбец {}: нулевой байт в тексте файла", line, column));
    }
    YAML::Node node;
    try {
        node = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        // The library's what() repeats its own name and the position; the
        // position is told here in the user's terms.
        if (e.mark.is_null()) throw ConfigError(e.msg);
        throw ConfigError(
            fmt::format("строка {}, столбец {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
    }
    base::Json j;
    try {
        Expansion budget;
        j = to_json(node, budget, 0);
    } catch (const TooLarge& e) {
        throw ConfigError(std::string("файл слишком велик: ") + e.what());
    }
    if (j.is_null()) return base::Json::object();
    return j;
}

std::string dump_yaml(const base::Json& value) {
    YAML::Emitter out;
    out.SetIndent(2);
    emit(out, value);
    std::string s = out.c_str();
    if (s.empty() || s.back() != '\n') s += '\n';
    return s;
}

base::Json read_yaml_file(const std::filesystem::path& path) {
    std::string text;
    {
        std::error_code ec;
        if (std::filesystem::is_directory(path, ec))
            throw ConfigError("Не удалось прочитать файл " + base::path_text(path) +
                              ": это папка, а не файл");
        errno = 0;
        std::FILE* f = base::open_file(path, "rb");
        if (!f) {
            const int err = errno;
            const std::error_code met =
                err ? base::path_failure({err, std::generic_category()}, path) : std::error_code();
            const std::string why = met == std::errc::no_such_file_or_directory ? "файл не найден"
                                    : met == std::errc::permission_denied ? "нет прав на чтение"
                                    : met                                 ? base::fs_failure_reason(met)
                                                                          : std::string();
            throw ConfigError("Не удалось прочитать файл " + base::path_text(path) +
                              (why.empty() ? "" : ": " + why));
        }
        char buf[64 * 1024];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        const bool failed = std::ferror(f) != 0;
        const int err = errno;
        std::fclose(f);
        // A read that fails half-way must not pass for a shorter (or empty) file.
        if (failed)
            throw ConfigError("Не удалось прочитать файл " + base::path_text(path) + ": " +
                              base::fs_failure_reason(err));
    }
    base::Json j;
    try {
        j = parse_yaml(text);
    } catch (const ConfigError& e) {
        throw ConfigError("Файл " + base::path_text(path) + " содержит неверный YAML: " + e.what());
    }
    if (!j.is_object()) throw ConfigError("Файл " + base::path_text(path) + " должен содержать словарь YAML");
    return j;
}

base::Json read_yaml_file_or_empty(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return base::Json::object();
    return read_yaml_file(path);
}

base::JsonValue load_yaml_file(const std::filesystem::path& path) {
    return read_yaml_file(path);
}

base::JsonValue load_yaml_file_or_empty(const std::filesystem::path& path) {
    return read_yaml_file_or_empty(path);
}

// The text is complete before the file is touched, so a failing dump leaves the old file alone.
// What the writer throws is turned into ConfigError, so callers handle one type.
void write_yaml_file(const std::filesystem::path& path, const base::Json& value) {
    const auto text = dump_yaml(value);
    try {
        base::write_file_atomically(path, text, 0644);
    } catch (const std::exception& e) {
        throw ConfigError(e.what());
    }
}

namespace {

// The value at a dotted path, a null included; none when a level is missing
// or not a mapping.
const base::Json* find_dotted(const base::Json& cfg, std::string_view dotted) {
    const base::Json* cur = &cfg;
    std::size_t pos = 0;
    while (true) {
        const auto dot = dotted.find('.', pos);
        const std::string key(
            dotted.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
        if (!cur->is_object()) return nullptr;
        const auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    return cur;
}

// A list item or a single value as a person wrote it.
std::string written_text(const base::Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return {};
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    return v.dump();
}

}  // namespace

const base::Json* config_value(const base::Json& cfg, std::string_view dotted) {
    const base::Json* v = find_dotted(cfg, dotted);
    return v && !v->is_null() ? v : nullptr;
}

long long config_int(const base::Json& cfg, std::string_view dotted, long long fallback) {
    const auto* v = config_value(cfg, dotted);
    if (!v) return fallback;
    if (v->is_number_integer()) return v->get<long long>();
    if (v->is_number_float()) {
        const double d = v->get<double>();
        // The fraction is cut toward zero: 3.9 gives 3 and -3.9 gives -3. Infinity and NaN have no
        // integer value and give the fallback.
        return std::isfinite(d) ? static_cast<long long>(d) : fallback;
    }
    if (v->is_string()) {
        const auto t = base::trim(v->get<std::string>());
        long long out = 0;
        const char* b = t.data();
        // from_chars takes a minus but no plus, so the plus is stepped over by hand.
        if (!t.empty() && *b == '+') ++b;
        const auto [p, ec] = std::from_chars(b, t.data() + t.size(), out);
        // The whole text must be used up: "30 days" and "3.5" give the fallback, although the
        // number 3.5 gives 3.
        if (ec == std::errc() && p == t.data() + t.size() && b != p) return out;
    }
    return fallback;
}

double config_double(const base::Json& cfg, std::string_view dotted, double fallback) {
    const auto* v = config_value(cfg, dotted);
    if (!v) return fallback;
    if (v->is_number()) return v->get<double>();
    if (v->is_string()) {
        const auto t = base::trim(v->get<std::string>());
        try {
            std::size_t used = 0;
            const double d = std::stod(t, &used);
            // "1.5x" is used only in part and gives the fallback. Text without a number, or with
            // one out of range, makes stod throw and ends in the same place.
            if (used == t.size()) return d;
        } catch (const std::exception&) {
        }
    }
    return fallback;
}

// A scalar resolved on reading has lost its spelling: an unquoted yes comes back as "true" and 010
// as "8". Lists and mappings give the fallback.
std::string config_string(const base::Json& cfg, std::string_view dotted, std::string fallback) {
    const auto* v = config_value(cfg, dotted);
    if (!v) return fallback;
    if (v->is_string()) return v->get<std::string>();
    if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
    if (v->is_number()) return v->dump();
    return fallback;
}

std::string config_file_name(const base::Json& cfg, std::string_view dotted, std::string fallback,
                             const std::filesystem::path& source) {
    std::string value = config_string(cfg, dotted, std::move(fallback));
    // The system's file calls stop at a NUL, so "k\0evil.db" would open "k".
    if (value.find('\0') != std::string::npos)
        throw ConfigError("Значение " + std::string(dotted) + " в файле " + base::path_text(source) +
                          " содержит нулевой байт и не может быть именем файла");
    return value;
}

// Numbers and text follow different rules: the number 2 is true because it is not zero, but the
// text "2" is in neither list and gives the fallback.
bool config_bool(const base::Json& cfg, std::string_view dotted, bool fallback) {
    const auto* v = config_value(cfg, dotted);
    if (!v) return fallback;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_string()) {
        const auto t = base::to_lower(base::trim(v->get<std::string>()));
        if (one_of(t, {"1", "true", "yes", "on"})) return true;
        if (one_of(t, {"0", "false", "no", "off"})) return false;
    }
    return fallback;
}

// Setting "a.b" when a is 5 drops the 5 and makes a a mapping. Storing null keeps the key, but
// config_value() then reports it as absent.
void config_set(base::Json& cfg, std::string_view dotted, base::Json value) {
    if (!cfg.is_object()) cfg = base::Json::object();
    base::Json* cur = &cfg;
    std::size_t pos = 0;
    while (true) {
        const auto dot = dotted.find('.', pos);
        const std::string key(
            dotted.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
        if (dot == std::string_view::npos) {
            (*cur)[key] = std::move(value);
            return;
        }
        auto& next = (*cur)[key];
        // operator[] adds a missing key as null, which becomes a mapping here. The insertion at
        // this level is done before cur moves to the child, so cur is not left pointing at storage
        // that an insertion moved.
        if (!next.is_object()) next = base::Json::object();
        cur = &next;
        pos = dot + 1;
    }
}

ConfigScalar config_scalar(const base::Json& cfg, std::string_view dotted) {
    const base::Json* v = find_dotted(cfg, dotted);
    return v ? scalar_of(*v) : ConfigScalar{};
}

ConfigScalar scalar_of(const base::Json& value) {
    ConfigScalar s;
    const base::Json* v = &value;
    using Kind = ConfigScalar::Kind;
    if (v->is_null()) {
        s.kind = Kind::Null;
    } else if (v->is_boolean()) {
        s.kind = Kind::Boolean;
        s.boolean = v->get<bool>();
    } else if (v->is_number_integer()) {
        s.kind = Kind::Integer;
        s.integer = v->get<std::int64_t>();
        s.is_unsigned = v->is_number_unsigned();
        if (s.is_unsigned) s.unsigned_integer = v->get<std::uint64_t>();
    } else if (v->is_number_float()) {
        s.kind = Kind::Float;
        s.number = v->get<double>();
    } else if (v->is_string()) {
        s.kind = Kind::Text;
        s.text = v->get<std::string>();
    } else {
        s.kind = Kind::Other;
    }
    return s;
}

std::vector<std::string> config_texts(const base::Json& cfg, std::string_view dotted) {
    std::vector<std::string> out;
    const base::Json* v = find_dotted(cfg, dotted);
    if (!v || v->is_null()) return out;
    if (v->is_array()) {
        for (const auto& item : *v)
            if (!item.is_null()) out.push_back(written_text(item));
    } else if (auto s = written_text(*v); !s.empty()) {
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<std::string> config_strings(const base::Json& cfg, std::string_view dotted) {
    std::vector<std::string> out;
    const base::Json* v = find_dotted(cfg, dotted);
    if (!v || !v->is_array()) return out;
    for (const auto& item : *v)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

std::vector<ConfigRecord> config_records(const base::Json& cfg, std::string_view dotted,
                                         const std::vector<std::string>& keys) {
    std::vector<ConfigRecord> out;
    const base::Json* v = find_dotted(cfg, dotted);
    if (!v || !v->is_array()) return out;
    for (const auto& item : *v) {
        ConfigRecord r;
        for (const auto& key : keys) {
            const base::Json* field = item.is_object() ? find_dotted(item, key) : nullptr;
            const bool text = field && field->is_string();
            r.raw.push_back(text ? field->get<std::string>() : std::string());
            r.texts.push_back(base::trim(r.raw.back()));
            r.is_text.push_back(text);
        }
        out.push_back(std::move(r));
    }
    return out;
}

void config_set_int(base::Json& cfg, std::string_view dotted, std::int64_t value) {
    config_set(cfg, dotted, base::Json(value));
}

void config_set_bool(base::Json& cfg, std::string_view dotted, bool value) {
    config_set(cfg, dotted, base::Json(value));
}

void config_set_text(base::Json& cfg, std::string_view dotted, const std::string& value) {
    config_set(cfg, dotted, base::Json(value));
}

void config_set_null(base::Json& cfg, std::string_view dotted) {
    config_set(cfg, dotted, base::Json(nullptr));
}

void config_set_texts(base::Json& cfg, std::string_view dotted, const std::vector<std::string>& texts) {
    config_set(cfg, dotted, base::Json(texts));
}

}  // namespace app
