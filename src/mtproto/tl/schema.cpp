/*
 * Turns TL type and declaration text into Type and Constructor values and keeps them in a table
 * searched by id or by name. Constructors come in by two routes: generated() copies the raw
 * arrays, whose conditions are already resolved to indices, while parse_declaration reads text and
 * resolves conditions through make_param. Both routes end in finish(), and add_if_absent then
 * stores the entry unless its id is taken. Stored entries are not moved or erased, so the pointers
 * that find() and all() return outlast the lock and stay valid as long as the schema.
 */
#include "mtproto/tl/schema.h"

#include <cctype>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>

#include "mtproto/tl/schema_data.h"

namespace mtproto::tl {
namespace {

// Tells a bare name from a boxed one for parse_type. A name with nothing after its last dot counts
// as not lowercase.
bool starts_with_lower(std::string_view name) {
    // "storage.fileJpeg" is a constructor, "storage.FileType" a type: the part
    // after the namespace decides.
    const auto dot = name.rfind('.');
    const auto base = dot == std::string_view::npos ? name : name.substr(dot + 1);
    // The cast is needed because std::islower is undefined for a negative char.
    return !base.empty() && std::islower(static_cast<unsigned char>(base.front())) != 0;
}

// The result is a view into the caller's buffer, and is empty when the input is all whitespace.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Together with std::equal_to<>, is_transparent lets by_name be searched with a string_view
// without building a std::string for each lookup.
struct StringHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

}  // namespace

// Built-in names are compared before the lowercase rule, because `int` or `string` would otherwise
// be taken for a bare constructor name. Throws std::invalid_argument on empty or malformed text.
Type parse_type(std::string_view text) {
    text = trim(text);
    if (text.empty()) throw std::invalid_argument("empty TL type");
    Type t;
    // Matches `prefix...>` and parses what lies between, recursively. For `Vector<int>` the prefix
    // has 7 characters and the text 11, so the element is the 3 characters from position 7.
    // `Vector<>` has 8, fails the size test, and is later rejected as a name containing `<`.
    auto generic = [&](std::string_view prefix, TypeKind kind) {
        if (text.size() <= prefix.size() + 1 || text.substr(0, prefix.size()) != prefix ||
            text.back() != '>') {
            return false;
        }
        t.kind = kind;
        t.elem = std::make_shared<const Type>(
            parse_type(text.substr(prefix.size(), text.size() - prefix.size() - 1)));
        return true;
    };
    if (generic("Vector<", TypeKind::Vector) || generic("vector<", TypeKind::BareVector)) return t;
    if (text == "int") {
        t.kind = TypeKind::Int;
    } else if (text == "long" || text == "int53") {
        // `int53` shares the kind of `long`, so to_string gives `long` for both.
        t.kind = TypeKind::Long;
    } else if (text == "double") {
        t.kind = TypeKind::Double;
    } else if (text == "int128") {
        t.kind = TypeKind::I128;
    } else if (text == "int256") {
        t.kind = TypeKind::I256;
    } else if (text == "string" || text == "bytes") {
        t.kind = TypeKind::String;
    } else if (text == "Bool") {
        t.kind = TypeKind::Bool;
    } else if (text == "true") {
        t.kind = TypeKind::True;
    } else if (text == "#") {
        t.kind = TypeKind::Flags;
    } else if (text == "!X") {
        t.kind = TypeKind::Query;
    } else if (text == "X" || text == "Object") {
        t.kind = TypeKind::Any;
    } else if (text.front() == '%') {
        t.kind = TypeKind::Bare;
        t.name = std::string(text.substr(1));
    } else if (starts_with_lower(text)) {
        t.kind = TypeKind::Bare;
        t.name = std::string(text);
    } else {
        t.kind = TypeKind::Boxed;
        t.name = std::string(text);
    }
    // Built-in kinds leave the name empty and pass straight through. For named kinds this also
    // catches an unclosed `Vector<int`, which falls through to the boxed case with `<` in its
    // name.
    for (char c : t.name) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) {
            throw std::invalid_argument("bad TL type: " + std::string(text));
        }
    }
    return t;
}

// Gives one spelling per kind, so it is not an exact inverse of parse_type: `string` comes back as
// `bytes`, and a lowercase constructor name gains a leading `%`.
std::string to_string(const Type& type) {
    switch (type.kind) {
        case TypeKind::Int:
            return "int";
        case TypeKind::Long:
            return "long";
        case TypeKind::Double:
            return "double";
        case TypeKind::I128:
            return "int128";
        case TypeKind::I256:
            return "int256";
        case TypeKind::String:
            return "bytes";
        case TypeKind::Bool:
            return "Bool";
        case TypeKind::True:
            return "true";
        case TypeKind::Flags:
            return "#";
        case TypeKind::Boxed:
            return type.name;
        case TypeKind::Bare:
            return "%" + type.name;
        case TypeKind::Vector:
            return "Vector<" + to_string(*type.elem) + ">";
        case TypeKind::BareVector:
            return "vector<" + to_string(*type.elem) + ">";
        case TypeKind::Query:
            return "!X";
        case TypeKind::Any:
            return "X";
    }
    return "?";
}

// The index is also the position of the field's value in an Object built from this constructor.
// Returns -1 for an unknown name.
int Constructor::param_index(std::string_view field) const {
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].name == field) return static_cast<int>(i);
    }
    return -1;
}

namespace {

// Builds one parameter, splitting off a condition if there is one. `flags.13?long` gives field
// `flags`, bit 13 and type `long`; flag_param becomes the index of `flags` within `before`.
Param make_param(std::string name, std::string_view type_text, const std::vector<Param>& before,
                 const std::string& ctor_name) {
    Param p;
    p.name = std::move(name);
    const auto q = type_text.find('?');
    if (q != std::string_view::npos) {
        const auto cond = type_text.substr(0, q);
        const auto dot = cond.find('.');
        if (dot == std::string_view::npos) throw std::invalid_argument(ctor_name + ": bad condition");
        const auto field = cond.substr(0, dot);
        int index = -1;
        // Only earlier parameters of kind Flags qualify, since a reader must already hold the
        // flags word when it reaches a conditional field.
        for (std::size_t i = 0; i < before.size(); ++i) {
            if (before[i].name == field && before[i].type.kind == TypeKind::Flags)
                index = static_cast<int>(i);
        }
        if (index < 0) throw std::invalid_argument(ctor_name + ": condition on unknown field");
        const int bit = std::stoi(std::string(cond.substr(dot + 1)));
        // A flags word has 32 bits.
        if (bit < 0 || bit > 31) throw std::invalid_argument(ctor_name + ": flag bit out of range");
        p.flag_param = index;
        p.bit = bit;
        type_text = type_text.substr(q + 1);
    }
    p.type = parse_type(type_text);
    // A `true` field takes no bytes of its own; its value is the flag bit, so without a condition
    // it would have nowhere to be stored.
    if (p.type.kind == TypeKind::True && p.flag_param < 0) {
        throw std::invalid_argument(ctor_name + ": `true` outside a flag");
    }
    return p;
}

// Last step for both routes: parses the result type and stores its canonical spelling in `type`. A
// constructor with a bare, vector or built-in result is refused; a method may have one.
Constructor finish(Constructor c, std::string_view result_text) {
    c.result = parse_type(result_text);
    c.type = to_string(c.result);
    if (c.result.kind == TypeKind::Any) c.type = "X";
    if (!c.is_method && c.result.kind != TypeKind::Boxed) {
        throw std::invalid_argument(c.name + ": a constructor must belong to a named type");
    }
    return c;
}

}  // namespace

// Reads `name#hexid param:type ... = Result`, with an optional closing semicolon. Malformed text
// is reported by exception, so no partly filled Constructor is returned.
Constructor parse_declaration(std::string_view text, bool is_method) {
    text = trim(text);
    if (!text.empty() && text.back() == ';') text = trim(text.substr(0, text.size() - 1));
    const auto eq = text.rfind('=');
    if (eq == std::string_view::npos) throw std::invalid_argument("TL declaration without '='");
    const auto result = trim(text.substr(eq + 1));
    auto lhs = trim(text.substr(0, eq));

    Constructor c;
    c.is_method = is_method;
    // Cuts the next whitespace-separated word off the front of lhs. It returns an empty view once
    // lhs is used up, which ends the parameter loop.
    auto next_token = [&]() {
        lhs = trim(lhs);
        std::size_t n = 0;
        while (n < lhs.size() && !std::isspace(static_cast<unsigned char>(lhs[n]))) ++n;
        auto tok = lhs.substr(0, n);
        lhs.remove_prefix(n);
        return tok;
    };
    const auto head = next_token();
    const auto hash = head.find('#');
    if (hash == std::string_view::npos || hash == 0)
        throw std::invalid_argument("TL declaration without #id");
    c.name = std::string(head.substr(0, hash));
    const auto id_text = std::string(head.substr(hash + 1));
    std::size_t used = 0;
    const unsigned long id = std::stoul(id_text, &used, 16);
    // std::stoul stops at the first character that is not a hex digit, so `used` exposes trailing
    // junk. The range test matters where unsigned long is wider than 32 bits.
    if (used != id_text.size() || id > 0xffffffffUL) throw std::invalid_argument(c.name + ": bad id");
    c.id = static_cast<std::uint32_t>(id);
    for (auto tok = next_token(); !tok.empty(); tok = next_token()) {
        // A braced token declares a type variable and has no field on the wire.
        if (tok.front() == '{') continue;  // {X:Type}
        const auto colon = tok.find(':');
        if (colon == std::string_view::npos) throw std::invalid_argument(c.name + ": bad parameter");
        // make_param runs before push_back, so c.params holds exactly the parameters to the left
        // of this one.
        c.params.push_back(
            make_param(std::string(tok.substr(0, colon)), tok.substr(colon + 1), c.params, c.name));
    }
    return finish(std::move(c), result);
}

// The mutex guards all three containers: lookups take it shared, additions take it exclusively.
struct Schema::Impl {
    mutable std::shared_mutex mutex;
    // A deque keeps references to its elements valid when it grows at the end, which both maps and
    // every pointer handed out depend on. A vector would move the entries.
    std::deque<Constructor> storage;
    std::unordered_map<std::uint32_t, const Constructor*> by_id;
    std::unordered_map<std::string, const Constructor*, StringHash, std::equal_to<>> by_name;
};

Schema::Schema() : impl_(std::make_unique<Impl>()) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
Schema::~Schema() = default;

// Parameters of all constructors lie in one flat array: with first_param 5 and param_count 3, a
// constructor owns entries 5, 6 and 7.
std::unique_ptr<Schema> Schema::generated() {
    auto schema = std::make_unique<Schema>();
    const auto& table = data::generated_table();
    schema->layer_ = table.layer;
    for (std::size_t i = 0; i < table.constructor_count; ++i) {
        const auto& raw = table.constructors[i];
        Constructor c;
        c.id = raw.id;
        c.name = raw.name;
        c.is_method = raw.is_method;
        for (std::size_t k = 0; k < raw.param_count; ++k) {
            const auto& rp = table.params[raw.first_param + k];
            Param p;
            p.name = rp.name;
            p.type = parse_type(rp.type);
            // flag_param is already an index within the constructor, so make_param and its checks
            // are not involved.
            p.flag_param = rp.flag_param;
            p.bit = rp.bit;
            c.params.push_back(std::move(p));
        }
        schema->add_if_absent(finish(std::move(c), raw.result));
    }
    return schema;
}

const Constructor* Schema::find(std::uint32_t id) const {
    std::shared_lock lock(impl_->mutex);
    const auto it = impl_->by_id.find(id);
    return it == impl_->by_id.end() ? nullptr : it->second;
}

const Constructor* Schema::find(std::string_view name) const {
    std::shared_lock lock(impl_->mutex);
    const auto it = impl_->by_name.find(name);
    return it == impl_->by_name.end() ? nullptr : it->second;
}

// Returns false and drops ctor when the id is already present.
bool Schema::add_if_absent(Constructor ctor) {
    std::unique_lock lock(impl_->mutex);
    // The test and the insertion share one exclusive lock, so two threads adding the same id
    // cannot both get past it.
    if (impl_->by_id.count(ctor.id) != 0) return false;
    // From here on only `stored` may be used, as ctor has been moved from.
    const Constructor& stored = impl_->storage.emplace_back(std::move(ctor));
    impl_->by_id.emplace(stored.id, &stored);
    // A name keeps its first entry: an older layout added later under the same
    // name is reachable by id only, so make("message") builds the current one.
    impl_->by_name.emplace(stored.name, &stored);
    return true;
}

std::size_t Schema::size() const {
    std::shared_lock lock(impl_->mutex);
    return impl_->storage.size();
}

// A snapshot in insertion order; entries added later do not appear in it.
std::vector<const Constructor*> Schema::all() const {
    std::shared_lock lock(impl_->mutex);
    std::vector<const Constructor*> out;
    out.reserve(impl_->storage.size());
    for (const auto& c : impl_->storage) out.push_back(&c);
    return out;
}

// Built on first use, with initialisation that is thread-safe by the language rules. The schema is
// released and never destroyed, so objects pointing at its constructors stay usable during program
// exit.
Schema& default_schema() {
    static Schema* const schema = [] {
        auto s = Schema::generated();
        // Comes second so that generated layouts keep their ids and names.
        register_older_layouts(*s);
        return s.release();
    }();
    return *schema;
}

}  // namespace mtproto::tl
