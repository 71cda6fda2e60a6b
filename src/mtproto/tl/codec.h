#pragma once
// Encoding and decoding of TL objects through the constructor table.
//
//   std::string wire = encode(request);               // boxed: id + fields
//   Object any = decode(wire);                        // any boxed object
//   Value reply = decode_result(body, request);       // typed by the request:
//                                                     // Vector<User> etc. work
//   Object inner = decode(bytes, &consumed);          // trailing bytes allowed
//
// Decoding is strict: truncated or malformed input, an unknown constructor, a
// constructor of the wrong type, a vector count larger than the bytes left, a
// nesting deeper than MAX_DEPTH or a gzip_packed body that does not inflate
// throws mtproto::DecodeError and never reads outside the input. gzip_packed
// wrappers are unpacked wherever a boxed value is expected.
// Encoding throws EncodeError on a missing required field or a value of the
// wrong kind.
//
// Thread-safety: reentrant; the schema may gain entries concurrently.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "mtproto/tl/schema.h"
#include "mtproto/tl/value.h"

namespace mtproto::tl {

class Writer;
class Reader;

class EncodeError : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// Objects nested deeper than this are rejected (a message with a reply markup
// with rows of buttons is about 10 deep).
inline constexpr int MAX_DEPTH = 64;
// gzip_packed bodies may not inflate beyond this.
inline constexpr std::size_t MAX_INFLATED_SIZE = 64 * 1024 * 1024;

std::string encode(const Object& obj);
void encode(Writer& out, const Object& obj);  // boxed
void encode_value(Writer& out, const Value& value, const Type& type);

Object decode(std::string_view data, std::size_t* consumed = nullptr);
Object decode(const Schema& schema, std::string_view data, std::size_t* consumed = nullptr);
Value decode_value(Reader& in, const Type& type, const Schema& schema = default_schema());
Value decode_value(std::string_view data, const Type& type, const Schema& schema = default_schema());
// The type a call of `query` returns, seeing through invokeWithLayer and the
// other `!X` wrappers.
const Type& result_type(const Object& query);
Value decode_result(std::string_view data, const Object& query);

// The body of a gzip_packed value, under the limits above (DecodeError).
std::string inflate_gzip_packed(std::string_view packed);

}  // namespace mtproto::tl
