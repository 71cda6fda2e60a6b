// The one operation the reads need from a client: make a call and get the
// decoded reply, plus the peer cache. Client implements it; tests may put
// anything that answers calls behind it. The replies a run reads most come
// decoded into records (invoke_hot) rather than the generic tree.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>

#include "mtproto/client_store.h"
#include "mtproto/tl/hot_replies.h"
#include "mtproto/tl/value.h"

namespace mtproto {

class ApiCaller {
  public:
    virtual ~ApiCaller() = default;
    // Sends `request` and returns the decoded result (an Object, or a Vector
    // for methods returning Vector<T>). Throws RpcError, TimeoutError (after
    // `limit`, or the caller's default), CancelledError.
    virtual asio::awaitable<tl::Value> invoke(
        tl::Object request, std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
    // The same for a call whose result has a typed form (tl::has_hot_reply):
    // the records, holding the reply's bytes; the peers they name are
    // learned as invoke learns them. std::invalid_argument for other calls.
    virtual asio::awaitable<tl::HotReply> invoke_hot(
        tl::Object request, std::optional<std::chrono::milliseconds> limit = std::nullopt) = 0;
    // Peers seen so far, with their access hashes.
    virtual SessionStore& peers() = 0;
};

}  // namespace mtproto
