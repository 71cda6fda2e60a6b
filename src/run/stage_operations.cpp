#include "run/stage_operations.h"

#include "collection/description_contacts.h"
#include "collection/parser.h"
#include "discovery/chat_finder.h"
#include "mtproto/client.h"
#include "scoring/ai_account.h"
#include "scoring/analyzer.h"
#include "store/channel_selection.h"
#include "telegram/reader_client.h"

namespace run {

// NB: the arguments of each stage are named first: GCC 12 destroys some
// temporaries of a full expression holding a co_await twice.
StageOperations default_stage_operations() {
    StageOperations ops;
    ops.load_accounts_from_env = [] { return telegram::load_accounts_from_env(); };
    ops.start_reader_client = [](std::vector<telegram::Account> accounts) -> asio::awaitable<ReaderClient> {
        co_return co_await telegram::start_reader_client(std::move(accounts));
    };
    ops.check_reader_client = [](ReaderClient client) -> asio::awaitable<void> {
        co_await telegram::check_reader_client(*client);
    };
    ops.stop_reader_client = [](ReaderClient client) -> asio::awaitable<void> {
        co_await telegram::stop_reader_client(std::move(client));
    };
    ops.discover_chats = [](ReaderClient client, base::JsonValue chats,
                            std::optional<std::int64_t> max_sources, std::optional<std::int64_t> run_id,
                            bool include_groups) -> asio::awaitable<std::int64_t> {
        discovery::DiscoveryEnvironment env;
        env.run_id = run_id;
        env.include_groups = include_groups;
        env.create_ai_client = [] { return scoring::create_ai_client(); };
        env.where = app::current_env_locations();
        const int stored = co_await discovery::discover_run_chats(*client, chats, max_sources, env);
        co_return stored;
    };
    ops.count_channels_for_keywords = [](const std::vector<std::string>& keywords) {
        return store::count_channels_for_keywords(keywords);
    };
    ops.select_channels_for_keywords = [](const std::vector<std::string>& keywords, std::int64_t limit,
                                          const std::set<std::int64_t>& exclude) {
        return store::select_channels_for_keywords(keywords, limit, exclude);
    };
    ops.run_parse_readonly = [](ReaderClient client, base::JsonValue config, std::int64_t run_id,
                                std::vector<store::Chat> batch,
                                const std::atomic<bool>* finish_early) -> asio::awaitable<void> {
        std::optional<std::int64_t> run = run_id;
        std::optional<std::vector<store::Chat>> channels = std::move(batch);
        std::optional<std::int64_t> no_limit;
        co_await collection::run_parse_readonly(*client, std::move(config), run, std::move(channels),
                                                no_limit, finish_early);
    };
    ops.run_parse_admins_readonly = [](ReaderClient client, std::int64_t run_id,
                                       std::vector<store::Chat> batch,
                                       const std::atomic<bool>* finish_early) -> asio::awaitable<void> {
        std::optional<std::int64_t> run = run_id;
        std::optional<std::vector<store::Chat>> channels = std::move(batch);
        std::optional<std::int64_t> no_limit;
        co_await collection::run_parse_admins_readonly(*client, run, std::move(channels), no_limit,
                                                       finish_early);
    };
    ops.run_analysis = [](const base::Json& config, std::int64_t run_id, const std::atomic<bool>& cancel) {
        scoring::AnalyzerHooks hooks;
        hooks.cancel = &cancel;
        scoring::run_analysis(config, run_id, hooks);
    };
    return ops;
}

}  // namespace run
