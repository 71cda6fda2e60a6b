#include "sandbox_direct.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "mtproto/client_peers.h"
#include "mtproto/errors.h"
#include "mtproto/tl/codec.h"

namespace sandbox_test {

DirectCaller::DirectCaller(sandbox::Api& api, int dc, std::optional<std::int64_t> user_id) : api_(api) {
    key_.dc = dc;
    key_.user_id = user_id;
    key_.connection_inited = true;
}

std::string DirectCaller::answer(const mtproto::tl::Object& request) {
    ++calls_;
    mtproto::tl::Object on_server = mtproto::tl::decode(mtproto::tl::encode(request));
    sandbox::CallContext ctx{key_.dc, key_};
    auto result = api_.call(ctx, on_server);
    if (!result) throw mtproto::TimeoutError("no answer");
    return sandbox::encode_result(*result, on_server);
}

asio::awaitable<mtproto::tl::Value> DirectCaller::invoke(mtproto::tl::Object request,
                                                         std::optional<std::chrono::milliseconds>) {
    mtproto::tl::Value decoded = mtproto::tl::decode_result(answer(request), request);
    store_.save_peers(mtproto::collect_peers(decoded));
    co_return decoded;
}

asio::awaitable<mtproto::tl::HotReply> DirectCaller::invoke_hot(mtproto::tl::Object request,
                                                                std::optional<std::chrono::milliseconds>) {
    if (!mtproto::tl::has_hot_reply(request))
        throw std::invalid_argument(request.name() + " has no typed reply");
    auto body = std::make_shared<const std::string>(answer(request));
    mtproto::tl::HotReply reply = mtproto::tl::decode_hot_result(std::move(body), request);
    store_.save_peers(mtproto::collect_peers(reply));
    co_return reply;
}

mtproto::tl::Object tree_of(const mtproto::tl::MessagesReply& reply) {
    return mtproto::tl::decode_value(*reply.body, mtproto::tl::parse_type("messages.Messages")).as_object();
}

mtproto::tl::Object tree_of(const mtproto::tl::FoundReply& reply) {
    return mtproto::tl::decode_value(*reply.body, mtproto::tl::parse_type("contacts.Found")).as_object();
}

sandbox::World test_world() {
    return sandbox::World::load_file(ZENTRIK_SOURCE_DIR "/tests/data/sandbox_world.json");
}

void run_sync(std::function<asio::awaitable<void>()> task) {
    asio::io_context io;
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(io, task(), [&](std::exception_ptr e) {
        failure = e;
        finished = true;
    });
    // The loop returns when it has no work left, so a task still suspended by then is reported as
    // unfinished.
    io.run();
    if (failure) std::rethrow_exception(failure);
    if (!finished) throw std::runtime_error("task did not finish");
}

}  // namespace sandbox_test
