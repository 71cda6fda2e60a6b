// The operations through which a search run reaches the rest of the system,
// bound to the real stages by default_stage_operations() and replaced by
// fakes in tests. Each field keeps the contract the run relies on.
//
// The asynchronous ones run on the run's loop and must honour its
// cancellation; the callables are kept alive by the run for its whole length.
#pragma once

#include "base/json_fwd.h"
#include "store/models.h"
#include "telegram/telegram_account.h"

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace mtproto {
class Client;
}

namespace run {

using ReaderClient = std::shared_ptr<mtproto::Client>;

struct StageOperations {
    // The configured accounts, empty when none.
    std::function<std::vector<telegram::Account>()> load_accounts_from_env;
    // A started, signed-in client, or none when no account could start (the
    // operation emits its own "Подключение" warnings).
    std::function<asio::awaitable<ReaderClient>(std::vector<telegram::Account>)> start_reader_client;
    // Never fails.
    std::function<asio::awaitable<void>(ReaderClient)> stop_reader_client;
    // One cheap call on the session after collection: throws what Telegram
    // (or its silence) said when the session no longer works. Empty: not asked.
    std::function<asio::awaitable<void>(ReaderClient)> check_reader_client;
    // Stores found channels with their discovery keywords; answers how many
    // it stored or updated (only tested for non-zero). No max_sources: the
    // discovery's own default limit.
    // `run_id`: the run whose figures discovery records (none outside a run).
    // `include_groups`: public groups are sources too.
    std::function<asio::awaitable<std::int64_t>(ReaderClient, base::JsonValue chats_config,
                                                std::optional<std::int64_t> max_sources,
                                                std::optional<std::int64_t> run_id, bool include_groups)>
        discover_chats;
    std::function<std::int64_t(const std::vector<std::string>& keywords)> count_channels_for_keywords;
    std::function<std::vector<store::Chat>(const std::vector<std::string>& keywords, std::int64_t limit,
                                           const std::set<std::int64_t>& exclude_ids)>
        select_channels_for_keywords;
    // Stores the batch's commenters as leads of the run. Once `finish_early`
    // is set, the channels being read finish and no other starts.
    std::function<asio::awaitable<void>(ReaderClient, base::JsonValue config, std::int64_t run_id,
                                        std::vector<store::Chat> batch,
                                        const std::atomic<bool>* finish_early)>
        run_parse_readonly;
    // Stores the description contacts of the batch as leads of the run, each
    // channel read recorded as checked; `finish_early` as above.
    std::function<asio::awaitable<void>(ReaderClient, std::int64_t run_id, std::vector<store::Chat> batch,
                                        const std::atomic<bool>* finish_early)>
        run_parse_admins_readonly;
    // Blocking: qualifies the run's new leads; `cancel` asks it to stop early.
    std::function<void(const base::Json& config, std::int64_t run_id, const std::atomic<bool>& cancel)>
        run_analysis;
};

// The real stages.
StageOperations default_stage_operations();

}  // namespace run
