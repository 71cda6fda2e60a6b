// An ApiCaller that answers from a sandbox Api in-process, through the real
// codec in both directions (request encoded and decoded as the server sees
// it, the result encoded and decoded as the client sees it), so shapes that
// would not survive the wire fail here too. No session layer, no sockets.
#pragma once

#include <memory>

#include "api.h"
#include "mtproto/client_caller.h"

namespace sandbox_test {

class DirectCaller final : public mtproto::ApiCaller {
  public:
    DirectCaller(sandbox::Api& api, int dc, std::optional<std::int64_t> user_id);

    asio::awaitable<mtproto::tl::Value> invoke(mtproto::tl::Object request,
                                               std::optional<std::chrono::milliseconds> limit) override;
    asio::awaitable<mtproto::tl::HotReply> invoke_hot(
        mtproto::tl::Object request, std::optional<std::chrono::milliseconds> limit) override;
    mtproto::SessionStore& peers() override { return store_; }

    sandbox::KeyState& key() { return key_; }
    int calls() const { return calls_; }

  private:
    std::string answer(const mtproto::tl::Object& request);

    sandbox::Api& api_;
    sandbox::KeyState key_;
    mtproto::MemorySessionStore store_;
    int calls_ = 0;
};

sandbox::World test_world();
// The generic tree of a typed reply, for tests that look at what its records
// leave out.
mtproto::tl::Object tree_of(const mtproto::tl::MessagesReply& reply);
mtproto::tl::Object tree_of(const mtproto::tl::FoundReply& reply);
// Runs `task` to completion on a fresh io_context; rethrows its exception.
void run_sync(std::function<asio::awaitable<void>()> task);

}  // namespace sandbox_test
