// The API methods the sandbox answers, as a table from TL method name to
// handler. Sign-in and the reading methods answer from the World in the
// shapes Telegram gives (full channels with access hashes, posts with their
// `replies`, comment authors as `min` users where the world says so).
//
// The table is open: add_handler() replaces or adds a method, so the later
// sign-in steps (password, QR login) slot in beside the code sign-in.
//
// Not thread-safe: all DCs of one sandbox run on one loop. Only the
// FaultBoard is shared with the control port.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"
#include "mtproto/client_store.h"
#include "mtproto/tl/value.h"
#include "world.h"

namespace sandbox {

// What the server knows about one auth key on one DC.
struct KeyState {
    int dc = 0;
    std::optional<std::int64_t> user_id;
    bool connection_inited = false;
    int layer = 0;
};

struct CallContext {
    int dc = 0;
    KeyState& key;
};

// The handler asked for the connection to be closed instead of an answer.
struct DropConnection {};

// The serialized result of `query` (a boxed object, or a Vector<T> for the
// methods that return one).
std::string encode_result(const mtproto::tl::Value& result, const mtproto::tl::Object& query);

class Api {
public:
    using Handler = std::function<mtproto::tl::Value(CallContext&, const mtproto::tl::Object&)>;

    Api(World world, FaultBoard& faults, std::vector<mtproto::DcAddress> dcs);

    // Answers one call, unwrapping invokeWithLayer / initConnection /
    // invokeWithoutUpdates. Returns the result, nothing for a call that gets
    // no answer; throws mtproto::RpcError for an rpc_error and DropConnection.
    std::optional<mtproto::tl::Value> call(CallContext& ctx, const mtproto::tl::Object& query);

    void add_handler(const std::string& method, Handler handler);
    const World& world() const { return world_; }
    void set_dcs(std::vector<mtproto::DcAddress> dcs) { dcs_ = std::move(dcs); }

private:
    void install_defaults();
    const User& require_user(const CallContext& ctx) const;
    const Channel& require_channel(const mtproto::tl::Object& input) const;

    mtproto::tl::Object user_object(const User& u, const CallContext& ctx, bool min) const;
    mtproto::tl::Object channel_object(const Channel& c) const;
    mtproto::tl::Object post_object(const Channel& c, const Post& p) const;
    mtproto::tl::Object comment_object(const Channel& group, const Channel& channel, const Post& post,
                                       const Comment& m) const;
    mtproto::tl::Object channel_messages(std::vector<mtproto::tl::Value> messages, int count,
                                         std::vector<mtproto::tl::Value> chats,
                                         std::vector<mtproto::tl::Value> users) const;

    World world_;
    FaultBoard& faults_;
    std::vector<mtproto::DcAddress> dcs_;
    std::map<std::string, Handler> handlers_;
    std::map<std::string, std::string> code_hashes_;  // phone -> phone_code_hash
    struct Export {
        std::int64_t user_id;
        int dc;
        std::string bytes;
    };
    std::map<std::int64_t, Export> exports_;
    std::uint64_t counter_ = 0;
};

}  // namespace sandbox
