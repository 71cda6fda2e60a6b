// A sandbox world made from a short recipe by the world generator, the
// sandbox serving it, a store in a temporary folder, virtual time, and a
// signed-in client to run collection with.
#pragma once

#include <gtest/gtest.h>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/events.h"
#include "base/json.h"
#include "base/pacer.h"
#include "mtproto/client.h"
#include "sandbox_running.h"
#include "store/models.h"

namespace collection_test {

// The generator's output for `recipe` (see tools/telegram_sandbox/make_world.py).
base::Json make_world(const base::Json& recipe);

class CollectionWorld {
  public:
    explicit CollectionWorld(const base::Json& recipe);
    ~CollectionWorld();

    // Runs `body` with a client signed in as the generator's reader account,
    // on a fresh loop; rethrows the body's failure.
    void run(const std::function<asio::awaitable<void>(mtproto::Client&, asio::io_context&)>& body);

    // Stores the world's channel `username` as discovery would (chat_type
    // "channel", "supergroup" for a group), or a chat with the given id and
    // no username.
    store::Chat store_channel(const std::string& username);
    store::Chat store_channel_without_username(std::int64_t telegram_id, const std::string& title);
    std::int64_t world_channel_id(const std::string& username) const;

    // The events emitted since the world was made; those of one kind.
    std::vector<app::ProcessEvent> events();
    std::vector<app::ProcessEvent> events_of(const std::string& kind);
    // How often `method` reached the sandbox.
    int calls(const std::string& method) const;
    std::vector<double> waits() const;  // virtual seconds, in order

    sandbox::FaultBoard& faults() { return sandbox_->faults(); }
    // The client's limit of one call, for the next run(); a test of a call
    // that never gets its answer shortens it.
    std::chrono::milliseconds call_limit{std::chrono::seconds(20)};
    const base::Json& world() const { return world_; }
    const std::filesystem::path& db_path() const { return db_path_; }

  private:
    std::filesystem::path dir_;
    std::filesystem::path db_path_;
    base::Json world_;
    std::shared_ptr<base::Pacer> previous_pacer_;
    std::shared_ptr<base::VirtualPacer> pacer_;
    app::EventQueuePtr queue_;
    std::vector<app::ProcessEvent> seen_;
    std::unique_ptr<sandbox_test::RunningSandbox> sandbox_;
};

// Every lead, oldest first.
std::vector<store::Lead> all_leads();
std::vector<store::ParseSession> all_parse_sessions();
std::optional<store::Chat> chat_by_telegram_id(std::int64_t telegram_id);

}  // namespace collection_test
