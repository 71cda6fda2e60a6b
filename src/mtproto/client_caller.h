// The one operation the reads need from a client: make a call and get the
// decoded reply, plus the peer cache. Client implements it; tests may put
// anything that answers calls behind it.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>

#include "mtproto/client_store.h"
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
    // Peers seen so far, with their access hashes.
    virtual SessionStore& peers() = 0;
};

}  // namespace mtproto
