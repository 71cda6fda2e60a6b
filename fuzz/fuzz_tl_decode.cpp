// libFuzzer target for the TL decoder: any input either decodes or throws
// DecodeError; whatever decodes must re-encode, and the re-encoding must
// decode back to the same bytes. The typed decoding of hot replies must take
// exactly the inputs the generic decoder takes as messages.Messages,
// contacts.Found and messages.ChatFull, and name the same peers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mtproto/client_peers.h"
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

std::size_t messages_in(const Value& tree) {
    const Object& o = tree.as_object();
    return o.has("messages") ? o["messages"].as_vector().size() : 0;
}

std::size_t messages_in(const HotReply& typed) {
    const auto* r = std::get_if<MessagesReply>(&typed);
    return r ? r->messages.size() : 0;
}

template <class Reply>
void check_typed_agrees(std::string_view in, const char* type_name, Reply (*decode_typed)(std::string_view)) {
    static const Type type = parse_type(type_name);
    std::optional<Value> tree;
    try {
        tree = decode_value(in, type);
    } catch (const mtproto::DecodeError&) {
    }
    std::optional<HotReply> records;
    try {
        records = decode_typed(in);
    } catch (const mtproto::DecodeError&) {
    }
    if (tree.has_value() != records.has_value()) std::abort();
    if (!tree) return;
    if (messages_in(*tree) != messages_in(*records)) std::abort();
    const auto want = mtproto::collect_peers(*tree);
    const auto got = mtproto::collect_peers(*records);
    if (want.size() != got.size()) std::abort();
    for (std::size_t i = 0; i < want.size(); ++i) {
        const auto& a = want[i];
        const auto& b = got[i];
        if (a.id != b.id || a.access_hash != b.access_hash || a.kind != b.kind || a.username != b.username ||
            a.min != b.min)
            std::abort();
    }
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
    check_typed_agrees<MessagesReply>(in, "messages.Messages", &decode_messages);
    check_typed_agrees<FoundReply>(in, "contacts.Found", &decode_found);
    check_typed_agrees<ChannelFullReply>(in, "messages.ChatFull", &decode_channel_full);
    if (size > 0) {
        const Type& t = typed(data[0]);
        try {
            check_round_trip(decode_value(in.substr(1), t), t);
        } catch (const mtproto::DecodeError&) {
        }
    }
    return 0;
}
