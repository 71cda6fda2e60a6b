#pragma once
// Light declarations of the TL object model; include this in headers that only
// pass objects around. The full API is in value.h (objects and values),
// schema.h (the constructor table) and codec.h (encode/decode).

#include <array>
#include <cstdint>
#include <string>

namespace mtproto::tl {

using Bytes = std::string;  // TL `bytes` and `string` alike, raw octets
using Int128 = std::array<std::uint8_t, 16>;
using Int256 = std::array<std::uint8_t, 32>;

struct Type;
struct Param;
struct Constructor;
class Schema;
class Value;
class Object;
struct ChatRecord;
struct UserRecord;
struct MessagesReply;

}  // namespace mtproto::tl
