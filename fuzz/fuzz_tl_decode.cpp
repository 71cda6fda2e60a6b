// libFuzzer target for the TL decoder: any input either decodes or throws
// DecodeError; whatever decodes must re-encode, and the re-encoding must
// decode back to the same bytes. The typed decoding of hot replies must take
// exactly the inputs the generic decoder takes as messages.Messages.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mtproto/errors.h"
#include "mtproto/tl/codec.h"
#include "mtproto/tl/hot_replies.h"
#include "mtproto/tl/schema.h"
#include "mtproto/tl/wire.h"

namespace {

using namespace mtproto::tl;

// Reply types whose decoding needs the expected type (vectors of primitives
// and of objects), chosen by the first input byte.
const Type& typed(std::uint8_t selector) {
    static const Type types[] = {
        parse_type("Vector<User>"),         parse_type("Vector<long>"), parse_type("Vector<int>"),
        parse_type("messages.Messages"),    parse_type("Updates"),      parse_type("Vector<Vector<Bool>>"),
        parse_type("vector<%future_salt>"), parse_type("Object"),
    };
    return types[selector % (sizeof types / sizeof types[0])];
}

void check_round_trip(const Value& v, const Type& type) {
    Writer w;
    encode_value(w, v, type);
    const std::string once = w.take();
    const Value again = decode_value(once, type);
    Writer w2;
    encode_value(w2, again, type);
    if (w2.data() != once) std::abort();
}

void check_typed_agrees(std::string_view in) {
    static const Type messages = parse_type("messages.Messages");
    bool tree = false;
    std::size_t tree_messages = 0;
    try {
        const Value v = decode_value(in, messages);
        tree = true;
        if (v.as_object().has("messages")) tree_messages = v.as_object()["messages"].as_vector().size();
    } catch (const mtproto::DecodeError&) {
    }
    bool typed = false;
    std::size_t typed_messages = 0;
    try {
        typed_messages = decode_messages(in).messages.size();
        typed = true;
    } catch (const mtproto::DecodeError&) {
    }
    if (tree != typed || tree_messages != typed_messages) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Schema& schema = default_schema();
    (void)schema;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    static const Type any = parse_type("Object");
    try {
        check_round_trip(Value(decode(in)), any);
    } catch (const mtproto::DecodeError&) {
    }
    check_typed_agrees(in);
    if (size > 0) {
        const Type& t = typed(data[0]);
        try {
            check_round_trip(decode_value(in.substr(1), t), t);
        } catch (const mtproto::DecodeError&) {
        }
    }
    return 0;
}
