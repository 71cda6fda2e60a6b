/*
 * Gives checked access to TL values and to objects whose fields are addressed by name. An Object
 * pairs a pointer to its Constructor with a vector of values in parameter order, so a field name
 * becomes a position through param_index. Reading is lenient, with a missing field giving an empty
 * value, while the typed accessors and set() throw TypeError on a mismatch. The constructor is not
 * copied, so the schema that owns it must outlive the object.
 */
#include "mtproto/tl/value.h"

#include "mtproto/tl/schema.h"

namespace mtproto::tl {
namespace {

// One shared empty value, so that operator[] can return a reference even when there is no such
// field.
const Value& absent_value() {
    static const Value v;
    return v;
}

template <class T>
const T& get(const Value::Storage& s, const char* what) {
    if (const T* p = std::get_if<T>(&s)) return *p;
    throw TypeError(std::string("TL value is not ") + what);
}

template <class T>
T& get(Value::Storage& s, const char* what) {
    if (T* p = std::get_if<T>(&s)) return *p;
    throw TypeError(std::string("TL value is not ") + what);
}

}  // namespace

bool Value::as_bool() const {
    return get<bool>(v_, "a Bool");
}
std::int32_t Value::as_int() const {
    return get<std::int32_t>(v_, "an int");
}
// An int is widened, so callers can read either width. The reverse does not hold: as_int throws on
// a stored long.
std::int64_t Value::as_long() const {
    if (const auto* i = std::get_if<std::int32_t>(&v_)) return *i;
    return get<std::int64_t>(v_, "a long");
}
double Value::as_double() const {
    return get<double>(v_, "a double");
}
const Int128& Value::as_int128() const {
    return get<Int128>(v_, "an int128");
}
const Int256& Value::as_int256() const {
    return get<Int256>(v_, "an int256");
}
const Bytes& Value::as_bytes() const {
    return get<Bytes>(v_, "a string");
}
const Value::Vector& Value::as_vector() const {
    return get<Vector>(v_, "a vector");
}
Value::Vector& Value::as_vector() {
    return get<Vector>(v_, "a vector");
}
const Object& Value::as_object() const {
    return get<Object>(v_, "an object");
}
Object& Value::as_object() {
    return get<Object>(v_, "an object");
}

Object::Object(const Constructor& ctor) : ctor_(&ctor), fields_(ctor.params.size()) {
    // `true` flags read as false until set, as they do after decoding.
    for (std::size_t i = 0; i < ctor.params.size(); ++i) {
        if (ctor.params[i].type.kind == TypeKind::True) fields_[i] = false;
    }
}

// Takes values already in parameter order. Only their number is checked, not their kinds.
Object::Object(const Constructor& ctor, std::vector<Value> fields)
    : ctor_(&ctor), fields_(std::move(fields)) {
    if (fields_.size() != ctor.params.size())
        throw std::invalid_argument(ctor.name + ": wrong number of fields");
}

const Constructor& Object::constructor() const {
    if (ctor_ == nullptr) throw TypeError("null TL object");
    return *ctor_;
}

std::uint32_t Object::id() const {
    return constructor().id;
}
const std::string& Object::name() const {
    return constructor().name;
}
const std::string& Object::type() const {
    return constructor().type;
}

// For a `true` field this returns the flag itself, because such a field holds false rather than
// being empty when unset. Other fields count as soon as a value is present.
bool Object::has(std::string_view field) const {
    if (ctor_ == nullptr) return false;
    const int i = ctor_->param_index(field);
    if (i < 0) return false;
    const Value& v = fields_[static_cast<std::size_t>(i)];
    if (ctor_->params[static_cast<std::size_t>(i)].type.kind == TypeKind::True) {
        const bool* b = std::get_if<bool>(&v.storage());
        return b != nullptr && *b;
    }
    return v.present();
}

// A null object, an unknown name and an unset field all give an empty value; use has() or the
// constructor to tell them apart.
const Value& Object::operator[](std::string_view field) const {
    if (ctor_ == nullptr) return absent_value();
    const int i = ctor_->param_index(field);
    return i < 0 ? absent_value() : fields_[static_cast<std::size_t>(i)];
}

// Replaces the value without checking it against the parameter's type. On a null object
// constructor() throws first, so ctor_ can be dereferenced below.
Object& Object::set(std::string_view field, Value v) {
    const int i = constructor().param_index(field);
    if (i < 0) throw TypeError(ctor_->name + " has no field " + std::string(field));
    fields_[static_cast<std::size_t>(i)] = std::move(v);
    return *this;
}

// Constructors from different schemas count as equal when their ids match, so the pointers are
// only a shortcut. Two null objects share a null pointer and go straight to the field comparison.
bool operator==(const Object& a, const Object& b) {
    if (a.ctor_ != b.ctor_) {
        if (a.ctor_ == nullptr || b.ctor_ == nullptr || a.ctor_->id != b.ctor_->id) return false;
    }
    return a.fields_ == b.fields_;
}

// Looks up by name, so where several layouts share one, the first registered is used. Fields not
// listed stay unset, and `true` flags stay false.
Object make(const Schema& schema, std::string_view name, std::initializer_list<Field> fields) {
    const Constructor* c = schema.find(name);
    if (c == nullptr) throw TypeError("unknown TL constructor " + std::string(name));
    Object obj(*c);
    // Elements of an initializer_list are const, so each value is copied. If a field is listed
    // twice, the later value stays.
    for (const auto& f : fields) obj.set(f.first, f.second);
    return obj;
}

Object make(std::string_view name, std::initializer_list<Field> fields) {
    return make(default_schema(), name, fields);
}

}  // namespace mtproto::tl
